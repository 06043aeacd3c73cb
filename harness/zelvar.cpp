// zelvar: the harness's command-line program.
#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/args.hpp"
#include "common/debug.hpp"
#include "common/program.hpp"
#include "common/state.hpp"

namespace {

std::string help_text() {
  return fmt::format(
      "zelvar, the regression-test harness, version {}\n"
      "\n"
      "Options:\n"
      "  -h                    : print this help and exit\n"
      "  -version              : print the version signature and exit\n"
      "  -config file          : the run area's main configuration (default zelvar.config)\n"
      "  -target key1/key2/... : the run's target\n"
      "  -runname name         : the run's name\n"
      "  -debug N|N,M,...      : verbosity, a level or a list of levels (also ZV_DEBUG_MODE)\n"
      "  -v, -q                : more (level 2) or less (level 0) output",
      common::version_signature());
}

}  // namespace

int main(int argc, char** argv) {
  program::set_help(help_text());
  std::vector<std::string> words(argv, argv + argc);
  auto rest = args::get_args(words, {"-debug", "-target", "-runname", "-config"},
                             {"-h", "-v", "-q", "-version"});
  debug::setup();
  if (args::has_arg("-h")) args::usage("");
  std::printf("zelvar %s\n", common::version_signature().c_str());
  return 0;
}
