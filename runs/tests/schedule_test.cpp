// The scheduler's two step procedures on a real run area, reached through
// the remote procedures on the in-process path, with the fake clock and a
// launch stand-in in place of the launcher.
#include "runs/schedule.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/configf.hpp"
#include "platform/clock.hpp"
#include "platform/sqlite.hpp"
#include "run_area.hpp"
#include "runs/limits.hpp"
#include "runs/state.hpp"

using runstest::RunArea;
using zv::Value;

namespace {

runs::KeyQueue Q(std::initializer_list<const char*> keys) {
  runs::KeyQueue q;
  for (const char* k : keys) q.emplace_back(k);
  return q;
}

runs::QueueState S(const std::string& hed, runs::KeyQueue tal = {}, runs::KeyQueue reg = {},
                   std::vector<std::string> reruns = {}) {
  return runs::QueueState{hed, std::move(tal), std::move(reg), std::move(reruns)};
}

std::string shown(const runs::StepResult& r) {
  if (!r) return "#f";
  auto list = [](const auto& q) {
    std::string s = "(";
    for (const auto& k : q) s += (s.size() > 1 ? " " : "") + k;
    return s + ")";
  };
  return "(" + r->hed + " " + list(r->tal) + " " + list(r->reg) + " " + list(r->reruns) + ")";
}

int count_of(const std::vector<std::string>& lines, const std::string& part) {
  int n = 0;
  for (const auto& l : lines)
    if (l.find(part) != std::string::npos) ++n;
  return n;
}

// In a child: the debug lines go to standard error again.
void quiet_hook() {
  debug::set_log_event_hook(nullptr);
  debug::set_logging(false);
}

// One scheduler call's tables over a scratch area with one run; tests get a
// directory and a testconfig each. Launches go to a stand-in that records
// them and can finish the test at once.
struct Sched {
  RunArea r;
  zvtest::ScopedEnv env;
  zvtest::ScopedCwd cwd{std::filesystem::current_path()};
  zv::clock::ScopedFake fake;
  DebugLines out;
  args::ArgTable flags;
  keys::KeyValList keyvals{{"release", "1"}, {"platform", "x"}};
  launch::RunInfo run_info;
  runs::TestRegistry registry;
  tests::TestRecords records;
  tests::Registry all_tests;
  std::vector<std::string> launched;  // full names
  std::function<void(const runs::LaunchRequest&)> on_launch;
  runs::LaunchTest saved_hook = runs::launch_test_hook.get();
  std::int64_t reglen = 1;
  std::optional<std::int64_t> max_jobs = 10;
  std::string patts = "%";

  explicit Sched(int verbosity = 2) : out(verbosity) {
    for (const char* v : {"ZV_TEST_NAME", "ZV_ITEMPATH", "ZV_RUNNAME", "ZV_LINKTREE",
                          "ZV_RUN_AREA_HOME", "ZV_TARGET", "release", "platform"})
      env.keep(v);
    runs::reset_limits_state();
    zv::clock::wait_for_event(0);  // an earlier child's end does not cut a pause short
    runs::launch_test_hook.set([this](const runs::LaunchRequest& req, const zelvar::area&) {
      std::string name = req.test_name;
      std::vector<std::string> values;
      for (const auto& [k, v] : req.itemdat) values.push_back(v);
      if (!values.empty()) name += "/" + runs::join(values, "/");
      launched.push_back(name);
      if (on_launch) on_launch(req);
      return true;
    });
  }
  ~Sched() { runs::launch_test_hook.set(saved_hook); }

  runs::SchedContext ctx() {
    return runs::SchedContext{r.run_id, "r1",    flags,     keyvals,  run_info, patts,   {},
                              registry, records, all_tests, r.a.area, reglen,   max_jobs};
  }

