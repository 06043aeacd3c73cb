// An installed tree (cmake --install into a scratch prefix) beside the build
// tree, which is still there: the installed programs take no helper and no
// module from the build tree, and skip a helper that others can write.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "testing/support.hpp"

using zvtest::CommandResult;
using zvtest::shell_quote;

namespace fs = std::filesystem;

namespace {

struct Installed {
  zvtest::TempDir dir;
  std::string prefix = dir / "prefix";
  std::string fake = dir / "fake";
  std::string marker = dir / "relay-used";
  CommandResult install;

  Installed() {
    install = zvtest::run_command("cmake --install " + shell_quote(ZV_BINARY_DIR) + " --prefix " +
                                  shell_quote(prefix));
    // No oprelay beside the installed zelvar: the build tree's (which a
    // program run from the build tree takes before PATH) and PATH's are
    // left. PATH's records that it ran.
    fs::remove(prefix + "/bin/oprelay");
    zvtest::write_file(fake + "/oprelay",
                       "#!/bin/sh\necho \"$@\" >> " + shell_quote(marker) + "\nexit 1\n", true);
  }
  // The installed zelvar in `area`, with no override and PATH without the
  // build tree.
  CommandResult zelvar(const std::string& area, const std::string& words) const {
    return zvtest::run_command("cd " + shell_quote(area) +
                               " && env -u ZV_PROGRAM_OPRELAY -u ZV_ZELVAR -u ZV_RUN_AREA_HOME "
                               "PATH=/usr/bin:/bin:" +
                               shell_quote(fake) + " " + shell_quote(prefix + "/bin/zelvar") + " " +
                               words);
  }
};

}  // namespace

TEST(Install, InstalledProgramsTakeNoHelperOrModuleFromTheBuildTree) {
  Installed t;
  ASSERT_EQ(t.install.code, 0) << t.install.out;
  const std::string area = t.dir / "area";
  zvtest::run_command("cp -r " + shell_quote(ZV_SOURCE_DIR "/examples/area") + " " +
                      shell_quote(area));

  // The run starts its servers through PATH's oprelay, not the build tree's.
  CommandResult run = t.zelvar(area, "-runtests hello -target linux/1.0 -runname r1");
  EXPECT_EQ(run.code, 0) << run.out;
  EXPECT_NE(zvtest::read_file(t.marker).find("-server"), std::string::npos) << run.out;

  // One that others can write is skipped, with one WARNING.
  ASSERT_EQ(::chmod((t.fake + "/oprelay").c_str(), 0777), 0);
  fs::remove(t.marker);
  run = t.zelvar(area, "-runtests hello -target linux/1.0 -runname r2");
  EXPECT_EQ(run.code, 0) << run.out;
  EXPECT_FALSE(fs::exists(t.marker)) << run.out;
  const std::string warning = "WARNING: skipping the helper program " + t.fake +
                              "/oprelay: it is not owned by root or by this user, or others "
                              "can write it";
  const auto at = run.out.find(warning);
  EXPECT_NE(at, std::string::npos) << run.out;
  EXPECT_EQ(run.out.find(warning, at + 1), std::string::npos) << run.out;

  // The evaluator is loaded from the installed library directory only.
  const std::string cfg_area = t.dir / "scheme";
  zvtest::write_file(
      cfg_area + "/zelvar.config",
      "[fields]\nSYSTEM\n\n[setup]\nlinktree " + cfg_area + "/links\nanswer #{scheme (+ 40 2)}\n");
  zvtest::write_file(cfg_area + "/runconfigs.config", "[default]\nX 1\n");
  const std::string module = t.prefix + "/lib/zelvar/libzv_scheme.so";
  CommandResult with = t.zelvar(cfg_area, "-print-run -target a -runname r");
  EXPECT_EQ(with.out.find("the evaluator could not be started"), std::string::npos) << with.out;
  fs::remove(module);
  CommandResult without = t.zelvar(cfg_area, "-print-run -target a -runname r");
  EXPECT_NE(without.out.find("the evaluator could not be started: no libzv_scheme.so (looked for " +
                             module + ")"),
            std::string::npos)
      << without.out;
  EXPECT_EQ(without.out.find(ZV_BINARY_DIR), std::string::npos) << without.out;
}

// A program run from the build tree looks for its libraries in the tree's
// lib/ and the system's places only: an empty entry in its run path would
// make the loader try the current directory (a test's work area) first.
TEST(Install, BuildTreeProgramsRunPathHasNoEmptyEntry) {
  for (const char* program : {"harness/zelvar", "harness/oprelay", "dashboard/dashboard"}) {
    const std::string file = std::string(ZV_BINARY_DIR) + "/" + program;
    if (!fs::exists(file)) continue;
    CommandResult out = zvtest::run_command("readelf -d " + shell_quote(file));
    ASSERT_EQ(out.code, 0) << out.out;
    EXPECT_NE(out.out.find("[" + std::string(ZV_BINARY_DIR) + "/lib]"), std::string::npos)
        << program << ":\n"
        << out.out;
  }
}
