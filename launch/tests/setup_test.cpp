/*
 * These tests run launch::setup_for_run in child processes, because some inputs make it end the
 * process, and the parent then checks the exit code and both output streams. Most bodies return an
 * empty string when all is well and otherwise text naming what differed, so empty standard output
 * means success. They cover a first, a repeated and a forced set-up, a table of configuration
 * errors, link trees that already exist, and configuration that cannot be read.
 */
#include "launch/setup.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "area_fixture.hpp"
#include "common/config_table.hpp"
#include "common/state.hpp"

using zvtest::read_file;
using zvtest::TempDir;
using zvtest::write_file;

namespace {

namespace fs = std::filesystem;

// The placeholder makes an unset variable differ from one set to an empty string, and shows up in
// the failure text.
std::string env(const char* name) { return common::getenv(name).value_or("<unset>"); }

}  // namespace

TEST(SetupForRun, ReadiesAScratchArea) {
  ScratchArea a;
  auto r = in_area_child(a.top, [&] {
    zelvar::area area;
    std::string top = launch::setup_for_run(area);
    // Mismatches are gathered here instead of stopping at the first, so one run names each check
    // that failed.
    std::string bad;
    if (top != a.top) bad += "top " + top + "; ";
    if (!fs::is_directory(a.linktree + "/.db")) bad += "no .db; ";
    if (env("ZV_LINKTREE") != a.linktree) bad += "ZV_LINKTREE " + env("ZV_LINKTREE") + "; ";
    if (env("ZV_RUN_AREA_HOME") != a.top) bad += "ZV_RUN_AREA_HOME; ";
    if (area.transport != "http" || area.path != a.top) bad += "record; ";
    if (!area.configinfo || area.configinfo->filepath != a.top + "/zelvar.config")
      bad += "configinfo; ";
    if (configf::lookup(area.configdat.get(), "setup", "linktree") != a.linktree)
      bad += "configdat; ";

    // Loaded once: a second call does nothing, even with the link tree gone.
    fs::remove_all(a.linktree);
    if (launch::setup_for_run(area).empty()) bad += "second call; ";
    if (fs::exists(a.linktree)) bad += "link tree made again; ";

    // Forced, it reads the changed file again.
    write_file(a.top + "/zelvar.config",
               "[setup]\nlinktree " + a.linktree + "2\n[server]\ntransport nmsg\n");
    // The new link tree has the suffix 2, so a .db directory there can only come from the forced
    // call. A changed configinfo shows that the record was replaced, and transport nmsg that the
    // new text was used.
    auto before = area.configinfo;
    launch::setup_for_run(area, true);
    if (area.configinfo == before || area.transport != "nmsg") bad += "forced reload; ";
    if (!fs::is_directory(a.linktree + "2/.db")) bad += "forced .db; ";
    return bad;
  });
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST(SetupForRun, FailuresReportAndEndTheProcess) {
  struct Case {
    const char* name;
    std::string config;  // "" for no zelvar.config at all
    int code;
    std::string err;  // with LT for the link tree
  };
  // Two rows fix the order of the checks: a bad transport with no link tree reports only the
  // transport. The code tells fatal from tolerated: a link tree that cannot be created ends with
  // 1, while a .db that cannot be created is reported and set-up still returns the top path with
  // 0.
  const Case cases[] = {
      {"no configuration file", "", 1,
       "ERROR: no zelvar.config found in TOP or above\n"
       "ERROR: linktree not defined in [setup] section of zelvar.config\n"},
      {"no link tree", "[setup]\nother x\n", 1,
       "ERROR: linktree not defined in [setup] section of zelvar.config\n"},
      {"transport in capitals", "[server]\ntransport HTTP\n[setup]\nlinktree LT\n", 1,
       "ERROR: Unrecognised transport HTTP\n"},
      {"transport before link tree", "[server]\ntransport carrier-pigeon\n", 1,
       "ERROR: Unrecognised transport carrier-pigeon\n"},
      {"link tree under a plain file", "[setup]\nlinktree PLAIN/lt\n", 1,
       "ERROR: Something went wrong when trying to create linktree dir at PLAIN/lt\n"
       " message: Not a directory\n"},
      {"link tree is a plain file", "[setup]\nlinktree PLAIN\n", 0,
       "ERROR: failed to create the PLAIN/.db area for your database files\n"
       " message: Not a directory\n"},
      {"rpc accepted", "[server]\ntransport rpc\n[setup]\nlinktree LT\n", 0, ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string top = dir / "area", lt = dir / "lt", plain = dir / "plain";
    write_file(plain, "not a directory");
    // One pass over the text, so that a scratch path holding one of the
    // words is never replaced again.
    auto fill = [&](const std::string& s) {
      // Expands the placeholders from left to right: for "PLAIN/.db" the first five characters
      // become the scratch path, at moves to 5, and "/.db" is copied one character at a time. Near
      // the end of the text compare sees fewer characters, which simply do not match.
      std::string out;
      for (std::size_t at = 0; at < s.size();) {
        if (s.compare(at, 5, "PLAIN") == 0) {
          out += plain;
          at += 5;
        } else if (s.compare(at, 2, "LT") == 0) {
          out += lt;
          at += 2;
        } else if (s.compare(at, 3, "TOP") == 0) {
          out += top;
          at += 3;
        } else {
          out += s[at++];
        }
      }
      return out;
    };
    fs::create_directories(top);
    if (!c.config.empty()) write_file(top + "/zelvar.config", fill(c.config));
    // Searching upward must not find a file above the scratch area.
    auto r = in_area_child(top, [&] {
      ::setenv("ZV_RUN_AREA_HOME", top.c_str(), 1);
      zelvar::area area;
      std::string got = launch::setup_for_run(area);
      // Rows with code 0 get this far and must return the area's own path; rows with code 1 must
      // end inside setup_for_run.
      return got == top ? std::string() : "returned " + got;
    });
    EXPECT_TRUE(r.exited) << c.name;
    EXPECT_EQ(r.code, c.code) << c.name;
    // The expected text goes through the same fill as the configuration, so both name the same
    // scratch paths.
    EXPECT_EQ(r.err, fill(c.err)) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
  }
}

TEST(SetupForRun, ExistingDatabaseDirectoryIsLeftAlone) {
  ScratchArea a;
  // The marker's content is compared afterwards, so emptying or recreating the directory would be
  // noticed.
  write_file(a.linktree + "/.db/main.db", "keep");
  auto r = in_area_child(a.top, [&] {
    zelvar::area area;
    launch::setup_for_run(area);
    return read_file(a.linktree + "/.db/main.db") == "keep" ? std::string()
                                                            : std::string("changed");
  });
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
}

TEST(SetupForRun, MissingDatabaseDirectoryIsMadeInAnExistingLinkTree) {
  ScratchArea a;
  // The link tree exists but has no .db, so the directory must be made even when the tree itself
  // need not be, and the file already there must survive.
  write_file(a.linktree + "/ubuntu/keep", "x");
  auto r = in_area_child(a.top, [&] {
    zelvar::area area;
    launch::setup_for_run(area);
    return fs::is_directory(a.linktree + "/.db") && read_file(a.linktree + "/ubuntu/keep") == "x"
               ? std::string()
               : std::string("no .db");
  });
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST(SetupForRun, UnreadableConfigurationEndsWithAnError) {
  // "[include ]" names the area's own directory; "[include sub]" a directory.
  for (const char* include : {"[include sub]\n", "[include ]\n"}) {
    ScratchArea a(include);
    fs::create_directories(a.top + "/sub");
    auto r = in_area_child(a.top, [&] {
      zelvar::area area;
      launch::setup_for_run(area);
      // Reached only if set-up returns, so the empty output expected below shows that the process
      // ended inside it.
      return std::string("set-up went on");
    });
    EXPECT_TRUE(r.exited) << include;
    EXPECT_EQ(r.code, 1) << include << r.err;
    // With a start position of 0, rfind can match only at the beginning, so this is a prefix
    // check; the rest of the message varies with the include.
    EXPECT_EQ(r.err.rfind("ERROR: could not read the configuration of the run area: ", 0), 0u)
        << r.err;
    EXPECT_NE(r.err.find("Is a directory"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}
