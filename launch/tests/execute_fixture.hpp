// A run area whose run r2 (target a/b) has a cached configuration, with
// the command information of its tests and two ways to run them: the real
// harness program, and launch::execute in a forked child.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "common/args.hpp"
#include "common/config_write.hpp"
#include "launch/cmdinfo.hpp"
#include "launch/execute.hpp"
#include "launch/tests/launch_fixture.hpp"
#include "platform/clock.hpp"

using zvtest::shell_quote;

// A run area whose run r2 (target a/b) has a cached configuration, and the
// command information of one of its tests.
struct ExecuteArea : StatusArea {
  std::string links = dir / "links";
  std::string work = dir / "work";
  std::string bindir = std::filesystem::path(ZV_ZELVAR_EXE).parent_path().string();

  ExecuteArea() {
    std::filesystem::create_directories(work);
    cache();
  }
  // A test of the run, with the work area as its run directory when none is
  // given, as the launcher records it before the test starts.
  int add(int run, const std::string& name, const std::string& item, const std::string& state,
          const std::string& status, const std::string& comment = "",
          const std::string& rundir = "") {
    return StatusArea::add(run, name, item, state, status, comment, rundir.empty() ? work : rundir);
  }
  void cache() {
    std::filesystem::create_directories(links + "/a/b/r2");
    configf::write_alist(*area.configdat, links + "/a/b/r2/.zelvar.cfg");
  }
  launch::CmdInfo info(std::int64_t id, const std::string& name = "t1") {
    launch::CmdInfo c;
    c.testpath = area.path + "/tests/" + name;
    c.transport = "http";
    c.toppath = area.path;
    c.work_area = work;
    c.test_name = name;
    c.run_id = run2;
    c.test_id = id;
    c.zelvar = ZV_ZELVAR_EXE;
    c.target = "a/b";
    c.runname = "r2";
    c.zv_bindir_path = bindir;
    return c;
  }
  // The variables a launcher's process hands on to the launched test. It
  // writes the run's files itself (no server starts): the tests read them.
  std::string env_words() const {
    return "env USER=tester ZV_LINKTREE=" + shell_quote(links) + " ZV_TARGET=a/b ZV_RUNNAME=r2" +
           " ZV_RUN_AREA_HOME=" + shell_quote(area.path) + " ZV_PROGRAM_OPRELAY=/nonexistent ";
  }
  zvtest::CommandResult run(const std::string& word, const std::string& extra = "") {
    return zvtest::run_command("cd / && " + env_words() + shell_quote(ZV_ZELVAR_EXE) +
                               " t1: -execute " + shell_quote(word) + " " + extra);
  }
  // launch::execute in a forked child, as the harness calls it; the run
  // stage gives its values as text.
  zvtest::ChildResult in_child(const std::string& word, bool xterm = false) {
    return zvtest::run_in_child([&] {
      zv::clock::ScopedFake clock;
      zv::env::set("ZV_LINKTREE", links);
      zv::env::set("ZV_TARGET", "a/b");
      zv::env::set("ZV_RUNNAME", "r2");
      zv::env::set("ZV_RUN_AREA_HOME", area.path);
      args::clear_arg_hash();
      if (xterm) args::set_arg("-xterm", "#t");
      std::string seen = "no run stage";
      launch::set_run_stage(
          [&](launch::LaunchedTest& t, launch::ExitState& exit, const zelvar::area&) {
            const db::test now = row(run2, static_cast<int>(t.test_id));
            seen = now.state + "/" + now.status + "|" + t.runscript.value_or("#f") + "|" +
                   exit.info.display() + "|" + t.item_path + "|" +
                   zv::env::get("ZV_ITEM_INFO").value_or("unset") + "|" +
                   keys::keys_to_keystr(t.key_names) + "|" + std::to_string(t.key_values.size());
          });
      zelvar::area fresh;
      fresh.name = "default";
      launch::execute(word, fresh);
      return seen;
    });
  }
  // launch::execute in a forked child on the scaled clock, with `before`
  // run first and `stage` as the run stage (the built-in one when empty);
  // the child's text is what the stage returns.
  zvtest::ChildResult run_stage_child(
      const std::string& word, const std::function<void()>& before,
      const std::function<std::string(launch::LaunchedTest&, launch::ExitState&,
                                      const zelvar::area&)>& stage,
      double scale = 0.005) {
    return zvtest::run_in_child(
        [&] {
          zv::clock::ScopedFake clock(1.7e9, scale);
          zv::env::set("ZV_LINKTREE", links);
          zv::env::set("ZV_TARGET", "a/b");
          zv::env::set("ZV_RUNNAME", "r2");
          zv::env::set("ZV_RUN_AREA_HOME", area.path);
          args::clear_arg_hash();
          if (before) before();
          std::string seen;
          if (stage)
            launch::set_run_stage([&](launch::LaunchedTest& t, launch::ExitState& exit,
                                      const zelvar::area& ar) { seen = stage(t, exit, ar); });
          else
            launch::set_run_stage(nullptr);
          zelvar::area fresh;
          fresh.name = "default";
          launch::execute(word, fresh);
          return seen;
        },
        zvtest::Streams::together);
  }
  // The step rows of the test: "name state status logfile" lines.
  std::string steps(int id) {
    return zvtest::sqlite3(links + "/.db/" + std::to_string(run2) + ".db",
                           "SELECT stepname,state,status,logfile FROM test_steps WHERE test_id=" +
                               std::to_string(id) + " ORDER BY id;",
                           "-separator ' '")
        .out;
  }
};