  // A test with its directory and testconfig; read keeping commands for
  // later, as the run start reads them.
  tests::testqueue& add_test(const std::string& name, const std::vector<std::string>& waitons = {},
                             const std::string& config = "") {
    const std::string dir = r.a.area.path + "/tests/" + name;
    std::string text = config;
    if (!waitons.empty()) text = "[requirements]\nwaiton " + runs::join(waitons, " ") + "\n" + text;
    zvtest::write_file(dir + "/testconfig", text);
    all_tests[name] = dir;
    auto& rec = records[name];
    rec.name = name;
    rec.config =
        configf::read_config(dir + "/testconfig", nullptr, configf::AllowSystem::return_procs);
    rec.waitons = waitons;
    return rec;
  }
  // The record of one item of a test, stored under its full name.
  tests::testqueue& add_item(const std::string& name, const std::string& item) {
    tests::testqueue rec = records.at(name);
    rec.items = std::monostate{};
    rec.itemdat = items::Combination{{"ITEM", item}};
    rec.item_path = item;
    return records[name + "/" + item] = rec;
  }

  runs::StepResult step(runs::QueueState state) {
    runs::HeadTest head = runs::make_head_test(records.at(state.hed));
    return runs::process_expanded_tests(ctx(), head, std::move(state));
  }
  runs::StepResult expand(runs::QueueState state) {
    runs::HeadTest head = runs::make_head_test(records.at(state.hed));
    return runs::expand_items(ctx(), head, std::move(state), runs::RunLimits{true, 0, 0, 10, {}});
  }

  // The row's state, status and comment; "none" without a row.
  std::string row(const std::string& name, const std::string& item = "") {
    const Value id = rmt::get_test_id(r.run_id, name, item, r.a.area);
    if (!id.is_integer()) return "none";
    const db::test t = db::test::from_value(rmt::get_test_info_by_id(r.run_id, id, r.a.area));
    return t.state + "/" + t.status + (t.comment.empty() ? "" : " " + t.comment);
  }
  std::int64_t rows_in_run() {
    auto db = zv::sqlite::Connection::open(db::dbfile_path(r.run_id, r.a.area));
    auto st = db->prepare("SELECT count(*) FROM tests;");
    std::int64_t n = -1;
    while (st.step()) n = std::get<std::int64_t>(st.column(0));
    return n;
  }
  std::string reg_value(const std::string& key) { return runs::registry_display(registry, key); }
  int lines_with(const std::string& part) { return count_of(out.lines, part); }
};

}  // namespace

TEST(Schedule, PreRegistration) {
  Sched s;
  s.add_test("t");
  EXPECT_EQ(shown(s.step(S("t"))), "(t () (t) ())");
  EXPECT_EQ(s.row("t"), "NOT_STARTED/n/a");
  EXPECT_EQ(s.reg_value("t"), "done");
  EXPECT_TRUE(s.launched.empty());

  // With others queued it goes to the end of the registration list, and a
  // full list gives up its first key as the next head.
  s.add_test("u");
  EXPECT_EQ(shown(s.step(S("u", Q({"a"}), {}, {"z"}))), "(a () (u) (z))");
  s.registry.erase("u");
  s.reglen = 1;
  EXPECT_EQ(shown(s.step(S("u", Q({"a"}), Q({"r1"})))), "(r1 (a) (u) ())");

  // An item registers its own row and, the first time, the top-level row.
  s.add_test("it");
  s.add_item("it", "a");
  s.add_item("it", "b");
  EXPECT_EQ(shown(s.step(S("it/a", Q({"it/b"})))), "(it/b () (it/a) ())");
  EXPECT_EQ(s.row("it", "a"), "NOT_STARTED/n/a");
  EXPECT_EQ(s.row("it"), "NOT_STARTED/n/a");
  EXPECT_EQ(s.reg_value("it"), "done");
  {
    auto db = zv::sqlite::Connection::open(db::dbfile_path(s.r.run_id, s.r.a.area));
    db->exec("DELETE FROM tests WHERE testname='it' AND item_path='';");
  }
  s.step(S("it/b"));
  EXPECT_EQ(s.row("it", "b"), "NOT_STARTED/n/a");
  EXPECT_EQ(s.row("it"), "none");  // the registry says done: not registered again
}

