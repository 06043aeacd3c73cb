// Helpers of the tests that drive real windows on an X server of their own:
// a suite fixture that starts Xvfb once (and skips without it), bounded
// waits, a child's exit status, a screenshot and a real click.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/process.hpp"
#include "gui/gui.hpp"
#include "gui/testing.hpp"
#include "testing/support.hpp"

namespace guitest {

// Polls cond every 50 ms for at most `seconds`; true as soon as it holds.
template <class F>
bool within(double seconds, F cond) {
  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::milliseconds(static_cast<int>(seconds * 1000));
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

// within() with the bound of the process tests: 20 s.
template <class F>
bool eventually(F cond) {
  return within(20, cond);
}

// The exit status of the child (128 + signal when a signal ended it),
// waited for at most 20 s; -1 (after KILL) when it did not end.
inline int exit_status(pid_t pid) {
  int status = 0;
  const bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Kills and collects a child that has not been collected by the end of the
// scope (set done once it has).
struct Reap {
  pid_t pid;
  bool done = false;
  ~Reap() {
    if (done) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

// The whole screen as `import` sees it, through a file in dir.
inline gui::testing::Image screenshot(const std::string& dir) {
  const std::string file = dir + "/shot.ppm";
  auto c = common::run_argv_capture({"import", "-window", "root", "-depth", "8", file});
  if (c.status != 0) throw std::runtime_error("import failed: " + c.err);
  return gui::testing::read_ppm(file);
}

// The colour of most pixels of img inside r ("R G B").
inline std::string majority(const gui::testing::Image& img, const gui::Rect& r) {
  std::map<std::string, int> count;
  for (int y = r.y; y < r.y + r.h; ++y)
    for (int x = r.x; x < r.x + r.w; ++x)
      if (x >= 0 && y >= 0 && x < img.width && y < img.height)
        ++count[gui::testing::to_text(img.pixel(x, y))];
  std::string best;
  int most = -1;
  for (const auto& [c, n] : count)
    if (n > most) {
      most = n;
      best = c;
    }
  return best;
}

// A real click of the first button in the middle of r.
inline void click(const gui::Rect& r) {
  const auto c = common::run_argv_capture({"xdotool", "mousemove", std::to_string(r.x + r.w / 2),
                                           std::to_string(r.y + r.h / 2), "click", "1"});
  EXPECT_EQ(c.status, 0) << c.err;
}

// Runs the toolkit's loop while a thread does its work; once the work is
// done the loop takes in what it caused (a flush and a pass over pending
// events) and returns.
inline void run_while(const std::function<void()>& work) {
  std::thread th([work] {
    work();
    gui::post([] {
      gui::testing::flush();
      gui::quit(0);
    });
  });
  EXPECT_EQ(gui::main_loop(), 0);
  th.join();
}

// A test suite whose tests share one X server, started before the first of
// them with the toolkit opened on it; each test is skipped where Xvfb does
// not start. Self is the suite's own class, so each suite has its server.
template <class Self>
class XvfbSuite : public ::testing::Test {
 protected:
  static inline zvtest::TempDir* xdir = nullptr;
  static inline gui::testing::XServer* server = nullptr;

  static void SetUpTestSuite() {
    xdir = new zvtest::TempDir;
    server = new gui::testing::XServer(xdir->str());
    if (server->ok()) gui::open();
  }
  static void TearDownTestSuite() {
    delete server;
    delete xdir;
    server = nullptr;
    xdir = nullptr;
  }
  void SetUp() override {
    if (!server->ok()) {
      std::printf("SKIPPED: cannot start Xvfb: %s\n", server->error().c_str());
      GTEST_SKIP() << "cannot start Xvfb: " << server->error();
    }
  }
};

}  // namespace guitest
