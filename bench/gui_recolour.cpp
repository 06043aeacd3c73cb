// Recolours a grid of 2,000 buttons (all of them, then 100 of them):
// through the GUI layer on the recording backend, through the layer on FLTK
// until drawn (flush and X sync), and with bare FLTK widgets in the same
// run, with the ratio layer / bare; then 2,000 matrix cells recoloured and a
// canvas of 2,000 boxes repainted, each beside bare FLTK.
//
//   bench_gui_recolour [rounds]
//
// Uses DISPLAY when set, else an X server of its own; without either the
// FLTK figures are skipped.
#include "bench/gui_recolour.hpp"

#include <FL/Fl.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/x.H>
#include <fmt/core.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gui/gui.hpp"
#include "gui/testing.hpp"
#include "platform/env.hpp"
#include "platform/fatal.hpp"

namespace {

constexpr int lines = 40, columns = 50, count = lines * columns, some = 100;

using recolour::Clock;
using recolour::drawn;
using recolour::median;
using recolour::ms_since;

// The colour of button i in round r, different from round r - 1.
void colour_of(int i, int r, int& red, int& green, int& blue) {
  red = (i * 7 + r * 50) % 256;
  green = (i * 13 + r * 90) % 256;
  blue = (i + r * 30) % 256;
}

std::string colour_text(int i, int r) {
  int red, green, blue;
  colour_of(i, r, red, green, blue);
  return fmt::format("{} {} {}", red, green, blue);
}

// The buttons recoloured in a round of n: all, or n spread over the grid.
int index_of(int k, int n) { return n == count ? k : (k * (count / n)) % count; }

std::vector<gui::Handle> layer_grid(gui::Handle& dialog) {
  std::vector<gui::Handle> buttons;
  std::vector<gui::Handle> rows;
  for (int l = 0; l < lines; ++l) {
    std::vector<gui::Handle> row;
    for (int c = 0; c < columns; ++c) {
      auto b = gui::button();
      gui::set(b, "SIZE", "4x8");
      buttons.push_back(b);
      row.push_back(b);
    }
    rows.push_back(gui::hbox(row));
  }
  dialog = gui::dialog(gui::vbox(rows));
  return buttons;
}

void layer_recolour(const std::vector<gui::Handle>& buttons, int n, int round,
                    const std::vector<std::vector<std::string>>& texts) {
  for (int k = 0; k < n; ++k) {
    int i = index_of(k, n);
    gui::set(buttons[i], "BGCOLOR", texts[round % texts.size()][i]);
  }
}

}  // namespace

int main(int argc, char** argv) {
  return zv::run_main([&]() -> int {
    int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 30;
    // The colour texts are made beforehand: the figures are the layer's.
    std::vector<std::vector<std::string>> texts(4, std::vector<std::string>(count));
    for (int r = 0; r < 4; ++r)
      for (int i = 0; i < count; ++i) texts[r][i] = colour_text(i, r);

    {
      gui::testing::Recorder rec;
      gui::Handle dialog;
      auto buttons = layer_grid(dialog);
      gui::show(dialog);
      for (int n : {count, some}) {
        auto t = Clock::now();
        for (int r = 0; r < rounds; ++r) {
          layer_recolour(buttons, n, r + 1, texts);
          gui::testing::clear_writes();
        }
        fmt::print("recording backend, {:4} buttons: {:9.1f} us per recolour\n", n,
                   ms_since(t) * 1000.0 / rounds);
      }
    }

    // An X server: DISPLAY, else one of our own.
    std::optional<std::filesystem::path> tmp;
    std::unique_ptr<gui::testing::XServer> server;
    std::string why;
    if (!zv::env::get("DISPLAY").value_or("").empty()) {
      Display* d = XOpenDisplay(zv::env::get("DISPLAY")->c_str());
      if (d)
        XCloseDisplay(d);
      else
        why = "cannot open display " + *zv::env::get("DISPLAY");
    } else {
      std::string tmpl = (std::filesystem::temp_directory_path() / "gui-bench-XXXXXX").string();
      if (::mkdtemp(tmpl.data())) {
        tmp = tmpl;
        server = std::make_unique<gui::testing::XServer>(tmpl);
        if (!server->ok()) why = "cannot start Xvfb: " + server->error();
      } else {
        why = "no temporary directory";
      }
    }
    auto cleanup = [&] {
      server.reset();
      if (tmp) std::filesystem::remove_all(*tmp);
    };
    if (!why.empty()) {
      fmt::print("SKIPPED: FLTK figures need an X server: {}\n", why);
      cleanup();
      return 0;
    }

    gui::open();
    gui::Handle dialog;
    auto buttons = layer_grid(dialog);
    gui::show(dialog);
    gui::testing::flush();

    // The same grid of bare widgets at the same places, in a window beside
    // the layer's, so that both are drawn in full; the rounds alternate
    // between the two so that both see the same machine.
    Fl_Group::current(nullptr);
    gui::Rect whole = gui::geometry(dialog);
    auto* win = new Fl_Double_Window(whole.w + 40, 20, whole.w, whole.h);
    std::vector<Fl_Button*> bare;
    for (auto b : buttons) {
      gui::Rect r = gui::geometry(b);
      bare.push_back(new Fl_Button(r.x, r.y, r.w, r.h));
    }
    win->end();
    win->show();
    for (int i = 0; i < 3; ++i) {
      drawn();
      Fl::check();
    }
    std::vector<double> layer_ms[2], bare_ms[2];
    for (int which = 0; which < 2; ++which) {
      int n = which == 0 ? count : some;
      for (int r = 0; r < rounds; ++r) {
        auto t = Clock::now();
        layer_recolour(buttons, n, r + 1, texts);
        drawn();
        layer_ms[which].push_back(ms_since(t));

        t = Clock::now();
        for (int k = 0; k < n; ++k) {
          int i = index_of(k, n), red, green, blue;
          colour_of(i, (r + 1) % 4, red, green, blue);
          bare[i]->color(fl_rgb_color(static_cast<uchar>(red), static_cast<uchar>(green),
                                      static_cast<uchar>(blue)));
          bare[i]->redraw();
        }
        drawn();
        bare_ms[which].push_back(ms_since(t));
      }
    }
    win->hide();
    gui::hide(dialog);
    drawn();
    for (int which = 0; which < 2; ++which) {
      int n = which == 0 ? count : some;
      double layer = median(layer_ms[which]), b = median(bare_ms[which]);
      fmt::print("FLTK through the layer, {:4} buttons: {:7.2f} ms until drawn\n", n, layer);
      fmt::print("bare FLTK,              {:4} buttons: {:7.2f} ms until drawn\n", n, b);
      fmt::print("ratio layer / bare,     {:4} buttons: {:7.2f}{}\n", n, layer / b,
                 which == 0 ? "  (goal: within 1.5)" : "");
    }
    element_figures(rounds);
    cleanup();
    return 0;
  });
}