TEST(Schedule, SkipAndWaitForResources) {
  Sched s;
  s.add_test("t");
  s.add_test("u");
  s.registry["t"] = runs::mark(runs::marks::done);
  s.patts = "p%";
  EXPECT_EQ(shown(s.step(S("t", Q({"u"})))), "(u () () ())");
  EXPECT_EQ(s.lines_with("Skipping t  as it doesn't match p%"), 1);
  EXPECT_EQ(shown(s.step(S("t"))), "#f");
  EXPECT_TRUE(s.launched.empty());

  // No resources: to the back of the queue without a pause of its own (the
  // loop waits once per idle round), whatever its prerequisites; the note
  // once a minute.
  s.patts = "%";
  s.max_jobs = 1;
  s.r.add("busy", "", "RUNNING", "n/a", "linux");
  const double slept = s.fake.slept();
  EXPECT_EQ(shown(s.step(S("t", Q({"u", "v"}), Q({"r"})))), "(u (v t) (r) ())");
  EXPECT_DOUBLE_EQ(s.fake.slept() - slept, 0.0);
  s.step(S("t", Q({"u"})));
  EXPECT_EQ(s.lines_with("no resources to run new tests, waiting ..."), 1);
  s.fake.advance(61);
  s.step(S("t", Q({"u"})));
  EXPECT_EQ(s.lines_with("no resources to run new tests, waiting ..."), 2);
  EXPECT_TRUE(s.launched.empty());
}

TEST(Schedule, Launch) {
  Sched s;
  s.add_test("t");
  s.add_test("u");
  s.r.add("t", "", "NOT_STARTED", "n/a");
  s.registry["t"] = runs::mark(runs::marks::done);
  runs::inc_max_tries("other");
  EXPECT_EQ(shown(s.step(S("t"))), "#f");
  EXPECT_EQ(s.launched, std::vector<std::string>{"t"});
  EXPECT_EQ(s.reg_value("t"), "running");
  EXPECT_EQ(runs::max_tries("other"), 0);
  EXPECT_EQ(runs::can_run_more_tests_count_now(), 0);

  // Advances from tal with others queued.
  s.r.add("u", "", "NOT_STARTED", "n/a");
  s.registry["u"] = runs::mark(runs::marks::done);
  EXPECT_EQ(shown(s.step(S("u", Q({"a", "b"})))), "(a (b) () ())");

  // toplevel: completed prerequisites alone do not block, even when the
  // list of unmet ones is not empty (a waiton with items and no top-level
  // row). In normal mode the same test waits.
  s.r.add("p", "a", "COMPLETED", "FAIL");
  s.r.add("p", "b", "COMPLETED", "PASS");
  s.add_test("top", {"p"}, "[requirements]\nmode toplevel\n");
  s.r.add("top", "", "NOT_STARTED", "n/a");
  s.registry["top"] = runs::mark(runs::marks::done);
  EXPECT_EQ(shown(s.step(S("top", Q({"a"})))), "(a () () ())");
  EXPECT_EQ(s.launched.back(), "top");
  s.add_test("norm", {"p"});
  s.r.add("norm", "", "NOT_STARTED", "n/a");
  s.registry["norm"] = runs::mark(runs::marks::done);
  s.step(S("norm", Q({"a"})));
  EXPECT_EQ(s.launched.back(), "top");
}

