/*
 * Looks for a config file from the current directory upwards, or in one given directory, then
 * reads it and checks the paths, values and environment that result. The tests build a small tree
 * in a TempDir and do the search in a child process, because the working directory and environment
 * belong to the whole process. The child gathers its failures in a string and returns it, so the
 * parent expects an empty one.
 */
#include "common/find_config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/config_table.hpp"
#include "testing/support.hpp"

using namespace zvtest;

namespace {

std::string cwd() { return std::filesystem::current_path().string(); }

// Gathers failures as text because an EXPECT failing in the child would not be recorded in the
// parent's test result. Later checks still run after a failure.
void check(std::string& failures, bool ok, const std::string& what) {
  if (!ok) failures += "failed: " + what + "\n";
}

}  // namespace

TEST(FindAndReadConfig, FromASubdirectoryFindsTheNearestParent) {
  TempDir dir;
  // The real path: the search works on the current directory as the system reports it.
  std::string top = std::filesystem::canonical(dir.path).string() + "/a";
  // Each entry depends on the state during reading. "pwd" and the relative include work only if
  // the file's own directory is current, and ZVT_FROM_AREA comes out right only if
  // ZV_RUN_AREA_HOME is exported before its section is processed.
  write_file(top + "/zelvar.config",
             "[setup]\n"
             "here [system pwd]\n"
             "[include conf/more.config]\n"
             "[env-override]\n"
             "ZVT_FROM_AREA $ZV_RUN_AREA_HOME/x\n");
  write_file(top + "/conf/more.config", "included 1\n");
  // A decoy in a directory the search passes on its way up: a name that merely begins with the
  // wanted one must not match.
  write_file(top + "/b/zelvar.config.other", "");
  std::filesystem::create_directories(top + "/b/c");
  // In a child: it changes the environment and the working directory.
  EXPECT_EQ(in_child([&] {
              std::string failures;
              ::unsetenv("ZV_RUN_AREA_HOME");
              // Starts two levels below the file, so both "c" and "b" have to be passed over.
              if (::chdir((top + "/b/c").c_str()) != 0) return std::string("chdir");
              configf::FindReadOptions opts;
              // Names the section whose entries go into the environment; pathenvvar names the
              // variable that receives the top directory.
              opts.environ_patt = "env-override";
              opts.pathenvvar = "ZV_RUN_AREA_HOME";
              configf::ConfigInfo info = configf::find_and_read_config("zelvar.config", opts);
              check(failures, info.table != nullptr, "table");
              check(failures, info.toppath == top, "toppath");
              check(failures, info.filepath == top + "/zelvar.config", "filepath");
              check(failures, info.filename == "zelvar.config", "filename");
              // Reading takes place in the top directory, so the caller's directory has to be put
              // back afterwards.
              check(failures, cwd() == top + "/b/c", "directory restored");
              const char* home = std::getenv("ZV_RUN_AREA_HOME");
              check(failures, home && home == top, "ZV_RUN_AREA_HOME exported");
              if (info.table) {
                check(failures, configf::lookup(*info.table, "setup", "here") == top,
                      "read from the top directory");
                // The include line stands inside [setup], so the included entry belongs to that
                // section.
                check(failures, configf::lookup(*info.table, "setup", "included") == "1",
                      "relative include");
                const char* x = std::getenv("ZVT_FROM_AREA");
                check(failures, x && x == top + "/x", "environment section sees the top");
              }
              // find_config does the search alone and must agree with the paths reported above.
              auto found = configf::find_config("zelvar.config");
              check(failures,
                    found && found->toppath == top && found->path == top + "/zelvar.config",
                    "find_config");
              return failures;
            }),
            "");
}

TEST(FindAndReadConfig, GivenTopDirectoryIsTheOnlyOneSearched) {
  TempDir dir;
  std::string top = std::filesystem::canonical(dir.path).string();
  // This file lies in the current directory, where an upward search would find it at once. The
  // first check below therefore fails if given_toppath is treated as a mere starting point.
  write_file(top + "/zelvar.config", "[s]\nk v\n");
  write_file(top + "/area/custom.config", "[s]\nk custom\n");
  std::filesystem::create_directories(top + "/empty");
  // In a child: it changes the environment and the working directory.
  EXPECT_EQ(in_child([&] {
              std::string failures;
              ::unsetenv("ZV_RUN_AREA_HOME");
              if (::chdir(top.c_str()) != 0) return std::string("chdir");
              configf::FindReadOptions opts;
              opts.pathenvvar = "ZV_RUN_AREA_HOME";
              opts.given_toppath = top + "/empty";
              auto info = configf::find_and_read_config("zelvar.config", opts);
              check(failures, !info.table && !info.toppath && !info.filepath, "not found");
              // The name comes back even when nothing is found, while table and paths stay empty.
              check(failures, info.filename == "zelvar.config", "name kept");
              // The variable is set only for a file that was found; otherwise it would point at a
              // directory without a config.
              check(failures, std::getenv("ZV_RUN_AREA_HOME") == nullptr, "nothing exported");
              check(failures, cwd() == top, "directory unchanged");

              // A relative top directory: the file found is the file read.
              opts.given_toppath = "area";
              // Once "area" is the current directory, the path "area/custom.config" would mean
              // area/area/custom.config, so the reader has to allow for the change of directory.
              info = configf::find_and_read_config("custom.config", opts);
              check(failures, info.table && configf::lookup(*info.table, "s", "k") == "custom",
                    "relative top read");
              // The paths are reported in the relative form given, not made absolute.
              check(failures, info.toppath == "area" && info.filepath == "area/custom.config",
                    "relative paths kept");
              check(failures, cwd() == top, "directory restored");
              return failures;
            }),
            "");
}

TEST(FindAndReadConfig, MissingFileGivesTheEmptyResult) {
  TempDir dir;
  std::string top = std::filesystem::canonical(dir.path).string();
  std::filesystem::create_directories(top + "/x/y");
  // In a child: it changes the environment and the working directory.
  EXPECT_EQ(in_child([&] {
              std::string failures;
              if (::chdir((top + "/x/y").c_str()) != 0) return std::string("chdir");
              // The search also passes through the directories above the scratch one, which the
              // test does not control. The process id makes a chance match there unlikely.
              std::string name = "zv-no-such-config-" + std::to_string(::getpid());
              auto info = configf::find_and_read_config(name);
              check(failures,
                    !info.table && !info.toppath && !info.filepath && info.filename == name,
                    "empty result");
              // With no match up to the root, find_config returns an empty optional.
              check(failures, !configf::find_config(name), "find_config");
              check(failures, cwd() == top + "/x/y", "directory unchanged");
              return failures;
            }),
            "");
}
