/*
 * Drives the dialog that re-runs a single test step, with its buttons pressed through the
 * recording backend. Two tests put a recorder in place of the step starter and check what each
 * button hands to it, and that an unknown step gives a message instead of a start. The last test
 * installs no recorder and follows a press through the re-run's thread to the step logs and the
 * stored step rows.
 */
#include "dashboard/panels/testwin_dialogs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "dashboard/panels/tests/testwin_fixture.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;

struct Start {
  std::int64_t test_id;
  std::string step;
  bool run_one;
  bool operator==(const Start&) const = default;
};

struct StepDialog : twtest::WindowArea {
  std::vector<Start> starts;
  StepDialog() {
    dashboard_tests::set_step_starter(
        [this](const db::test& t, const std::string& step, bool one, const zelvar::area&) {
          starts.push_back({t.id, step, one});
        });
  }
  // The starter captures this and outlives the fixture, so it must go before starts does;
  // otherwise a press in a later test would write to a dead vector.
  ~StepDialog() { dashboard_tests::set_step_starter(nullptr); }
  void press(gui::Handle d, const std::string& title) {
    // The search covers every open dialog, so the owner is compared too. With the s2 and s;rm
    // dialogs both open, a press by title alone would start both steps.
    for (gui::Handle b : gui::testing::find("button", title))
      if (gui::detail::lookup(b)->dialog() == gui::detail::lookup(d)) gui::testing::press(b);
  }
};

TEST(StepControl, PressesStartReruns) {
  StepDialog s;
  db::test r;
  r.id = 5;
  r.testname = "t1";
  const std::vector<std::string> steps{"s1", "s2", "s;rm"};
  gui::Handle d = dashboard_tests::step_run_control(r, "s2", s.area, steps);
  EXPECT_EQ(gui::get(d, "TITLE"), "s2");
  EXPECT_EQ(twtest::child_titles(twtest::children(d)[0]),
            (std::vector<std::string>{"Step: s2\nNB// These buttons only run the test step\n"
                                      "for the purpose of debugging.\n"
                                      "Not all database updates are done.",
                                      "Re-run", "Re-run and continue"}));
  s.press(d, "Re-run");
  s.press(d, "Re-run and continue");
  s.press(d, "Re-run");
  // A name is data: it reaches the re-run as it is.
  gui::Handle odd = dashboard_tests::step_run_control(r, "s;rm", s.area, steps);
  s.press(odd, "Re-run");
  // The third entry repeats the first: a dialog stays usable after a press, and each press starts
  // another run.
  const std::vector<Start> want{
      {5, "s2", true}, {5, "s2", false}, {5, "s2", true}, {5, "s;rm", true}};
  EXPECT_EQ(s.starts, want);
  EXPECT_TRUE(s.messages.get().empty());
}

TEST(StepControl, NoSuchStep) {
  StepDialog s;
  db::test r;
  r.testname = "t1";
  r.item_path = "x";
  for (const std::string name : {"Step Name", ""}) {
    gui::Handle d = dashboard_tests::step_run_control(r, name, s.area, {"s1", "s2"});
    ASSERT_TRUE(d);
    s.press(d, "Re-run");
    s.press(d, "Re-run and continue");
    EXPECT_EQ(s.messages.get().back(), "No step named \"" + name + "\" in test t1/x");
  }
  // Two names times two buttons: each press gives one message, which the check of the last text
  // alone would not show.
  EXPECT_EQ(s.messages.get().size(), 4u);
  EXPECT_TRUE(s.starts.empty());
  EXPECT_TRUE(dashboard_tests::run_a_step(zv::Value()));
}

std::vector<std::string> thread_names() {
  std::vector<std::string> out;
  // Linux lists one directory per live thread here, with the thread's name and a newline in comm.
  for (const auto& e : fs::directory_iterator("/proc/self/task")) {
    std::string n = zvtest::read_file(e.path() / "comm");
    while (!n.empty() && n.back() == '\n') n.pop_back();
    out.push_back(n);
  }
  return out;
}

bool has_thread(const std::string& name) {
  const auto names = thread_names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The real re-run: step s2 alone, on a thread of its own, through the
// built step wrapper. Step s2 waits on a pipe so that its thread can be seen.
TEST(StepControl, RerunOfOneStep) {
  twtest::WindowArea a;
  zvtest::ScopedEnv env;
  env.set("ZV_PROGRAM_ZV_EZSTEP", std::string(ZV_EZSTEP_EXE));
  const std::string rundir = a.dir / "run";
  zvtest::write_file(rundir + "/testconfig", "[ezsteps]\ns1 echo one\ns2 cat go.fifo\n");
  // Text from an earlier run, so that a repeat of s1 would show as a changed log.
  zvtest::write_file(rundir + "/s1.log", "earlier s1\n");
  ASSERT_EQ(::mkfifo((rundir + "/go.fifo").c_str(), 0600), 0);
  const int id = a.add("t1", "", "COMPLETED", "PASS", "", rundir);
  const db::test r = a.row(id);

  gui::Handle d = dashboard_tests::step_run_control(r, "s2", a.area, {"s1", "s2"});
  for (gui::Handle b : gui::testing::find("button", "Re-run")) gui::testing::press(b);
  (void)d;
  // Linux keeps at most 15 characters of a thread name, and this is exactly 15.
  const std::string name = "ezstep run sing";
  bool seen = false;
  for (int i = 0; i < 2000 && !seen; ++i) {
    seen = has_thread(name);
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(seen) << "no thread named " << name;
  int fd = -1;
  for (int i = 0; i < 2000 && fd < 0; ++i) {
    // A non-blocking open for writing fails until the pipe has a reader, so it is retried for
    // about 20 s; a blocking one could hang the test.
    fd = ::open((rundir + "/go.fifo").c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(fd, 0) << "the step never read its pipe";
  // The step's cat copies these nine bytes and ends once the close below leaves the pipe without a
  // writer.
  ASSERT_EQ(::write(fd, "released\n", 9), 9);
  ::close(fd);
  bool ended = false;
  // The log and rows are read only after the thread is gone, as the end row may come late.
  for (int i = 0; i < 3000 && !ended; ++i) {
    ended = !has_thread(name);
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(ended) << "the re-run did not end";

  EXPECT_EQ(zvtest::read_file(rundir + "/s2.log"), "released\n");
  EXPECT_EQ(zvtest::read_file(rundir + "/s1.log"), "earlier s1\n");
  std::vector<std::string> rows;
  const zv::Value steps = rmt::get_steps_for_test(a.run, id, a.area);
  for (const auto& s : steps.items())
    rows.push_back(s[2].display() + " " + s[3].display() + " " + s[4].display());
  // No s1 rows may appear; the start row has no exit status yet, hence the dash.
  EXPECT_EQ(rows, (std::vector<std::string>{"s2 start -", "s2 end 0"}));
}

}  // namespace