TEST(Schedule, RetriesThenGivingUp) {
  Sched s;
  s.add_test("p");
  s.add_test("x", {"p"});
  s.add_item("x", "i1");
  s.add_test("q");
  s.r.add("p", "", "COMPLETED", "FAIL");
  s.r.add("x", "", "NOT_STARTED", "n/a");
  s.r.add("x", "i1", "NOT_STARTED", "n/a");
  s.registry["x/i1"] = runs::mark(runs::marks::done);

  // First visit: KEEP_TRYING, counter 0; the test goes to the back.
  EXPECT_EQ(shown(s.step(S("x/i1", Q({"u"})))), "(u (x/i1) () ())");
  EXPECT_EQ(s.row("x", "i1"), "NOT_STARTED/KEEP_TRYING");
  EXPECT_EQ(s.reg_value("x/i1"), "0");
  for (int i = 1; i <= 10; ++i) {
    EXPECT_EQ(shown(s.step(S("x/i1", Q({"u"})))), "(u (x/i1) () ())");
    EXPECT_EQ(s.reg_value("x/i1"), std::to_string(i));
  }
  // A RUNNING prerequisite: no pause, and the counter stays.
  s.records.at("x/i1").waitons = {"p", "q"};
  s.r.add("q", "", "RUNNING", "n/a", "linux");
  double slept = s.fake.slept();
  EXPECT_EQ(shown(s.step(S("x/i1", Q({"u"})))), "(u (x/i1) () ())");
  EXPECT_DOUBLE_EQ(s.fake.slept() - slept, 0.0);
  EXPECT_EQ(s.reg_value("x/i1"), "10");
  s.records.at("x/i1").waitons = {"p"};

  // Twelfth visit: given up, a FAIL rolled into the top-level row.
  EXPECT_EQ(shown(s.step(S("x/i1", Q({"u", "v"})))), "(u (v) () ())");
  EXPECT_EQ(s.row("x", "i1"), "NOT_STARTED/TEN_STRIKES");
  EXPECT_EQ(s.reg_value("x/i1"), "removed");
  EXPECT_EQ(s.row("x"), "COMPLETED/FAIL");
  EXPECT_EQ(s.lines_with("has FAILED prerequitests and we've tried at least 10 times"), 1);
  // ... with nothing else queued it comes back as the head, for the loop to skip.
  s.registry["x/i1"] = 10;
  EXPECT_EQ(shown(s.step(S("x/i1", {}, Q({"r"})))), "(x/i1 () (r) ())");

  // A later visit drops it.
  EXPECT_EQ(shown(s.step(S("x/i1", Q({"u", "v"}), Q({"r"})))), "(u (v) (r) ())");
  EXPECT_EQ(shown(s.step(S("x/i1", {}, Q({"r"})))), "#f");
  EXPECT_TRUE(s.launched.empty());
}

TEST(Schedule, TheLastBlockedTest) {
  Sched s;
  s.add_test("p");
  s.add_test("q");
  s.add_test("x", {"p"});
  s.r.add("p", "", "COMPLETED", "FAIL");
  s.registry["x"] = runs::mark(runs::marks::done);
  // None of its prerequisites can still run: the loop ends.
  EXPECT_EQ(shown(s.step(S("x"))), "#f");
  // One still may: it stays at the end of the queue.
  s.records.at("x").waitons = {"p", "q"};
  s.r.add("q", "", "NOT_STARTED", "KEEP_TRYING");
  EXPECT_EQ(shown(s.step(S("x"))), "(x () () ())");
  EXPECT_EQ(s.reg_value("x"), "done");  // no retry counting for the last test
}

TEST(Schedule, GivingUpDoesNotHandleTheNextTestTwice) {
  Sched s;
  s.flags["-rerun"] = args::ArgValue{"FAIL", false};
  s.add_test("p");
  s.add_test("g", {"p"});
  s.add_test("y");
  s.r.add("p", "", "COMPLETED", "FAIL");
  s.r.add("g", "", "NOT_STARTED", "KEEP_TRYING");
  s.r.add("y", "", "COMPLETED", "FAIL");  // failed in an earlier pass
  s.registry["g"] = 10;
  s.registry["y"] = runs::mark(runs::marks::done);
  s.on_launch = [&](const runs::LaunchRequest& req) {
    rmt::general_call(Value::symbol("state-status"), s.r.run_id, s.r.a.area,
                      {"COMPLETED", "FAIL", req.test_id});
  };
  // The loop's part: skip what is marked removed or DONOTRUN.
  runs::StepResult state = S("g", Q({"y"}));
  for (int i = 0; state && i < 20; ++i) {
    if (runs::has_mark(s.registry, state->hed, runs::marks::removed) ||
        runs::has_mark(s.registry, state->hed, runs::marks::DONOTRUN)) {
      state = runs::queue_advance(state->tal, state->reg, false, state->reruns);
      continue;
    }
    state = s.step(std::move(*state));
  }
  EXPECT_FALSE(state);
  EXPECT_EQ(s.launched, std::vector<std::string>{"y"}) << s.out.all();
  EXPECT_EQ(s.row("g"), "NOT_STARTED/TEN_STRIKES");
}

