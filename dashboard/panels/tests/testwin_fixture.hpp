// The test window's parts on the recording backend, over a scratch area
// whose run database is made through the run-database procedures. Writes
// take the in-process path (the server start only records its calls), and
// a trigger on the run's tests table logs every row update.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/debug.hpp"
#include "common/program.hpp"
#include "common/state.hpp"
#include "dashboard/panels/testwin.hpp"
#include "db/files.hpp"
#include "db/runs.hpp"
#include "db/tests/fixture.hpp"
#include "gui/element.hpp"
#include "gui/testing.hpp"
#include "remote/rmt.hpp"
#include "remote/rmt_db.hpp"
#include "remote/wiring.hpp"
#include "runs/wiring.hpp"
#include "testing/support.hpp"

namespace twtest {

// Leaves the window's shared values empty before and after a test.
struct CleanWindowState {
  CleanWindowState() { reset(); }
  ~CleanWindowState() { reset(); }
  static void reset() {
    dtests::updaters.clear();
    dtests::meta_updaters.clear();
    dtests::state_status = {};
    dtests::dashboard_comment_share_slot = {};
    dtests::written_comments.clear();
  }
};

// Messages shown through program::message_window, from any thread.
struct MessageLog {
  std::mutex m;
  std::vector<std::string> texts;
  MessageLog() {
    program::set_message_window([this](const std::string& t) {
      std::lock_guard lock(m);
      texts.push_back(t);
    });
  }
  ~MessageLog() { program::set_message_window(nullptr); }
  std::vector<std::string> get() {
    std::lock_guard lock(m);
    return texts;
  }
};

struct WindowArea {
  zvtest::TempDir dir;
  zelvar::area area;
  debug::Level verbosity = debug::verbosity();
  std::mutex km;
  std::vector<int> kind_runs;
  rmt::ScopedSeams seams{recording_seams()};
  CleanWindowState clean;
  // The recording backend, unless a test runs real windows.
  std::optional<gui::testing::Recorder> recorder;
  MessageLog messages;
  int run = 0;

  rmt::Seams recording_seams() {
    rmt::Seams s;
    s.kind_run = [this](int run_id, const zelvar::area&) {
      std::lock_guard lock(km);
      kind_runs.push_back(run_id);
    };
    return s;
  }

  // A run r1 of the keys' values (a/b for the default keys).
  explicit WindowArea(const db::keyval_list& keys = {{"SYSTEM", "a"}, {"RELEASE", "b"}},
                      bool recording = true) {
    if (recording) recorder.emplace();
    wiring::wire_remote_call_path();
    wiring::wire_runs_layer();
    common::clear_caches();
    area.path = dir / "area";
    area.configdat = std::make_shared<configf::ConfigTable>();
    area.configdat->set("setup", "linktree", dir / "links");
    area.configdat->ensure_section("fields");
    for (const auto& [k, v] : keys) area.configdat->set("fields", k, "TEXT");
    std::filesystem::create_directories(area.path);
    auto h = db::make_dbstruct(db::dbfile_path(std::nullopt, area), true);
    run = static_cast<int>(db::register_run(*h, area, keys, "r1", "new", "n/a", "me").value_or(0));
    db::close_all(*h, area);
    if (run <= 0) ADD_FAILURE() << "the run was not registered";
  }
  ~WindowArea() {
    common::clear_caches();
    debug::set_verbosity(verbosity);
  }
  WindowArea(const WindowArea&) = delete;
  WindowArea& operator=(const WindowArea&) = delete;

  std::string run_db() const { return db::dbfile_path(run, area); }

  // Registers a test with its state, status, comment and run directory and
  // starts logging the updates of the run's tests rows; gives the test's id.
  int add(const std::string& name, const std::string& item, const std::string& state,
          const std::string& status, const std::string& comment = "",
          const std::string& rundir = "") {
    using zv::Value;
    rmt::general_call(Value::symbol("register-test"), run, area, {run, name, item});
    const int id = static_cast<int>(rmt::get_test_id(run, name, item, area).as_integer());
    rmt::test_set_status_state(run, id, status, state, comment, area);
    if (!rundir.empty())
      rmt::general_call(Value::symbol("test-set-rundir-shortdir"), run, area,
                        {rundir, rundir, name, item});
    dbtest::sqlite3_cmd(run_db(),
                        "CREATE TABLE IF NOT EXISTS write_log(state, status, comment);"
                        "CREATE TRIGGER IF NOT EXISTS log_writes AFTER UPDATE ON tests BEGIN "
                        "INSERT INTO write_log VALUES(new.state, new.status, new.comment); END;"
                        "DELETE FROM write_log;");
    return id;
  }
  // The updates since add, as "state|status|comment".
  std::vector<std::string> updates() {
    return zvtest::split_lines(dbtest::sqlite3_cmd(
        run_db(), "SELECT state || '|' || status || '|' || comment FROM write_log ORDER BY rowid"));
  }
  db::test row(int id) { return db::test::from_value(rmt::get_test_info_by_id(run, id, area)); }
  // Sets the stored comment as another writer would.
  void store_comment(int id, const std::string& comment) {
    rmt::test_set_state_status_by_id(run, id, false, false, comment, area);
  }
};

// The titles of an element's children, in order.
inline std::vector<std::string> child_titles(gui::Handle h) {
  std::vector<std::string> out;
  if (auto* e = gui::detail::lookup(h))
    for (auto* c : e->children) out.push_back(c->attr("TITLE").value_or(""));
  return out;
}

inline std::vector<gui::Handle> children(gui::Handle h) {
  std::vector<gui::Handle> out;
  if (auto* e = gui::detail::lookup(h))
    for (auto* c : e->children) out.push_back(c->handle());
  return out;
}

// The comment box of a Set fields panel.
inline gui::Handle comment_box(gui::Handle panel) {
  const auto rows = children(children(panel).at(0));
  return children(rows.at(0)).at(1);
}

// The one element of the kind with that title.
inline gui::Handle only(const std::string& kind, const std::string& title) {
  auto found = gui::testing::find(kind, title);
  if (found.size() != 1) {
    ADD_FAILURE() << found.size() << " elements " << kind << " titled \"" << title << "\"";
    return {};
  }
  return found[0];
}

}  // namespace twtest
