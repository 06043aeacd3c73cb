// The matrix, the tree and the canvas in real windows on an X server of the
// program's own: colours and rows read back from the window, real clicks
// through xdotool, and the probe of a running gui_demo.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "common/process.hpp"
#include "common/spawn.hpp"
#include "gui/draw.hpp"
#include "gui/gui.hpp"
#include "gui/programs/demo_elements.hpp"
#include "gui/testing.hpp"
#include "testing/gui_process.hpp"
#include "testing/support.hpp"

namespace {

using gui::Event;
using gui::Handle;
using gui::Rect;
using gui::testing::Pixel;

class ElementWindows : public guitest::XvfbSuite<ElementWindows> {
 protected:
  // A pixel of the dialog's capture at a point of the screen.
  static Pixel at(const gui::testing::Image& shot, Handle dialog, int x, int y) {
    const Rect win = gui::testing::rect(dialog);
    return shot.pixel(x - win.x, y - win.y);
  }

  // Clicks with xdotool at (x, y) while the loop runs; the loop ends once
  // the events are taken in and done() holds, or after 10 s.
  static void click_until(int x, int y, const std::function<bool()>& done) {
    std::atomic<bool> finished{false};
    std::thread th([&] {
      auto c = common::run_argv_capture(
          {"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"});
      EXPECT_EQ(c.status, 0) << c.err;
      for (int i = 0; i < 1000 && !finished; ++i) {
        gui::post([&] {
          gui::testing::flush();  // takes in the events the click caused
          if (done()) {
            finished = true;
            gui::quit(0);
          }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (!finished) gui::post([] { gui::quit(1); });
    });
    EXPECT_EQ(gui::main_loop(), 0);
    finished = true;
    th.join();
  }
};

TEST_F(ElementWindows, MatrixCellsShowTheirColoursAndTakeRealClicks) {
  Handle m = gui::matrix();
  gui::set(m, "NUMLIN", "3");
  gui::set(m, "NUMCOL", "3");
  gui::set(m, "0:1", "Name");
  gui::set(m, "1:1", "x");
  gui::set(m, "BGCOLOR1:1", "255 172 13");
  gui::set(m, "BGCOLOR2:3", "9 131 232");
  Handle d = gui::dialog(m);
  gui::show(d);
  auto shot = gui::testing::capture(d);
  auto inside = [&](int line, int column) {
    // Two corners away from the grid lines, and the middle.
    Rect r = gui::testing::cell_rect(m, line, column);
    EXPECT_GT(r.w, 8);
    std::vector<Pixel> out;
    for (auto [dx, dy] : {std::pair{2, 2}, std::pair{r.w - 3, r.h - 3}, std::pair{2, r.h / 2}})
      out.push_back(at(shot, d, r.x + dx, r.y + dy));
    return out;
  };
  using Pixels = std::vector<Pixel>;
  const Pixel orange{255, 172, 13}, blue{9, 131, 232}, white{255, 255, 255};
  EXPECT_EQ(inside(1, 1), (Pixels{orange, orange, orange}));
  EXPECT_EQ(inside(2, 3), (Pixels{blue, blue, blue}));
  EXPECT_EQ(inside(2, 2), (Pixels{white, white, white}));

  // Recoloured and redrawn: the next paint shows the new colour.
  gui::set(m, "BGCOLOR1:1", "70 249 73");
  gui::set(m, "REDRAW", "ALL");
  shot = gui::testing::capture(d);
  EXPECT_EQ(inside(1, 1)[0], (Pixel{70, 249, 73}));

  std::vector<std::pair<int, int>> clicks;
  gui::set_callback(m, "CLICK_CB", [&](Handle, const Event& e) {
    clicks.emplace_back(e.line, e.column);
    EXPECT_EQ(e.status, "B1");
    return gui::DEFAULT;
  });
  for (auto [line, column] : {std::pair{2, 3}, std::pair{0, 2}}) {
    Rect r = gui::testing::cell_rect(m, line, column);
    const std::size_t before = clicks.size();
    click_until(r.x + r.w / 2, r.y + r.h / 2, [&] { return clicks.size() > before; });
  }
  EXPECT_EQ(clicks, (std::vector<std::pair<int, int>>{{2, 3}, {0, 2}}));
  gui::destroy(d);
}

TEST_F(ElementWindows, CanvasDrawsUpwardsAndReportsClicksDownwards) {
  namespace draw = gui::draw;
  Handle c = gui::canvas();
  gui::set(c, "EXPAND", "YES");
  gui::set(c, "BGCOLOR", "255 255 255");
  Handle d = gui::dialog(c);
  gui::show(d);
  // A canvas 600 pixels high.
  gui::testing::resize(d, 400, 600 + gui::geometry(d).h - gui::geometry(c).h);
  ASSERT_EQ(draw::size(c).h, 600);
  ASSERT_EQ(gui::geometry(c).h, 600);

  int actions = 0;
  gui::set_callback(c, "ACTION", [&](Handle h, const Event&) {
    ++actions;
    draw::clear(h);
    draw::foreground(h, "39 82 206");
    draw::box(h, 10, 100, 20, 45);
    return gui::DEFAULT;
  });
  gui::set(c, "REDRAW", "ALL");
  EXPECT_GE(actions, 1);
  auto shot = gui::testing::capture(d);
  const Rect r = gui::testing::rect(c);
  auto row = [&](int y) { return at(shot, d, r.x + 50, r.y + y); };
  const Pixel blue{39, 82, 206}, white{255, 255, 255};
  // Canvas y 20 to 45 is window rows 555 to 579 from the canvas's top.
  EXPECT_EQ(row(555), blue);
  EXPECT_EQ(row(567), blue);
  EXPECT_EQ(row(579), blue);
  EXPECT_EQ(row(554), white);
  EXPECT_EQ(row(580), white);

  // Drawing outside ACTION shows at the next paint without asking ACTION.
  const int before = actions;
  draw::foreground(c, "223 33 49");
  draw::box(c, 200, 220, 500, 520);
  shot = gui::testing::capture(d);
  EXPECT_EQ(at(shot, d, r.x + 210, r.y + 600 - 510), (Pixel{223, 33, 49}));
  EXPECT_EQ(row(567), blue);
  EXPECT_EQ(actions, before);

  std::vector<std::string> buttons;
  gui::set_callback(c, "BUTTON_CB", [&](Handle, const Event& e) {
    buttons.push_back(std::to_string(e.button) + " " + std::to_string(e.pressed) + " " +
                      std::to_string(e.x) + "," + std::to_string(e.y) + " " + e.status);
    return gui::DEFAULT;
  });
  click_until(r.x + 50, r.y + 100, [&] { return buttons.size() >= 2; });
  ASSERT_EQ(buttons.size(), 2u);
  EXPECT_EQ(buttons[0], "1 1 50,100 B1");
  EXPECT_EQ(buttons[1].substr(0, 11), "1 0 50,100 ");

  // The wheel turned away from the user (X button 4) is a positive delta.
  std::vector<double> deltas;
  gui::set_callback(c, "WHEEL_CB", [&](Handle, const Event& e) {
    deltas.push_back(e.delta);
    EXPECT_EQ(e.y, 100);
    return gui::DEFAULT;
  });
  std::thread th([&] {
    auto w = common::run_argv_capture({"xdotool", "click", "4", "click", "5"});
    EXPECT_EQ(w.status, 0) << w.err;
    gui::post([] {
      gui::testing::flush();
      gui::quit(0);
    });
  });
  EXPECT_EQ(gui::main_loop(), 0);
  th.join();
  EXPECT_EQ(deltas, (std::vector<double>{1, -1}));
  gui::destroy(d);
}

TEST_F(ElementWindows, CanvasScrollBarsMoveThePositionsAndAskForARepaint) {
  namespace draw = gui::draw;
  Handle c = gui::canvas();
  gui::set(c, "SIZE", "200x100");
  gui::set(c, "SCROLLBAR", "YES");
  gui::set(c, "POSX", "0.5");
  gui::set(c, "POSY", "0.5");
  Handle d = gui::dialog(c);
  gui::show(d);
  gui::testing::capture(d);
  const Rect r = gui::testing::rect(c);
  // The drawing area leaves room for the bars.
  EXPECT_LT(draw::size(c).w, r.w);
  EXPECT_LT(draw::size(c).h, r.h);
  std::vector<std::pair<double, double>> actions;
  gui::set_callback(c, "ACTION", [&](Handle, const Event& e) {
    actions.emplace_back(e.posx, e.posy);
    return gui::DEFAULT;
  });
  // The vertical bar's lower arrow, at the right above the horizontal bar.
  click_until(r.x + r.w - 8, r.y + draw::size(c).h - 8, [&] { return !actions.empty(); });
  ASSERT_FALSE(actions.empty());
  EXPECT_DOUBLE_EQ(actions.back().first, 0.5);
  EXPECT_GT(actions.back().second, 0.5);
  EXPECT_NE(gui::get(c, "POSY"), "0.5");
  gui::destroy(d);
}

TEST_F(ElementWindows, TreeRowsAreItsNodesInNumberOrder) {
  Handle t = gui::tree();
  gui::set(t, "NAME", "Runs");
  gui::set(t, "SIZE", "100x100");
  gui::set(t, "ADDBRANCH0", "t1");
  gui::set(t, "ADDLEAF1", "r1");
  gui::set(t, "ADDBRANCH0", "t0");  // before t1: the numbers move up
  Handle d = gui::dialog(t);
  gui::show(d);
  gui::testing::capture(d);
  std::vector<int> selected;
  gui::set_callback(t, "SELECTION_CB", [&](Handle, const Event& e) {
    EXPECT_EQ(e.state, 1);
    selected.push_back(e.id);
    return gui::DEFAULT;
  });
  // Real clicks down the rows' right-hand side, away from the open/close
  // marks, select Runs, t0, t1 and r1 in that order.
  const Rect r = gui::testing::rect(t);
  for (int y = r.y + 4; y < r.y + r.h / 2 && (selected.empty() || selected.back() < 3); y += 5) {
    click_until(r.x + r.w - 30, y, [] { return true; });
  }
  std::vector<int> order;
  for (int id : selected)
    if (order.empty() || order.back() != id) order.push_back(id);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(gui::get(t, "VALUE"), "3");

  // The widget follows removals: t0 goes, r1 becomes node 2.
  gui::set(t, "DELNODE1", "SELECTED");
  EXPECT_EQ(gui::get(t, "TITLE1"), "t1");
  EXPECT_EQ(gui::get(t, "VALUE"), "2");
  gui::testing::capture(d);
  selected.clear();
  gui::testing::select_node(t, 1);
  EXPECT_EQ(selected, (std::vector<int>{1}));
  gui::destroy(d);
}

// ---- the demo program through the probe ----------------------------------------------

struct Demo {
  pid_t pid = -1;
  Demo(const std::string& probe_dir, const std::string& err) {
    common::SpawnRequest req;
    req.argv = {GUI_DEMO, "--tab", "2"};
    req.env = {{"ZV_GUI_PROBE", probe_dir}};
    req.out = common::Stream::null;
    req.err = common::Stream::file;
    req.err_file = err;
    req.replace = true;
    pid = common::spawn(req).pid;
  }
  ~Demo() {
    if (pid < 0) return;
    ::kill(pid, SIGTERM);
    common::wait_status(pid);
  }
};

TEST_F(ElementWindows, TheProbeFiresTheDemosMatrixTreeAndCanvas) {
  std::string probes = *xdir / "probes";
  std::filesystem::create_directory(probes);
  ::chmod(probes.c_str(), 0700);
  Demo demo(probes, *xdir / "demo.err");
  gui::testing::Probe probe(probes, demo.pid);
  auto matrix = probe.find("matrix", "matrix");
  ASSERT_EQ(matrix.size(), 1u);
  auto clicked = probe.find("label", "clicked").at(0);
  EXPECT_EQ(probe.fire(matrix[0], "CLICK_CB", {{"line", zv::Value(2)}, {"column", zv::Value(3)}}),
            gui::DEFAULT);
  EXPECT_EQ(probe.get(clicked, "TITLE"), "Clicked: 2:3");

  // A cell's rectangle through the probe shows its colour on the screen.
  probe.idle();
  Rect cell = probe.rect(matrix[0], 2, 3);
  ASSERT_GT(cell.w, 0);
  std::string file = *xdir / "shot.ppm";
  auto c = common::run_argv_capture({"import", "-window", "root", "-depth", "8", file});
  ASSERT_EQ(c.status, 0) << c.err;
  auto shot = gui::testing::read_ppm(file);
  EXPECT_EQ(gui::testing::to_text(shot.pixel(cell.x + cell.w / 2, cell.y + cell.h / 2)),
            probe.get(matrix[0], "BGCOLOR2:3").value_or("none"));

  auto tree = probe.find("tree", "Runs").at(0);
  probe.fire(tree, "SELECTION_CB", {{"id", zv::Value(2)}});
  EXPECT_EQ(probe.get(probe.find("label", "selected").at(0), "TITLE"), "Selected: 2 r1");

  auto canvas = probe.find("canvas", "canvas").at(0);
  probe.fire(canvas, "BUTTON_CB",
             {{"button", zv::Value(1)},
              {"pressed", zv::Value(1)},
              {"x", zv::Value(7)},
              {"y", zv::Value(9)}});
  EXPECT_EQ(probe.get(probe.find("label", "pressed").at(0), "TITLE"), "Button: 1 1 at 7,9");
}

TEST_F(ElementWindows, TheDemosShotShowsTheMatrixCellsItsGeometryLists) {
  std::string shot = *xdir / "matrix.ppm";
  auto c = common::run_argv_capture({GUI_DEMO, "--tab", "2", "--shot", shot, "--geometry"});
  ASSERT_EQ(c.status, 0) << c.err;
  auto img = gui::testing::read_ppm(shot);
  int cells = 0;
  for (const std::string& line : c.lines) {
    int l = 0, col = 0;
    Rect r;
    if (std::sscanf(line.c_str(), "matrix:%d:%d %d %d %d %d", &l, &col, &r.x, &r.y, &r.w, &r.h) !=
        6)
      continue;
    ++cells;
    if (l == 0 || col == 0) continue;
    EXPECT_EQ(gui::testing::to_text(img.pixel(r.x + 3, r.y + r.h / 2)),
              gui_demo::cell_colour(l, col))
        << line;
  }
  EXPECT_EQ(cells, (gui_demo::matrix_lines + 1) * (gui_demo::matrix_columns + 1));
}

}  // namespace
