// The matrix and canvas figures of bench_gui_recolour, each beside a bare
// FLTK loop in the same run:
// - 2,000 matrix cells recoloured (BGCOLORL:C, then REDRAW "ALL") until
//   drawn, against an Fl_Table subclass whose draw_cell reads 2,000 colours
//   from an array;
// - a canvas of 2,000 boxes with a text each repainted (its ACTION draws
//   them again), against the same fl_rectf and fl_draw calls made directly.
#include <FL/Fl.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Table.H>
#include <FL/Fl_Widget.H>
#include <FL/fl_draw.H>
#include <FL/x.H>
#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "bench/gui_recolour.hpp"
#include "gui/draw.hpp"
#include "gui/gui.hpp"
#include "gui/testing.hpp"

namespace {

constexpr int lines = 40, columns = 50, count = lines * columns;
constexpr int box_w = 12, box_h = 10;

using recolour::Clock;
using recolour::drawn;
using recolour::median;
using recolour::ms_since;

unsigned rgb_of(int i, int r) {
  return static_cast<unsigned>((i * 7 + r * 50) % 256) << 16 |
         static_cast<unsigned>((i * 13 + r * 90) % 256) << 8 |
         static_cast<unsigned>((i + r * 30) % 256);
}

std::string text_of(unsigned rgb) {
  return fmt::format("{} {} {}", rgb >> 16, (rgb >> 8) & 0xFF, rgb & 0xFF);
}

Fl_Color fl_of(unsigned rgb) { return fl_rgb_color(rgb >> 16, (rgb >> 8) & 0xFF, rgb & 0xFF); }

void print(const char* what, double layer, double bare) {
  fmt::print("FLTK through the layer, {}: {:7.2f} ms until drawn\n", what, layer);
  fmt::print("bare FLTK,              {}: {:7.2f} ms until drawn\n", what, bare);
  fmt::print("ratio layer / bare,     {}: {:7.2f}  (goal: within 1.5)\n", what, layer / bare);
}

// Shows the bare window beside the layer's and lets both settle; then times
// `rounds` rounds of the layer's step and of the bare step, each until
// drawn, closes both windows and prints the medians as `what`.
template <class Layer, class Bare>
void race(const char* what, int rounds, Fl_Window* win, gui::Handle dialog, Layer layer_step,
          Bare bare_step) {
  win->end();
  win->show();
  for (int i = 0; i < 3; ++i) {
    drawn();
    Fl::check();
  }

  std::vector<double> layer_ms, bare_ms;
  for (int r = 1; r <= rounds; ++r) {
    auto t = Clock::now();
    layer_step(r);
    drawn();
    layer_ms.push_back(ms_since(t));

    t = Clock::now();
    bare_step(r);
    drawn();
    bare_ms.push_back(ms_since(t));
  }
  win->hide();
  delete win;
  gui::destroy(dialog);
  drawn();
  print(what, median(layer_ms), median(bare_ms));
}

// What the layer's table draws per cell: a flat colour and its grid lines.
class BareTable : public Fl_Table {
 public:
  BareTable(int x, int y, int w, int h) : Fl_Table(x, y, w, h) { end(); }
  std::vector<unsigned> colours = std::vector<unsigned>(count, 0xFFFFFF);