TEST(Schedule, WaitingMessagesAreThrottled) {
  Sched s;
  s.add_test("p");
  s.add_test("x", {"p"});
  const std::int64_t p = s.r.add("p", "", "RUNNING", "n/a", "linux");
  s.registry["x"] = runs::mark(runs::marks::done);
  for (int i = 0; i < 3; ++i) {
    // Waiting for more work: to the back after a pause.
    EXPECT_EQ(shown(s.step(S("x", Q({"u"})))), "(u (x) () ())");
    auto db = zv::sqlite::Connection::open(db::dbfile_path(s.r.run_id, s.r.a.area));
    db->run("UPDATE tests SET event_time=? WHERE id=?;",
            {zv::sqlite::Cell(std::int64_t{1000 + i}), zv::sqlite::Cell(p)});
  }
  EXPECT_EQ(s.lines_with("waiting on tests; p:RUNNING/n/a"), 1);
  EXPECT_EQ(s.lines_with("Waiting for more work to do..."), 1);
  s.fake.advance(61);
  s.step(S("x", Q({"u"})));
  EXPECT_EQ(s.lines_with("waiting on tests; p:RUNNING/n/a"), 2);
}

// ---------------------------------------------------------------------------
// Item expansion

TEST(ExpandItems, ItemsFromCommandsInTheRunsEnvironment) {
  Sched s;
  s.add_test("t", {}, "[items]\nA [system echo $ZV_TEST_NAME $ZV_RUNNAME]\n").items =
      tests::HaveProcedure{};
  EXPECT_EQ(shown(s.expand(S("t", Q({"u"}), Q({"r"}), {"z"}))), "(t (u) (r) (z))");
  const auto* got = std::get_if<items::ItemList>(&s.records.at("t").items);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (items::ItemList{{{"A", "t"}}, {{"A", "r1"}}}));
  EXPECT_EQ(zv::env::get("ZV_RUN_AREA_HOME"), s.r.a.area.path);

  // No combination: ZERO_ITEMS on the top-level row, the empty list stored.
  s.add_test("none", {}, "[items]\nA [system true]\n").items = tests::HaveProcedure{};
  s.r.add("none", "", "NOT_STARTED", "n/a");
  EXPECT_EQ(shown(s.expand(S("none"))), "(none () () ())");
  EXPECT_EQ(s.row("none"), "NOT_STARTED/ZERO_ITEMS Failed to run due to failed prerequisites");
  got = std::get_if<items::ItemList>(&s.records.at("none").items);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
}

TEST(ExpandItems, ItemsThatCannotBeProducedEndTheRun) {
  Sched s;
  s.add_test("bad", {}, "[items]\nA [system exit 3]\n").items = tests::HaveProcedure{};
  s.r.add("u", "", "NOT_STARTED", "n/a");
  rmt::tasks_add("run-tests", "me", "1/x", "r1", "%", "this-pass", s.r.a.area);
  const std::int64_t before = s.rows_in_run();
  const auto child = zvtest::run_in_child([&] {
    quiet_hook();
    runs::current_task.set(runs::CurrentTask{"this-pass", s.r.a.area});
    s.expand(S("bad", Q({"u"})));
  });
  EXPECT_TRUE(child.exited);
  EXPECT_EQ(child.code, 1);
  EXPECT_NE(child.err.find("ERROR: The proc from reading the items table did not yield a list - "
                           "please report this"),
            std::string::npos)
      << child.err;
  const Value task = rmt::tasks_find_task_queue_records("1/x", "r1", "%", "%", "%", s.r.a.area);
  EXPECT_NE(task.write().find("\"killed\""), std::string::npos) << task.write();
  EXPECT_EQ(s.rows_in_run(), before);
}

