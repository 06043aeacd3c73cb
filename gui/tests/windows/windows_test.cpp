// Real windows: the FLTK backend on an X server of the test's own, checked
// through screenshot pixels, real clicks and the probe of a running program.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "common/process.hpp"
#include "common/spawn.hpp"
#include "gui/gui.hpp"
#include "gui/programs/demo_colours.hpp"
#include "gui/testing.hpp"
#include "testing/gui_process.hpp"
#include "testing/support.hpp"

namespace {

using gui::Event;
using gui::Handle;
using gui::Rect;
using gui::testing::Pixel;
using guitest::run_while;
using guitest::screenshot;

// Parsing to numbers drops the extra blanks, so "70  249 73" compares equal to a pixel printed as
// "70 249 73".
Pixel colour(const std::string& text) {
  std::istringstream in(text);
  Pixel p;
  in >> p.r >> p.g >> p.b;
  return p;
}

Pixel at(const gui::testing::Image& img, int x, int y) { return img.pixel(x, y); }

class GuiWindows : public guitest::XvfbSuite<GuiWindows> {};

// A point inside a face away from its edges and text.
void expect_face(const gui::testing::Image& img, const Rect& r, const std::string& want) {
  // Two opposite corners are sampled, 5 pixels in from each edge: on a 60x30 face these are (5,5)
  // and (54,24).
  for (auto [dx, dy] : {std::pair{5, 5}, std::pair{r.w - 6, r.h - 6}})
    EXPECT_EQ(gui::testing::to_text(at(img, r.x + dx, r.y + dy)), want)
        << "at " << r.x + dx << "," << r.y + dy;
}

// One exact match is enough, because the edges of drawn letters blend with the background. The
// rectangle must lie inside the image, since pixel throws outside it.
bool has_colour(const gui::testing::Image& img, const Rect& r, const Pixel& p) {
  for (int y = r.y; y < r.y + r.h; ++y)
    for (int x = r.x; x < r.x + r.w; ++x)
      if (img.pixel(x, y) == p) return true;
  return false;
}

TEST_F(GuiWindows, ColoursShowExactlyAndTheTimerRecolours) {
  // The double blank in the first colour must not disturb the painting, and reading the attribute
  // back must still show it.
  const char* first[] = {"70  249 73", "223 33 49", "9 131 232"};
  const char* second[] = {"1 2 3", "250 250 5", "128 0 255"};
  std::vector<Handle> buttons;
  for (const char* c : first) {
    auto b = gui::button("ok");
    gui::set(b, "SIZE", "60x30");
    gui::set(b, "BGCOLOR", c);
    buttons.push_back(b);
  }
  auto l = gui::label("WWWW");
  gui::set(l, "FONT", "Helvetica, Bold 24");
  gui::set(l, "FGCOLOR", "200 30 30");
  auto other = gui::button("");
  gui::set(other, "SIZE", "60x30");
  gui::set(other, "BGCOLOR", "10 200 200");
  // The last button sits alone on the second page, so it is hidden until VALUEPOS changes.
  auto tabs = gui::tabs({gui::hbox({buttons[0], buttons[1], buttons[2], l}), other});
  auto d = gui::dialog(tabs);
  gui::show(d);
  auto img = gui::testing::capture(d);
  for (int i = 0; i < 3; ++i)
    expect_face(img, gui::geometry(buttons[i]), gui::testing::to_text(colour(first[i])));
  EXPECT_TRUE(has_colour(img, gui::geometry(l), Pixel{200, 30, 30}));
  EXPECT_EQ(gui::get(buttons[0], "BGCOLOR"), "70  249 73");

  auto t = gui::timer();
  gui::set(t, "TIME", "300");
  auto start = std::chrono::steady_clock::now();
  // The callback recolours, stops its own timer and quits, so the loop below returns after one
  // tick. It holds references to locals of this test, which outlive the loop.
  gui::set_callback(t, "ACTION_CB", [&](Handle h, const Event&) {
    for (int i = 0; i < 3; ++i) gui::set(buttons[i], "BGCOLOR", second[i]);
    gui::set(h, "RUN", "NO");
    gui::quit(0);
    return gui::DEFAULT;
  });
  gui::set(t, "RUN", "YES");
  EXPECT_EQ(gui::main_loop(), 0);
  // The limit is 10 ms under the timer's 300 ms, which allows for rounding in the clocks.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(290));
  img = gui::testing::capture(d);
  for (int i = 0; i < 3; ++i) expect_face(img, gui::geometry(buttons[i]), second[i]);

  gui::set(tabs, "VALUEPOS", "1");
  img = gui::testing::capture(d);
  expect_face(img, gui::geometry(other), "10 200 200");
  // The place where the second button stood must now show something else, which proves that the
  // first page is hidden and not just overlaid in part.
  EXPECT_NE(gui::testing::to_text(
                at(img, gui::geometry(buttons[1]).x + 5, gui::geometry(buttons[1]).y + 5)),
            second[1]);
  gui::destroy(d);
  // The timer is not in the dialog's tree, so it needs a destroy of its own.
  gui::destroy(t);
}

// Buttons added to a shown window, into a box on a tab page, get widgets of
// their own that the next layout places and paints; a box is never put
// into itself.
TEST_F(GuiWindows, ElementsAppendedToAShownDialogArePainted) {
  auto first = gui::button("");
  gui::set(first, "SIZE", "60x30");
  gui::set(first, "BGCOLOR", "70 249 73");
  auto column = gui::vbox({first});
  auto row = gui::hbox({column});
  auto d = gui::dialog(gui::tabs({row, gui::label("other")}));
  gui::show(d);
  // Capturing here means that the window has been laid out and painted once before anything is
  // appended.
  gui::testing::capture(d);
  std::vector<Handle> added;
  for (const char* c : {"223 33 49", "9 131 232"}) {
    auto b = gui::button("");
    gui::set(b, "SIZE", "60x30");
    gui::set(b, "BGCOLOR", c);
    gui::append(column, b);
    added.push_back(b);
  }
  // A column of its own beside the first.
  auto right = gui::button("");
  gui::set(right, "SIZE", "60x30");
  gui::set(right, "BGCOLOR", "250 250 5");
  gui::append(row, gui::vbox({right}));
  // The row already holds the column, so this append would close a cycle, as would the next one.
  // Both have to leave the tree as it was, or the layout and the checks below could not work.
  gui::append(column, row);
  gui::append(column, column);
  // The new buttons get their places from this layout; their geometry is read only afterwards.
  gui::refresh(d);
  const auto img = gui::testing::capture(d);
  expect_face(img, gui::geometry(first), "70 249 73");
  expect_face(img, gui::geometry(added[0]), "223 33 49");
  expect_face(img, gui::geometry(added[1]), "9 131 232");
  expect_face(img, gui::geometry(right), "250 250 5");
  // The column stacks downwards and the row runs to the right, so the order of the appends shows
  // in the coordinates.
  EXPECT_GT(gui::geometry(added[1]).y, gui::geometry(added[0]).y);
  EXPECT_GT(gui::geometry(right).x, gui::geometry(first).x);
  gui::destroy(d);
}

// Where a button's title sits and whether it has a relief: the grid's row
// buttons are flat with their titles at the left.
TEST_F(GuiWindows, ButtonsTakeTheirAlignmentAndFlatFace) {
  // Black on 240 grey lets text_span tell title from face by a simple limit of 100 on the red
  // value.
  auto make = [](const char* align, const char* flat) {
    auto b = gui::button("WWW");
    gui::set(b, "SIZE", "200x30");
    gui::set(b, "BGCOLOR", "240 240 240");
    gui::set(b, "FGCOLOR", "0 0 0");
    gui::set(b, "ALIGNMENT", align);
    gui::set(b, "FLAT", flat);
    return b;
  };
  auto left = make("ALEFT", "YES");
  // The value may name a second alignment after a colon; the title must still end up at the right.
  auto right = make("ARIGHT:ACENTER", "NO");
  auto centre = make("ACENTER", "YES");
  auto d = gui::dialog(gui::vbox({left, right, centre}));
  gui::show(d);
  auto img = gui::testing::capture(d);
  // The first and last columns of the title's dark pixels.
  auto text_span = [&](Handle b) {
    const Rect r = gui::geometry(b);
    // Columns count from the button's left edge. Both stay -1 if no dark pixel turns up, which the
    // ASSERT_GE lines catch before the spans are compared.
    int first = -1, last = -1;
    // A margin of 3 pixels keeps the rim of a raised button from being taken for text.
    for (int x = r.x + 3; x < r.x + r.w - 3; ++x)
      for (int y = r.y + 3; y < r.y + r.h - 3; ++y)
        if (img.pixel(x, y).r < 100) {
          if (first < 0) first = x - r.x;
          last = x - r.x;
          // One dark pixel settles the column, so the scan goes on with the next one.
          break;
        }
    return std::pair{first, last};
  };
  auto [l0, l1] = text_span(left);
  auto [r0, r1] = text_span(right);
  auto [c0, c1] = text_span(centre);
  ASSERT_GE(l0, 0);
  ASSERT_GE(r0, 0);
  ASSERT_GE(c0, 0);
  const int half = gui::geometry(left).w / 2;
  EXPECT_LT(l1, half) << "a left title lies in the left half";
  EXPECT_GT(r0, half) << "a right title lies in the right half";
  // A centred title starts left of the middle and ends right of it, so it must cross the halfway
  // column.
  EXPECT_LT(c0, half);
  EXPECT_GT(c1, half);
  // A flat face is one colour up to its edge; a raised one has a lighter or
  // darker rim.
  const Rect lr = gui::geometry(left), rr = gui::geometry(right);
  // The samples come from the leftmost column at half height, where a flat button still shows its
  // face and a raised one its rim.
  EXPECT_EQ(gui::testing::to_text(at(img, lr.x, lr.y + lr.h / 2)), "240 240 240");
  EXPECT_NE(gui::testing::to_text(at(img, rr.x, rr.y + rr.h / 2)), "240 240 240");
  gui::destroy(d);
}

TEST_F(GuiWindows, RealClicksOnAButtonAndATabTitle) {
  // The position starts at -1, which no page has, so a callback that never ran cannot pass for a
  // change to page 0.
  int pressed = 0, tab_pos = -1;
  auto b = gui::button("Press me");
  gui::set(b, "SIZE", "80x30");
  gui::set_callback(b, "ACTION", [&](Handle, const Event&) {
    ++pressed;
    return gui::DEFAULT;
  });
  auto tabs = gui::tabs({b, gui::label("the second page")});
  gui::set(tabs, "TABTITLE0", "First");
  gui::set(tabs, "TABTITLE1", "Second");
  gui::set_callback(tabs, "TABCHANGEPOS_CB", [&](Handle, const Event& e) {
    tab_pos = e.pos;
    return gui::DEFAULT;
  });
  auto d = gui::dialog(tabs);
  gui::show(d);
  gui::testing::flush();
  // Makes a function that clicks the centre of a rectangle: 80x30 at (10,20) is clicked at
  // (50,35). The coordinates are captured as copies, so the function does not depend on the
  // rectangle it was made from.
  auto click = [](const Rect& r) {
    std::string x = std::to_string(r.x + r.w / 2), y = std::to_string(r.y + r.h / 2);
    return [x, y] {
      auto c = common::run_argv_capture({"xdotool", "mousemove", x, y, "click", "1"});
      EXPECT_EQ(c.status, 0) << c.err;
    };
  };
  run_while(click(gui::testing::rect(b)));
  EXPECT_EQ(pressed, 1);
  // With an index, rect gives the area of that page's tab title. The width check stops the test
  // before it clicks on an empty area.
  Rect title = gui::testing::rect(tabs, 1);
  ASSERT_GT(title.w, 0);
  run_while(click(title));
  EXPECT_EQ(tab_pos, 1);
  EXPECT_EQ(gui::get(tabs, "VALUEPOS"), "1");
  // The click on the title must not reach the button, so the count stays at 1.
  EXPECT_EQ(pressed, 1);
  gui::destroy(d);
}

TEST_F(GuiWindows, CallbacksThatDestroyTheirOwnDialog) {
  // A button, and a text box whose widget still runs code after its
  // callback returns.
  for (bool typing : {false, true}) {
    Handle h = typing ? gui::text() : gui::button("Close");
    gui::set(h, "SIZE", "80x30");
    auto d = gui::dialog(h);
    int fired = 0;
    // The dialog's handle is captured by copy and the counter by reference; the counter lives
    // until the end of this pass, after the loop has returned.
    gui::set_callback(h, "ACTION", [&fired, d](Handle, const Event&) {
      ++fired;
      gui::destroy(d);
      return gui::DEFAULT;
    });
    gui::show(d);
    gui::testing::flush();
    Rect r = gui::testing::rect(h);
    // main_loop holds this thread, so the input has to come from another one. That thread works on
    // copies and touches no gui function.
    std::thread th([r, typing] {
      std::vector<std::string> argv{
          "xdotool", "mousemove", std::to_string(r.x + r.w / 2), std::to_string(r.y + r.h / 2),
          "click",   "1"};
      // The click alone only gives the text box the focus; its ACTION needs a typed character.
      if (typing) argv.insert(argv.end(), {"type", "x"});
      auto c = common::run_argv_capture(argv);
      EXPECT_EQ(c.status, 0) << c.err;
    });
    // No dialog is left once the callback has destroyed it: the loop ends.
    EXPECT_EQ(gui::main_loop(), 0);
    // A std::thread must be joined before it is destroyed, or the program terminates.
    th.join();
    EXPECT_EQ(fired, 1);
    // An empty kind means that the handle no longer names an element: the child went with its
    // dialog.
    EXPECT_EQ(gui::kind(h), "");
  }
}

TEST_F(GuiWindows, RealTypingInATextBoxAndAnEditBoxList) {
  std::vector<std::string> got;
  auto t = gui::text();
  // Only the width is given here; the part after the x is left empty.
  gui::set(t, "SIZE", "100x");
  gui::set_callback(t, "ACTION", [&](Handle, const Event& e) {
    got.push_back("text " + e.text);
    return gui::DEFAULT;
  });
  gui::set_callback(t, "CARET_CB", [&](Handle, const Event& e) {
    got.push_back("caret " + std::to_string(e.line) + ":" + std::to_string(e.column));
    return gui::DEFAULT;
  });
  auto l = gui::list();
  gui::set(l, "EDITBOX", "YES");
  gui::set(l, "DROPDOWN", "YES");
  gui::set(l, "SIZE", "100x");
  gui::set(l, "1", "first");
  gui::set_callback(l, "VALUECHANGED_CB", [&](Handle h, const Event&) {
    got.push_back("list " + gui::get(h, "VALUE").value_or("?"));
    return gui::DEFAULT;
  });
  gui::set_callback(l, "CARET_CB", [&](Handle, const Event& e) {
    got.push_back("list caret " + std::to_string(e.column));
    return gui::DEFAULT;
  });
  auto d = gui::dialog(gui::vbox({t, l}));
  gui::show(d);
  gui::testing::flush();
  // Clicks 10 pixels from the left edge, which falls in the typing area of both elements, then
  // types with 20 ms between the keys so that each arrives as an edit of its own.
  auto type_at = [](const Rect& r, const std::string& text) {
    return [x = std::to_string(r.x + 10), y = std::to_string(r.y + r.h / 2), text] {
      auto c = common::run_argv_capture(
          {"xdotool", "mousemove", x, y, "click", "1", "type", "--delay", "20", text});
      EXPECT_EQ(c.status, 0) << c.err;
    };
  };
  run_while(type_at(gui::testing::rect(t), "ab"));
  EXPECT_EQ(gui::get(t, "VALUE"), "ab");
  // Each key fires ACTION with the whole new text and then CARET_CB. Lines and columns count from
  // 1, so after "a" the caret stands at 1:2.
  EXPECT_EQ(got, (std::vector<std::string>{"text a", "caret 1:2", "text ab", "caret 1:3"}));
  got.clear();
  run_while(type_at(gui::testing::rect(l), "x"));
  EXPECT_EQ(gui::get(l, "VALUE"), "x");
  // The list's callback reads VALUE itself, so this also shows that the value is already the new
  // one when VALUECHANGED_CB runs.
  EXPECT_EQ(got, (std::vector<std::string>{"list x", "list caret 2"}));
  // A value set by the program shows and fires nothing.
  got.clear();
  gui::set(t, "VALUE", "set");
  gui::testing::flush();
  EXPECT_TRUE(got.empty());
  gui::destroy(d);
}

TEST_F(GuiWindows, DriversWorkOnRealWidgets) {
  auto b = gui::button("");
  gui::set(b, "SIZE", "60x30");
  // The button recolours itself, which makes the press visible in the next capture.
  gui::set_callback(b, "ACTION", [](Handle h, const Event&) {
    gui::set(h, "BGCOLOR", "250 100 0");
    return gui::DEFAULT;
  });
  auto other = gui::button("");
  gui::set(other, "SIZE", "60x30");
  gui::set(other, "BGCOLOR", "0 90 180");
  auto tabs = gui::tabs({b, other});
  int changed = 0;
  gui::set_callback(tabs, "TABCHANGEPOS_CB", [&](Handle, const Event&) {
    ++changed;
    return gui::DEFAULT;
  });
  auto d = gui::dialog(tabs);
  gui::show(d);
  gui::testing::press(b);
  expect_face(gui::testing::capture(d), gui::geometry(b), "250 100 0");
  // Unlike a VALUEPOS written by the program, this acts as the user would and so has to fire
  // TABCHANGEPOS_CB.
  gui::testing::set_tab(tabs, 1);
  EXPECT_EQ(changed, 1);
  expect_face(gui::testing::capture(d), gui::geometry(other), "0 90 180");
  // Once closed, the dialog no longer keeps the loop running, so main_loop returns 0. The handle
  // still has to be destroyed.
  gui::testing::close(d);
  EXPECT_EQ(gui::main_loop(), 0);
  gui::destroy(d);
}

TEST_F(GuiWindows, QuitFromAnotherThreadEndsAPopupAndThenTheLoop) {
  auto main = gui::dialog(gui::label("main"));
  gui::show(main);
  auto modal = gui::dialog(gui::label("modal"));
  // The quit is posted, so it runs on the gui thread and not on this one. It works whether the
  // post comes before or after the popup starts to wait.
  std::thread th([] { gui::post([] { gui::quit(0); }); });
  // The quit ends the popup with -1 and stays in force, so the main loop that follows returns its
  // code 0 without waiting, though the main dialog is still open.
  EXPECT_EQ(gui::popup(modal), -1);
  th.join();
  EXPECT_EQ(gui::main_loop(), 0);
  gui::destroy(modal);
  gui::destroy(main);
}

// ---- the demo program ------------------------------------------------------------------

struct Demo {
  // The running child, or -1 once it has been waited for. Code that waits for the child itself
  // must set this to -1.
  pid_t pid = -1;
  std::string err_file;
  Demo(const std::string& probe_dir, const std::string& err, std::vector<std::string> args = {}) {
    common::SpawnRequest req;
    req.argv = {GUI_DEMO};
    req.argv.insert(req.argv.end(), args.begin(), args.end());
    // The variable names the directory in which the demo puts its probe socket.
    req.env = {{"ZV_GUI_PROBE", probe_dir}};
    req.out = common::Stream::null;
    // Errors go to a file, so a test can read them while the demo is still running.
    req.err = common::Stream::file;
    req.err_file = err;
    req.replace = true;
    err_file = err;
    pid = common::spawn(req).pid;
  }
  // Stops the demo and returns its raw wait status, or -1 if there is none left. The check comes
  // first because kill with pid -1 would signal every process the user may signal. Clearing pid
  // afterwards keeps a second call, such as the destructor's, from hitting a reused number.
  int end() {
    if (pid < 0) return -1;
    ::kill(pid, SIGTERM);
    int status = common::wait_status(pid);
    pid = -1;
    return status;
  }
  // Runs on a failed ASSERT too, so no demo outlives its test.
  ~Demo() { end(); }
};

// The mode is set by a separate chmod because the umask would otherwise take bits away, for
// example the write bit for others in 0777.
std::string make_dir(const std::string& path, mode_t mode) {
  std::filesystem::create_directory(path);
  ::chmod(path.c_str(), mode);
  return path;
}

TEST_F(GuiWindows, TheProbeReachesARunningDemo) {
  std::string probes = make_dir(*xdir / "probes", 0700);
  Demo demo(probes, *xdir / "demo1.err");
  // The pid picks the socket, named pid.sock, so several demos can share one directory.
  gui::testing::Probe probe(probes, demo.pid);
  auto ids = probe.find("button", "b_3_4");
  ASSERT_EQ(ids.size(), 1u);
  auto before = probe.get(ids[0], "BGCOLOR");
  ASSERT_TRUE(before);
  EXPECT_EQ(*before, gui_demo::colour(3, 4, 0));
  EXPECT_EQ(probe.get(ids[0], "NOSUCH"), std::nullopt);
  // The attribute can be right before the window is painted, so the pixels are looked at only
  // after the demo is idle.
  probe.idle();
  Rect r = probe.rect(ids[0]);
  auto shot = screenshot(xdir->str());
  // The probe gives the rectangle in screen coordinates and the shot covers the screen, so no
  // offset is added.
  EXPECT_EQ(gui::testing::to_text(shot.pixel(r.x + r.w / 2, r.y + r.h / 2)), *before);

  auto again = probe.find("button", "Recolour");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(probe.fire(again[0], "ACTION"), gui::DEFAULT);
  auto after = probe.get(ids[0], "BGCOLOR");
  // The last argument counts the recolourings: 0 at the start and 1 after this press.
  EXPECT_EQ(after, gui_demo::colour(3, 4, 1));
  probe.idle();
  shot = screenshot(xdir->str());
  EXPECT_EQ(gui::testing::to_text(shot.pixel(r.x + r.w / 2, r.y + r.h / 2)), *after);

  // A text box through the probe: one edit, and the demo's echo of it.
  auto input = probe.find("text", "input");
  ASSERT_EQ(input.size(), 1u);
  // The field carries the text as it is after the edit, and it becomes the box's VALUE as well as
  // the callback's text.
  probe.fire(input[0], "ACTION", {{"text", zv::Value("ab")}});
  EXPECT_EQ(probe.get(input[0], "VALUE"), "ab");
  EXPECT_EQ(probe.get(probe.find("label", "echo").at(0), "TITLE"), "Typed: ab");
  // A refused request comes back as an exception and leaves the connection usable; the same probe
  // is asked again below.
  EXPECT_THROW(probe.fire(input[0], "NO_SUCH_CB"), std::runtime_error);
  EXPECT_THROW(probe.request(zv::Value::list({zv::Value::symbol("nonsense")})), std::runtime_error);

  // A second demo in the same directory answers on its own pid's socket.
  Demo second(probes, *xdir / "demo2.err");
  gui::testing::Probe probe2(probes, second.pid);
  EXPECT_EQ(probe2.get(probe2.find("button", "b_3_4").at(0), "BGCOLOR"), gui_demo::colour(3, 4, 0));
  // The first demo keeps its recoloured state, so the two answers cannot come from the same
  // process.
  EXPECT_EQ(probe.get(ids[0], "BGCOLOR"), gui_demo::colour(3, 4, 1));
  EXPECT_TRUE(std::filesystem::exists(probes + "/" + std::to_string(demo.pid) + ".sock"));
  EXPECT_TRUE(std::filesystem::exists(probes + "/" + std::to_string(second.pid) + ".sock"));

  // The Quit item ends it with status 0.
  auto quit = probe.find("item", "Quit");
  ASSERT_EQ(quit.size(), 1u);
  try {
    probe.fire(quit[0], "ACTION");
  } catch (const std::runtime_error&) {
    // The reply may be lost as the program ends.
  }
  EXPECT_EQ(common::wait_status(demo.pid), 0);
  // The wait above has reaped the child, so the destructor must not signal or wait for it again.
  demo.pid = -1;
}

TEST_F(GuiWindows, AProbeDirectoryOthersMayWriteIsRefused) {
  std::string open_dir = make_dir(*xdir / "open", 0777);
  Demo demo(open_dir, *xdir / "open.err");
  // The warning comes at start-up, before the window shows.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string err;
  // Polls until a whole line has arrived, since a read in the middle of a write could return only
  // part of the warning.
  while (std::chrono::steady_clock::now() < end) {
    err = zvtest::read_file(*xdir / "open.err");
    if (err.find('\n') != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(err.find("WARNING: test probe not started: " + open_dir + " is writable by others"),
            std::string::npos)
      << err;
  // The demo keeps running after the warning but must not have made its socket.
  EXPECT_FALSE(std::filesystem::exists(open_dir + "/" + std::to_string(demo.pid) + ".sock"));
}

TEST_F(GuiWindows, TheDemoWritesItsShotAndGeometry) {
  std::string shot = *xdir / "demo.ppm";
  auto c = common::run_argv_capture({GUI_DEMO, "--shot", shot, "--geometry"});
  ASSERT_EQ(c.status, 0) << c.err;
  std::map<std::string, Rect> geo;
  // Each line of output is a name and four numbers: "b_3_4 10 20 60 30" is a 60x30 button at
  // (10,20).
  for (const auto& line : c.lines) {
    std::istringstream in(line);
    std::string name;
    Rect r;
    in >> name >> r.x >> r.y >> r.w >> r.h;
    geo[name] = r;
  }
  // Looked up with count because geo[...] would quietly insert an empty rectangle for a name that
  // was not printed.
  ASSERT_EQ(geo.count("b_40_50"), 1u);
  auto img = gui::testing::read_ppm(shot);
  for (auto [l, col] : {std::pair{3, 4}, std::pair{40, 50}, std::pair{1, 1}}) {
    // These rectangles index the shot directly, so both outputs must use the same origin.
    Rect r = geo[gui_demo::name(l, col)];
    EXPECT_EQ(gui::testing::to_text(img.pixel(r.x + r.w / 2, r.y + r.h / 2)),
              gui_demo::colour(l, col, 0));
  }
  auto rc = common::run_argv_capture({GUI_DEMO, "--recolour", "5"});
  EXPECT_EQ(rc.status, 0) << rc.err;
}

TEST(GuiDemo, WithoutADisplayItSaysSoAndExits1) {
  common::SpawnRequest req;
  req.argv = {GUI_DEMO};
  // An empty optional removes the variable from the child's environment, which is why the message
  // says "unset".
  req.env = {{"DISPLAY", std::nullopt}};
  auto c = common::run_capture(req);
  // This is the raw wait status, which holds the exit code in its high byte: exit code 1 reads as
  // 1 * 256.
  EXPECT_EQ(c.status, 256);
  EXPECT_NE(c.err.find("ERROR: cannot open display (unset)"), std::string::npos) << c.err;
}

}  // namespace
