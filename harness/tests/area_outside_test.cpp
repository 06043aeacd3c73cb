// Run areas used as a user uses them: targets that do not fit the keys, two
// main configurations in one top directory, and run directories that a
// holder of the key has set to something no test owns. Real zelvar
// processes in scratch areas; the databases are read back with sqlite3.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/support.hpp"

using zvtest::CommandResult;
using zvtest::shell_quote;
namespace fs = std::filesystem;

namespace {

// A top directory with zelvar.config (keys SYSTEM RELEASE, link tree
// "links") and alt.config (key ONLY, link tree "links2").
struct Top {
  zvtest::TempDir dir;
  std::string top = dir / "area";

  Top() {
    zvtest::write_file(top + "/zelvar.config",
                       "[fields]\nSYSTEM\nRELEASE\n\n[setup]\nlinktree " + top +
                           "/links\n\n[server]\nrequired no\n\n[disks]\ndisk0 " + top + "/runs\n");
    zvtest::write_file(top + "/alt.config",
                       "[fields]\nONLY\n\n[setup]\nlinktree " + top +
                           "/links2\n\n[server]\nrequired no\n\n[disks]\ndisk0 " + top +
                           "/runs2\n");
    zvtest::write_file(top + "/runconfigs.config", "[a/b]\nX 1\n[c]\nX 1\n");
    fs::create_directories(top + "/runs");
    fs::create_directories(top + "/runs2");
    zvtest::write_file(top + "/tests/t1/testconfig", "[ezsteps]\ns1 true\n");
    zvtest::write_file(top + "/tests/t2/testconfig", "[ezsteps]\ns1 true\n");
  }
  // zelvar from the top directory, without a server: the checks read the
  // run's files directly.
  CommandResult zelvar(const std::string& args) {
    return zvtest::run_command("cd " + shell_quote(top) +
                               " && env -u ZV_RUN_AREA_HOME -u ZV_TARGET -u ZV_ZELVAR "
                               "ZV_PROGRAM_OPRELAY=/nonexistent timeout 60 " +
                               shell_quote(ZV_ZELVAR_EXE) + " " + args + " < /dev/null");
  }
  std::string sql(const std::string& db, const std::string& query) {
    return zvtest::sqlite3(top + "/" + db, query).out;
  }
  std::vector<std::string> listing() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(top)) out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

// A target with too few or too many parts is refused before anything of the
// run is made.
TEST(AreaFromOutside, TargetThatDoesNotFitTheKeysIsRefused) {
  for (const char* target : {"x", "x/y/z"}) {
    SCOPED_TRACE(target);
    Top t;
    const auto before = t.listing();
    const CommandResult r = t.zelvar(std::string("-runtests % -target ") + target + " -runname r1");
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_TRUE(has(r.out, std::string("ERROR: wrong number of values in ") + target +
                               ", should match (SYSTEM RELEASE)"))
        << r.out;
    EXPECT_EQ(t.listing(), before) << r.out;
  }
}

// Two main configurations share the top's zelvar.db: each keeps its own keys
// and every run of both succeeds.
TEST(AreaFromOutside, TwoConfigurationsInOneTopKeepTheirKeys) {
  Top t;
  const CommandResult first = t.zelvar("-runtests % -target a/b -runname r1 -run-wait");
  ASSERT_EQ(first.code, 0) << first.out;
  const CommandResult alt =
      t.zelvar("-config alt.config -runtests % -target c -runname r1 -run-wait");
  ASSERT_EQ(alt.code, 0) << alt.out;
  EXPECT_TRUE(has(alt.out, "WARNING: " + t.top + "/zelvar.db holds the keys (SYSTEM RELEASE), " +
                               "this run area has (ONLY)"))
      << alt.out;
  const CommandResult again = t.zelvar("-runtests % -target a/b -runname r2 -run-wait");
  ASSERT_EQ(again.code, 0) << again.out;
  for (const CommandResult* r : {&first, &alt, &again})
    EXPECT_FALSE(has(r->out, "is not a key of this run area")) << r->out;
  EXPECT_EQ(t.sql("links/.db/main.db", "SELECT fieldname FROM keys ORDER BY id;"),
            "SYSTEM\nRELEASE\n");
  EXPECT_EQ(t.sql("links2/.db/main.db", "SELECT fieldname FROM keys ORDER BY id;"), "ONLY\n");
  EXPECT_EQ(t.sql("links/.db/main.db", "SELECT count(*) FROM runs WHERE runname LIKE 'r%';"),
            "2\n");
  EXPECT_EQ(t.sql("links2/.db/1.db", "SELECT state, status FROM tests WHERE testname='t1';"),
            "COMPLETED|PASS\n");
}

// Run directories set to the databases' directory and to a target's:
// -remove-runs refuses both and every database file stays.
TEST(AreaFromOutside, RemovalRefusesTheDatabasesAndATarget) {
  Top t;
  ASSERT_EQ(t.zelvar("-runtests % -target a/b -runname r1 -run-wait").code, 0);
  const std::string lt = t.top + "/links";
  t.sql("links/.db/1.db", "UPDATE tests SET rundir='" + lt + "/.db' WHERE testname='t1';" +
                              "UPDATE tests SET rundir='" + lt + "/a' WHERE testname='t2';");
  std::vector<std::string> dbs;
  for (const auto& e : fs::directory_iterator(lt + "/.db")) dbs.push_back(e.path().string());
  ASSERT_FALSE(dbs.empty());
  const CommandResult r = t.zelvar("-remove-runs -target a/b -runname r1 -testpatt %");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(has(r.out, "ERROR: not removing " + lt + "/.db, it is no test directory")) << r.out;
  EXPECT_TRUE(has(r.out, "ERROR: not removing " + lt + "/a, it is no test directory")) << r.out;
  for (const auto& db : dbs) EXPECT_TRUE(fs::exists(db)) << db;
  EXPECT_TRUE(fs::is_directory(lt + "/a/b"));
}