TEST(ExpandItems, RemovalAndTheFourthEmptyQueue) {
  Sched s;
  s.add_test("t");
  s.registry["t"] = runs::mark(runs::marks::DONOTRUN);
  // A full registration list gives the next head.
  EXPECT_EQ(shown(s.expand(S("t", Q({"a", "b"}), Q({"r"})))), "(r (a b) () ())");
  s.reglen = 2;
  EXPECT_EQ(shown(s.expand(S("t", Q({"a", "b"}), Q({"r"})))), "(a (b) (r) ())");
  EXPECT_EQ(runs::nothing_left_in_queue_count_now(), 0);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(shown(s.expand(S("t"))), "#f");
    EXPECT_EQ(runs::nothing_left_in_queue_count_now(), i);
  }
  rmt::tasks_add("run-tests", "me", "1/x", "r1", "%", "this-pass", s.r.a.area);
  const auto child = zvtest::run_in_child([&] {
    quiet_hook();
    runs::current_task.set(runs::CurrentTask{"this-pass", s.r.a.area});
    s.expand(S("t"));
  });
  EXPECT_EQ(child.code, 0);
  EXPECT_NE(child.err.find("WARNING: this condition is triggered when there were no items to "
                           "expand and nothing to run. Please check your run for completeness"),
            std::string::npos)
      << child.err;
  const Value task = rmt::tasks_find_task_queue_records("1/x", "r1", "%", "%", "%", s.r.a.area);
  EXPECT_NE(task.write().find("\"done\""), std::string::npos) << task.write();

  // In toplevel mode the mark does not remove it; the later clauses decide.
  s.add_test("top", {}, "[requirements]\nmode toplevel\n[items]\nA [system echo 1]\n").items =
      tests::HaveProcedure{};
  s.registry["top"] = runs::mark(runs::marks::DONOTRUN);
  EXPECT_EQ(shown(s.expand(S("top"))), "(top () () ())");
  EXPECT_TRUE(std::holds_alternative<items::ItemList>(s.records.at("top").items));
}

TEST(ExpandItems, WaitingOnPrerequisitesThatHaveNotCompleted) {
  Sched s;
  s.add_test("p");
  s.add_test("t", {"p"});
  s.r.add("p", "", "RUNNING", "n/a", "linux");
  // Normal mode: to the back, the registration list merged into the queue.
  EXPECT_EQ(shown(s.expand(S("t", Q({"a"}), Q({"r1", "r2"}), {"z"}))), "(a (t r1 r2) () (z))");

  // toplevel, a prerequisite given up: this test and those waiting on it go.
  s.add_test("top", {"p"}, "[requirements]\nmode toplevel\n");
  s.r.add("top", "", "NOT_STARTED", "n/a");
  s.add_test("w1", {"top"});
  s.add_test("w2", {"top"});
  s.add_test("a");
  s.registry["p"] = runs::mark(runs::marks::CANNOTRUN);
  EXPECT_EQ(shown(s.expand(S("top", Q({"w1", "a"}), Q({"w2"})))), "(a () () ())");
  EXPECT_EQ(s.row("top"),
            "NOT_STARTED/PREQ_DISCARDED Failed to run due to discarded prerequisites");
  // Nothing left once they are gone.
  EXPECT_EQ(shown(s.expand(S("top", Q({"w1"})))), "#f");
}

