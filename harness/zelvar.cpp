// zelvar: the harness's command-line program.
#include <cstdio>
#include <string>
#include <vector>

#include "common/args.hpp"
#include "common/debug.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> words(argv, argv + argc);
  auto rest = args::get_args(words, {"-debug", "-target", "-runname", "-config"},
                             {"-h", "-v", "-q", "-version"});
  debug::setup();
  if (args::has_arg("-h") || args::has_arg("-version") || !rest) {
    std::printf("zelvar 1.6014\n");
    return 0;
  }
  std::printf("zelvar 1.6014\n");
  return 0;
}
