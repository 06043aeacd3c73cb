// Finding the helper programs: the variable first, then beside the running
// program, then this build's harness directory, then PATH.
#include "common/helper_program.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "testing/support.hpp"

namespace {

using zvtest::in_child;

TEST(HelperProgram, VariablesWinEvenWhenEmpty) {
  EXPECT_EQ(in_child([] {
              setenv("ZV_ZELVAR", "", 1);
              if (common::helper_program("zelvar") != "") return std::string("empty ZV_ZELVAR");
              setenv("ZV_ZELVAR", "/opt/bin/zelvar", 1);
              if (common::helper_program("zelvar") != "/opt/bin/zelvar") return std::string("set");
              setenv("ZV_PROGRAM_ZV_EZSTEP", "/x/ez", 1);
              if (common::helper_program("zv_ezstep") != "/x/ez") return std::string("ezstep");
              setenv("ZV_PROGRAM_OPRELAY", "/x/relay", 1);
              if (common::helper_program("oprelay") != "/x/relay") return std::string("oprelay");
              // One program's variable is not another's.
              if (common::helper_program("rulesift") == "/x/relay") return std::string("mixed");
              return std::string();
            }),
            "");
}

TEST(HelperProgram, BuildTreeBeforePathAndPathBeforeTheBareName) {
  zvtest::TempDir bin;
  zvtest::write_file(bin / "zv_probe_helper", "#!/bin/sh\n", true);
  zvtest::write_file(bin / "oprelay", "#!/bin/sh\n", true);
  zvtest::TempDir plain;
  zvtest::write_file(plain / "zv_probe_helper", "not a program\n");
  const std::string built = std::string(ZV_BINARY_DIR) + "/harness/oprelay";
  EXPECT_EQ(in_child([&] {
              unsetenv("ZV_PROGRAM_OPRELAY");
              unsetenv("ZV_PROGRAM_ZV_PROBE_HELPER");
              const std::string path = "relative:" + plain.str() + ":" + bin.str();
              setenv("PATH", path.c_str(), 1);
              // Not executable, then a relative entry: both passed over.
              if (common::helper_program("zv_probe_helper") != bin / "zv_probe_helper")
                return "on PATH: " + common::helper_program("zv_probe_helper");
              if (common::helper_program("zv_no_such_helper") != "zv_no_such_helper")
                return std::string("missing");
              if (std::filesystem::exists(built) && common::helper_program("oprelay") != built)
                return "built: " + common::helper_program("oprelay");
              return std::string();
            }),
            "");
}

}  // namespace