TEST(ExpandItems, FailedPrerequisites) {
  Sched s;
  s.add_test("p");
  s.add_test("p2");
  s.add_test("t", {"p"});
  s.add_test("t2", {"p2"});
  s.r.add("p", "", "COMPLETED", "FAIL");
  s.r.add("p2", "", "NOT_STARTED", "PREQ_FAIL");
  s.r.add("t", "", "NOT_STARTED", "n/a");
  s.r.add("t2", "", "NOT_STARTED", "n/a");

  EXPECT_EQ(shown(s.expand(S("t", Q({"a"}), Q({"r"}), {"z"}))), "(r (a) () (t z))");
  EXPECT_EQ(s.row("t"), "NOT_STARTED/PREQ_FAIL Failed to run due to failed prerequisites");
  EXPECT_EQ(s.reg_value("t"), "CANNOTRUN");
  EXPECT_EQ(s.lines_with("test t (mode=(normal)) has failed prerequisite(s); p:COMPLETED/FAIL, "
                         "removing it from to-do list"),
            1);

  // A prerequisite that was itself refused a start; nothing else queued.
  EXPECT_EQ(shown(s.expand(S("t2"))), "#f");
  EXPECT_EQ(s.row("t2"),
            "NOT_STARTED/PREQ_DISCARDED Failed to run due to prior failed prerequisites");
  EXPECT_EQ(s.reg_value("t2"), "#f");

  // toplevel with a failed prerequisite and one not completed: to the back,
  // the registration list merged; with an empty queue the end.
  s.add_test("q");
  s.add_test("top", {"p", "q"}, "[requirements]\nmode toplevel\n");
  s.r.add("q", "", "RUNNING", "n/a", "linux");
  EXPECT_EQ(shown(s.expand(S("top", Q({"a"}), Q({"r"})))), "(a (top r) () ())");
  EXPECT_EQ(shown(s.expand(S("top"))), "#f");
  EXPECT_EQ(s.reg_value("top"), "#f");
}

TEST(ExpandItems, NoRunnablePrerequisitesEndSilently) {
  Sched s;
  s.add_test("p");
  s.add_test("top", {"p"}, "[requirements]\nmode toplevel\n");
  s.r.add("p", "", "NOT_STARTED", "PREQ_FAIL");
  EXPECT_EQ(shown(s.expand(S("top", Q({"a"})))), "#f");
  EXPECT_EQ(s.lines_with("WARNING: FAILS or incomplete tests"), 0);
  // A runnable one keeps it, with the warning.
  s.add_test("q");
  s.records.at("top").waitons = {"p", "q"};
  s.r.add("q", "", "NOT_STARTED", "n/a");
  EXPECT_EQ(shown(s.expand(S("top", Q({"a"})))), "(a (top) () ())");
  EXPECT_EQ(s.lines_with("WARNING: FAILS or incomplete tests maybe preventing completion of this "
                         "run. Watch for issues with test top, continuing for now"),
            1);
}

// Reached only when every unmet prerequisite is a completed, passing row:
// a waiton with items whose top-level row is missing.
TEST(ExpandItems, NothingFailedAndNothingRunning) {
  Sched s;
  s.add_test("p");
  s.add_test("t", {"p"});
  s.r.add("p", "a", "COMPLETED", "PASS");
  s.r.add("t", "", "NOT_STARTED", "n/a");
  for (int i = 1; i <= 20; ++i) {
    const double slept = s.fake.slept();
    EXPECT_EQ(shown(s.expand(S("t", Q({"a"}), Q({"r"})))), "(a (t r) () ())");
    EXPECT_DOUBLE_EQ(s.fake.slept() - slept, 60.0);
  }
  EXPECT_EQ(s.lines_with("but also none running, keeping t for now. Try count: 20"), 1);
  EXPECT_EQ(shown(s.expand(S("t"))), "#f");
  EXPECT_EQ(s.row("t"), "NOT_STARTED/TIMED_OUT Nothing seen running in a while.");
}

// The diagnostic lines of both steps, written out in full.
TEST(Schedule, DiagnosticLines) {
  Sched s(4);
  s.add_test("p");
  s.add_test("x", {"p", "nowhere"});
  s.r.add("p", "", "COMPLETED", "FAIL");
  s.r.add("x", "", "NOT_STARTED", "n/a");
  s.registry["x"] = runs::mark(runs::marks::done);
  s.step(S("x", Q({"u"})));
  EXPECT_EQ(s.lines_with("have-resources: #t prereqs-not-met: (COMPLETED/FAIL,  WARNING: t is not "
                         "a vector=nowhere) fails: (p:COMPLETED/FAIL)"),
            1)
      << s.out.all();
  EXPECT_EQ(s.lines_with("run-limits-info = (#t "), 1);
  s.expand(S("x", Q({"u"})));
  EXPECT_EQ(s.lines_with("START OF INNER COND #2 "), 1);
  EXPECT_EQ(s.lines_with(" non-completed:   (nowhere)"), 1) << s.out.all();
}
