// Callbacks, the loop, timers and threads on the recording backend.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "common/tests/debug_lines.hpp"
#include "gui/gui.hpp"
#include "gui/testing.hpp"
#include "platform/clock.hpp"
#include "platform/fatal.hpp"

namespace {

using gui::Event;
using gui::Handle;

// Exercises callbacks from their three sources: the drivers that act as the user, timers, and
// functions posted by other threads. Callbacks record what they saw in local variables captured by
// reference, and the tests compare those records with the expected order. Tests that need time
// install a fake clock before starting a timer, so no real waiting takes place. Quit statuses are
// checked through the return value of main_loop or popup.
TEST(GuiCallbacks, DriversFireWhatTheUserActionFires) {
  gui::testing::Recorder rec;
  std::vector<std::string> got;
  auto b = gui::button("Go");
  gui::set_callback(b, "ACTION", [&](Handle, const Event&) {
    got.push_back("press");
    return gui::DEFAULT;
  });
  auto t = gui::text();
  gui::set_callback(t, "action", [&](Handle, const Event& e) {
    // The event carries the whole text as it will be after the edit, not the typed character, so
    // typing "ab" gives "a" and then "ab".
    got.push_back("text " + e.text);
    return gui::DEFAULT;
  });
  gui::set_callback(t, "CARET_CB", [&](Handle, const Event& e) {
    got.push_back("caret " + std::to_string(e.line) + " " + std::to_string(e.column) + " " +
                  std::to_string(e.pos));
    return gui::DEFAULT;
  });
  auto tg = gui::toggle("On");
  gui::set_callback(tg, "ACTION", [&](Handle, const Event& e) {
    got.push_back("toggle " + std::to_string(e.state));
    return gui::DEFAULT;
  });
  auto l = gui::list();
  gui::set(l, "1", "one");
  gui::set(l, "2", "two");
  gui::set_callback(l, "ACTION", [&](Handle, const Event& e) {
    got.push_back("list " + e.text + " " + std::to_string(e.item) + " " + std::to_string(e.state));
    return gui::DEFAULT;
  });
  auto tabs = gui::tabs({gui::label("a"), gui::label("b")});
  gui::set_callback(tabs, "TABCHANGEPOS_CB", [&](Handle, const Event& e) {
    got.push_back("tab " + std::to_string(e.pos) + " from " + std::to_string(e.old_pos));
    return gui::DEFAULT;
  });
  auto v = gui::valuator();
  gui::set(v, "MAX", "10");
  gui::set_callback(v, "VALUECHANGED_CB", [&](Handle h, const Event&) {
    got.push_back("value " + *gui::get(h, "VALUE"));
    return gui::DEFAULT;
  });

  gui::testing::press(b);
  gui::testing::type(t, "ab");
  gui::testing::caret(t, 1, 2);
  gui::testing::toggle(tg);
  gui::testing::toggle(tg);
  gui::testing::choose(l, 2);
  // Moving the selection fires twice: first state 0 for item 2, which loses it, then state 1 for
  // item 1.
  gui::testing::choose(l, 1);
  gui::testing::set_tab(tabs, 1);
  gui::testing::set_value(v, 2.5);
  EXPECT_EQ(got, (std::vector<std::string>{"press", "text a", "text ab", "caret 1 2 1", "toggle 1",
                                           "toggle 0", "list two 2 1", "list two 2 0",
                                           "list one 1 1", "tab 1 from 0", "value 2.5"}));
  EXPECT_EQ(gui::get(t, "VALUE"), "ab");
  EXPECT_EQ(gui::get(l, "VALUE"), "1");
  EXPECT_EQ(gui::get(tabs, "VALUEPOS"), "1");
}

TEST(GuiCallbacks, ValuesSetByTheProgramFireNothing) {
  gui::testing::Recorder rec;
  int fired = 0;
  auto count = [&](Handle, const Event&) {
    ++fired;
    return gui::DEFAULT;
  };
  auto t = gui::text();
  auto tg = gui::toggle("x");
  auto l = gui::list();
  auto tabs = gui::tabs({gui::label("a"), gui::label("b")});
  auto v = gui::valuator();
  // Every element gets all four names, whether or not its kind fires them, so one counter catches
  // a stray call from any of them.
  for (Handle h : {t, tg, l, tabs, v})
    for (const char* cb : {"ACTION", "VALUECHANGED_CB", "TABCHANGEPOS_CB", "CARET_CB"})
      gui::set_callback(h, cb, count);
  gui::set(t, "VALUE", "z");
  gui::set(tg, "VALUE", "ON");
  gui::set(l, "1", "one");
  gui::set(l, "VALUE", "1");
  gui::set(tabs, "VALUEPOS", "1");
  gui::set(v, "VALUE", "0.5");
  EXPECT_EQ(fired, 0);
  EXPECT_EQ(gui::get(t, "VALUE"), "z");
}

TEST(GuiCallbacks, ExceptionsFromCallbacks) {
  gui::testing::Recorder rec;
  auto d = gui::dialog(gui::button("x"));
  auto bad = gui::button("bad");
  // The return type is spelled out because a body that only throws would otherwise give a callback
  // returning void.
  gui::set_callback(bad, "ACTION", [](Handle, const Event&) -> int {
    throw std::runtime_error("the refresh failed");
  });
  gui::show(d);
  {
    DebugLines lines(1);
    // The exception does not come out of press; it ends as one ERROR line.
    gui::testing::press(bad);
    EXPECT_EQ(lines.all(), "ERROR: the refresh failed\n");
  }
  // The loop goes on: a later quit still ends it with its own status.
  gui::quit(4);
  EXPECT_EQ(gui::main_loop(), 4);

  auto fatal = gui::button("fatal");
  gui::set_callback(fatal, "ACTION",
                    [](Handle, const Event&) -> int { throw zv::Fatal("ERROR: cannot go on", 3); });
  // A Fatal is treated differently from other exceptions: its status, 3, becomes the result of the
  // next main_loop.
  gui::testing::press(fatal);
  EXPECT_EQ(gui::main_loop(), 3);
}

TEST(GuiCallbacks, ClosingDialogs) {
  gui::testing::Recorder rec;
  auto d = gui::dialog(gui::label("x"));
  int keep = 1;
  gui::set_callback(d, "CLOSE_CB",
                    [&](Handle, const Event&) { return keep ? gui::IGNORE : gui::DEFAULT; });
  auto other = gui::dialog(gui::label("y"));
  gui::show(d);
  gui::show(other);
  // The callback answers IGNORE while keep is 1, so d stays open. The other dialog has no CLOSE_CB
  // and closes.
  gui::testing::close(d);
  gui::testing::close(other);
  // d is still shown: a timer closes it from inside the loop.
  keep = 0;
  auto tm = gui::timer();
  gui::set(tm, "TIME", "10");
  int ticks = 0;
  gui::set_callback(tm, "ACTION_CB", [&](Handle, const Event&) {
    ++ticks;
    gui::testing::close(d);
    return gui::DEFAULT;
  });
  // Installed before RUN, because starting the timer computes its due time from the current clock.
  // Under the real clock that time would not fit the fake one.
  zv::clock::ScopedFake fake;
  gui::set(tm, "RUN", "YES");
  // The loop runs until the timer has closed the last dialog shown.
  EXPECT_EQ(gui::main_loop(), 0);
  // Closing d inside the first tick leaves no dialog shown, so the loop returns before the timer,
  // still running, can fire again.
  EXPECT_EQ(ticks, 1);
}

TEST(GuiCallbacks, QuitPostedFromAnotherThreadBeforeTheLoop) {
  gui::testing::Recorder rec;
  auto d = gui::dialog(gui::label("x"));
  gui::show(d);
  // The join makes sure the quit is already queued when the loop starts, so the loop meets it on
  // its first pass.
  std::thread([] { gui::post([] { gui::quit(5); }); }).join();
  EXPECT_EQ(gui::main_loop(), 5);
  // A quit while a popup runs ends it, cancelled, and then the loop.
  auto p = gui::dialog(gui::label("modal"));
  // Not joined before the popup, so the post may arrive before the wait or during it; both must
  // end the popup with -1.
  std::thread th([] { gui::post([] { gui::quit(0); }); });
  EXPECT_EQ(gui::popup(p), -1);
  th.join();
  // The popup leaves the quit status in place for the loop. As d is still shown, the 0 comes from
  // the quit and not from a lack of dialogs.
  EXPECT_EQ(gui::main_loop(), 0);
}

TEST(GuiCallbacks, TimersOnTheFakeClock) {
  gui::testing::Recorder rec;
  zv::clock::ScopedFake fake;
  auto tm = gui::timer();
  int first = 0, second = 0;
  gui::set(tm, "TIME", "300");
  gui::set_callback(tm, "ACTION_CB", [&](Handle, const Event&) {
    ++first;
    return gui::DEFAULT;
  });
  gui::set(tm, "RUN", "YES");
  // Ticks fall at 300, 600 and 900, and one due exactly at the target still fires, hence 3.
  gui::testing::advance(900);
  EXPECT_EQ(first, 3);
  // Setting a callback again replaces the old one, even while the timer runs, so first must stay
  // at 3.
  gui::set_callback(tm, "ACTION_CB", [&](Handle, const Event&) {
    ++second;
    return gui::DEFAULT;
  });
  gui::testing::advance(300);
  EXPECT_EQ(first, 3);
  EXPECT_EQ(second, 1);
  gui::set(tm, "RUN", "NO");
  gui::testing::advance(3000);
  EXPECT_EQ(second, 1);
  // RUN before TIME: the timer starts once it has its time.
  auto late = gui::timer();
  int late_ticks = 0;
  gui::set_callback(late, "ACTION_CB", [&](Handle, const Event&) {
    ++late_ticks;
    return gui::DEFAULT;
  });
  gui::set(late, "RUN", "YES");
  gui::testing::advance(1000);
  // The period counts from this write, not from RUN: ticks come 100 and 200 ms later, and the
  // third, at 300, lies beyond the 250 advanced.
  gui::set(late, "TIME", "100");
  gui::testing::advance(250);
  EXPECT_EQ(late_ticks, 2);
  gui::set(late, "RUN", "NO");
  // Two timers fire in time order.
  std::string order;
  auto a = gui::timer(), b = gui::timer();
  gui::set(a, "TIME", "200");
  gui::set(b, "TIME", "150");
  gui::set_callback(a, "ACTION_CB", [&](Handle, const Event&) {
    order += "a";
    return gui::DEFAULT;
  });
  gui::set_callback(b, "ACTION_CB", [&](Handle, const Event&) {
    order += "b";
    return gui::DEFAULT;
  });
  gui::set(a, "RUN", "YES");
  gui::set(b, "RUN", "YES");
  gui::testing::advance(600);
  // Both timers are due at 600. The tie goes to a, which was created first.
  EXPECT_EQ(order, "bababab");  // 150 200 300 400 450 600 600
}

TEST(GuiCallbacks, OtherThreadsMayOnlyPost) {
  gui::testing::Recorder rec;
  auto l = gui::label("before");
  std::thread::id ran_on;
  {
    DebugLines lines(1);
    std::thread([&] {
      // Refused with a single ERROR line naming the call, and the title keeps its old value. The
      // post after it is accepted.
      gui::set(l, "TITLE", "after");
      gui::post([&] { ran_on = std::this_thread::get_id(); });
    }).join();
    EXPECT_EQ(lines.all(), "ERROR: GUI call from a non-GUI thread: gui::set\n");
  }
  EXPECT_EQ(gui::get(l, "TITLE"), "before");
  // A default thread id means the posted function has not run yet; it waits for drain, which runs
  // it on the calling thread.
  EXPECT_EQ(ran_on, std::thread::id());
  gui::testing::drain();
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(GuiCallbacks, FileDialogsTakeTheQueuedAnswer) {
  gui::testing::Recorder rec;
  auto fd = gui::file_dialog();
  gui::set(fd, "DIALOGTYPE", "SAVE");
  gui::testing::answer_file_dialog("/tmp/out.csv");
  EXPECT_EQ(gui::popup(fd), 0);
  EXPECT_EQ(gui::get(fd, "VALUE"), "/tmp/out.csv");
  EXPECT_EQ(gui::get(fd, "STATUS"), "0");
  // The first popup used up the only queued answer, so this one counts as cancelled.
  EXPECT_EQ(gui::popup(fd), -1);
  EXPECT_EQ(gui::get(fd, "STATUS"), "-1");
}

TEST(GuiProbe, FindAndFireInProcess) {
  gui::testing::Recorder rec;
  auto by_title = gui::button("PASS");
  auto by_name = gui::button("ok");
  gui::set(by_name, "NAME", "PASS");
  // A label with the same title, which the search for buttons must leave out and the search with
  // no kind must include.
  gui::label("PASS");
  EXPECT_EQ(gui::testing::find("button", "PASS"), (std::vector<Handle>{by_title, by_name}));
  EXPECT_EQ(gui::testing::find("", "PASS").size(), 3u);
  auto t = gui::text();
  int fired = 0;
  std::string seen;
  gui::set_callback(t, "ACTION", [&](Handle, const Event& e) {
    ++fired;
    seen = e.text;
    return gui::DEFAULT;
  });
  // One call makes one edit, so the callback fires once with both letters. It also changes VALUE
  // as a user would, and hands back the callback's return code.
  EXPECT_EQ(gui::testing::fire(t, "ACTION", {{"text", zv::Value("ab")}}), gui::DEFAULT);
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(seen, "ab");
  EXPECT_EQ(gui::get(t, "VALUE"), "ab");
  // A text has no tabs to change, so there is no user action to perform and the call throws.
  EXPECT_THROW(gui::testing::fire(t, "TABCHANGEPOS_CB", {}), std::invalid_argument);
  auto tabs = gui::tabs({gui::label("a"), gui::label("b")});
  gui::set(tabs, "TABTITLE0", "First");
  gui::set(tabs, "TABTITLE1", "Second");
  // Showing the dialog lays out its elements, which gives the tabs the position the rectangles are
  // measured from.
  gui::show(gui::dialog(tabs));
  gui::Rect r0 = gui::testing::rect(tabs, 0), r1 = gui::testing::rect(tabs, 1);
  EXPECT_EQ(r1.x, r0.x + r0.w);
  // "First" has 5 characters of 8 pixels, plus 12 for the tab, which makes 52; the second tab
  // starts right after it.
  EXPECT_EQ(r0.w, 5 * 8 + 12);
}

}  // namespace