 protected:
  void draw_cell(TableContext ctx, int R, int C, int X, int Y, int W, int H) override {
    unsigned rgb = 0xC0C0C0;
    if (ctx == CONTEXT_CELL)
      rgb = colours[R * columns + C];
    else if (ctx != CONTEXT_ROW_HEADER && ctx != CONTEXT_COL_HEADER)
      return;
    fl_color(fl_of(rgb));
    fl_rectf(X, Y, W, H);
    fl_color(FL_DARK3);
    fl_xyline(X, Y + H - 1, X + W - 1);
    fl_yxline(X + W - 1, Y, Y + H - 1);
  }
};

void matrix_figure(int rounds) {
  gui::Handle m = gui::matrix();
  gui::set(m, "FONT", "Helvetica, -8");
  gui::set(m, "NUMLIN", std::to_string(lines));
  gui::set(m, "NUMCOL", std::to_string(columns));
  gui::set(m, "NUMLIN_VISIBLE", std::to_string(lines));
  gui::set(m, "NUMCOL_VISIBLE", std::to_string(columns));
  gui::set(m, "WIDTHDEF", "8");
  gui::Handle dialog = gui::dialog(m);
  gui::show(dialog);
  gui::testing::flush();

  // The names and colour texts beforehand: the figure is the layer's.
  std::vector<std::string> names;
  for (int l = 1; l <= lines; ++l)
    for (int c = 1; c <= columns; ++c) names.push_back(fmt::format("BGCOLOR{}:{}", l, c));
  std::vector<std::vector<std::string>> texts(4, std::vector<std::string>(count));
  for (int r = 0; r < 4; ++r)
    for (int i = 0; i < count; ++i) texts[r][i] = text_of(rgb_of(i, r));

  // The bare table at the same size, with the same cells, beside it.
  const gui::Rect whole = gui::geometry(dialog), at = gui::geometry(m);
  const gui::Rect cell = gui::testing::cell_rect(m, 1, 1), title = gui::testing::cell_rect(m, 0, 0);
  Fl_Group::current(nullptr);
  auto* win = new Fl_Double_Window(whole.w + 40, 20, whole.w, whole.h);
  auto* bare = new BareTable(at.x, at.y, at.w, at.h);
  bare->rows(lines);
  bare->cols(columns);
  bare->col_header(1);
  bare->row_header(1);
  bare->row_header_width(title.w);
  bare->col_header_height(title.h);
  bare->row_height_all(cell.h);
  bare->col_width_all(cell.w);
  race(
      "2000 matrix cells", rounds, win, dialog,
      [&](int r) {
        const auto& round = texts[r % 4];
        for (int i = 0; i < count; ++i) gui::set(m, names[i], round[i]);
        gui::set(m, "REDRAW", "ALL");
      },
      [&](int r) {
        for (int i = 0; i < count; ++i) bare->colours[i] = rgb_of(i, r % 4);
        bare->redraw();
      });
}

struct Boxes {
  std::vector<unsigned> colours;
  std::vector<std::string> colour_texts, names;
  int round = 0;
  double x(int i) const { return (i % columns) * box_w; }
  double y(int i) const { return (i / columns) * box_h; }
};

// The same calls as the layer's replay of the canvas's display list.
class BareCanvas : public Fl_Widget {
 public:
  BareCanvas(int x, int y, int w, int h, const Boxes& b) : Fl_Widget(x, y, w, h), boxes_(b) {}

 protected:
  void draw() override {
    fl_push_clip(x(), y(), w(), h());
    fl_color(FL_WHITE);
    fl_rectf(x(), y(), w(), h());
    fl_font(FL_HELVETICA, 8);
    for (int i = 0; i < count; ++i) {
      const int bx = x() + static_cast<int>(boxes_.x(i));
      const int by = y() + h() - static_cast<int>(boxes_.y(i));
      fl_color(fl_of(boxes_.colours[(i + boxes_.round) % count]));
      fl_rectf(bx, by - box_h + 1, box_w - 1, box_h - 1);
      fl_color(FL_BLACK);
      fl_draw(boxes_.names[i].c_str(), bx + 1, by - 1);
    }
    fl_pop_clip();
  }

 private:
  const Boxes& boxes_;
};

void canvas_figure(int rounds) {
  Boxes boxes;
  for (int i = 0; i < count; ++i) {
    boxes.colours.push_back(rgb_of(i, 1));
    boxes.colour_texts.push_back(text_of(boxes.colours.back()));
    boxes.names.push_back(std::to_string(i % 100));
  }
  gui::Handle c = gui::canvas();
  gui::set(c, "BGCOLOR", "255 255 255");
  gui::set(c, "EXPAND", "YES");
  gui::Handle dialog = gui::dialog(c);
  gui::set_callback(c, "ACTION", [&boxes](gui::Handle h, const gui::Event&) {
    namespace draw = gui::draw;
    draw::clear(h);
    draw::font(h, "Helvetica, -8");
    for (int i = 0; i < count; ++i) {
      const double x = boxes.x(i), y = boxes.y(i);
      draw::foreground(h, boxes.colour_texts[(i + boxes.round) % count]);
      draw::box(h, x, x + box_w - 1, y + 1, y + box_h);
      draw::foreground(h, "0 0 0");
      draw::text(h, x + 1, y + 1, boxes.names[i]);
    }
    return gui::DEFAULT;
  });
  gui::show(dialog);
  const int width = columns * box_w, height = lines * box_h;
  gui::testing::resize(dialog, width, height);
  gui::testing::flush();

  Fl_Group::current(nullptr);
  auto* win = new Fl_Double_Window(width + 40, 20, width, height);
  auto* bare = new BareCanvas(0, 0, width, height, boxes);
  race(
      "canvas, 2000 boxes", rounds, win, dialog,
      [&](int r) {
        boxes.round = r;
        gui::set(c, "REDRAW", "ALL");
      },
      [&](int) { bare->redraw(); });
}

}  // namespace

// Runs on FLTK, once gui::open() has chosen it and the display is open.
void element_figures(int rounds) {
  matrix_figure(rounds);
  canvas_figure(rounds);
}
