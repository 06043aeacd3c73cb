// Finding the helper programs: the variable first, then beside the running
// program, then (run from the build tree) its harness directory, then PATH.
#include "common/helper_program.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/tests/debug_lines.hpp"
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

// A program found by its name runs as this user: one that others can write
// is skipped with a WARNING (once), the next place is looked at; group
// write is left to the group. The variable's program is taken as given.
TEST(HelperProgram, OneOthersCanWriteIsSkipped) {
  zvtest::TempDir first, second;
  struct Case {
    mode_t mode;
    bool taken;
  };
  const Case cases[] = {{0755, true}, {0775, true}, {0757, false}, {0777, false}};
  for (const auto& c : cases) {
    zvtest::write_file(first / "zv_probe_helper", "#!/bin/sh\n", true);
    zvtest::write_file(second / "zv_probe_helper", "#!/bin/sh\n", true);
    ::chmod((first / "zv_probe_helper").c_str(), c.mode);
    const zvtest::ChildResult r = zvtest::run_in_child([&] {
      DebugLines log;
      unsetenv("ZV_PROGRAM_ZV_PROBE_HELPER");
      const std::string path = first.str() + ":" + second.str();
      setenv("PATH", path.c_str(), 1);
      const std::string found = common::helper_program("zv_probe_helper");
      common::helper_program("zv_probe_helper");
      const std::string given = first / "zv_probe_helper";
      setenv("ZV_PROGRAM_ZV_PROBE_HELPER", given.c_str(), 1);
      return found + "|" + common::helper_program("zv_probe_helper") + "\n" + log.all();
    });
    const std::string want = c.taken ? first / "zv_probe_helper" : second / "zv_probe_helper";
    const std::string given = first / "zv_probe_helper";
    EXPECT_EQ(r.text.substr(0, r.text.find('\n')), want + "|" + given) << c.mode;
    const std::string warning = "WARNING: skipping the helper program " + given;
    const auto at = r.text.find(warning);
    EXPECT_EQ(at != std::string::npos, !c.taken) << c.mode << "\n" << r.text;
    if (at != std::string::npos) {
      EXPECT_EQ(r.text.find(warning, at + 1), std::string::npos) << r.text;
    }
  }
}

}  // namespace
