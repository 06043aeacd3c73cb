// A window with one of every element of the GUI layer: a menu bar, tabs with
// a 50 x 40 grid of coloured buttons, labels, text boxes, a list, toggles in
// a radio, a valuator and a split, a matrix, a tree and a canvas, and a timer.
//
//   gui_demo [--shot FILE] [--geometry] [--tab N] [--recolour N]
//
// --shot writes the window as a PPM once it is first painted and exits 0;
// --geometry prints "NAME x y w h" for every named element after layout,
// and "NAME:L:C x y w h" for every cell of the matrix;
// --tab shows tab N first; --recolour has the timer recolour the grid N
// times, then exits 0.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/debug.hpp"
#include "gui/gui.hpp"
#include "gui/programs/demo_colours.hpp"
#include "gui/programs/demo_elements.hpp"
#include "gui/testing.hpp"
#include "platform/fatal.hpp"

namespace {

// recolour is -1 when the option is absent, because 0 is a count of its own: it quits at the first
// tick. The tab needs no such mark, as 0 is also its default.
struct Options {
  std::string shot;
  bool geometry = false;
  int tab = 0;
  int recolour = -1;
};

int usage(const std::string& why) {
  std::fprintf(stderr,
               "ERROR: %s\nusage: gui_demo [--shot FILE] [--geometry] [--tab N] [--recolour N]\n",
               why.c_str());
  return 2;
}

// Takes a whole text from 0 to 1000000: "12" passes, while "12x" leaves an unread x, "" has no
// first character and "-1" is below 0. A number too big for long comes back from strtol() as the
// largest long and fails the bound. On false, out keeps its value.
bool whole(const char* s, int& out) {
  char* end = nullptr;
  long v = std::strtol(s, &end, 10);
  if (!*s || *end || v < 0 || v > 1000000) return false;
  out = static_cast<int>(v);
  return true;
}

// Holds the handles that callbacks and the --geometry output need after the pages are built. Its
// callback keeps a pointer to the object, so it must stay in place for as long as the elements can
// call back.
struct Demo {
  std::vector<gui::Handle> grid;  // by (line - 1) * columns + column - 1
  int round = 0;
  gui::Handle dialog, tabs, ticks;

  void recolour() {
    // Counted up first, since grid_page() has already painted the buttons with round 0.
    ++round;
    for (int l = 1; l <= gui_demo::lines; ++l)
      for (int c = 1; c <= gui_demo::columns; ++c)
        gui::set(grid[(l - 1) * gui_demo::columns + (c - 1)], "BGCOLOR",
                 gui_demo::colour(l, c, round));
  }

  std::vector<gui::Handle> names;  // every named element, in order

  // Gives the handle back so that it can wrap a constructor call. The order of the calls is the
  // order in which --geometry prints the elements.
  gui::Handle named(gui::Handle h, const std::string& name) {
    gui::set(h, "NAME", name);
    names.push_back(h);
    return h;
  }

  gui::Handle grid_page() {
    std::vector<gui::Handle> rows;
    auto again = named(gui::button("Recolour"), "recolour");
    gui::set_callback(again, "ACTION", [this](gui::Handle, const gui::Event&) {
      recolour();
      return gui::DEFAULT;
    });
    rows.push_back(gui::hbox({again, named(gui::label("2,000 buttons"), "grid_label")}));
    for (int l = 1; l <= gui_demo::lines; ++l) {
      std::vector<gui::Handle> row;
      for (int c = 1; c <= gui_demo::columns; ++c) {
        auto b = named(gui::button(), gui_demo::name(l, c));
        gui::set(b, "SIZE", "8x8");
        gui::set(b, "BGCOLOR", gui_demo::colour(l, c, 0));
        grid.push_back(b);
        row.push_back(b);
      }
      rows.push_back(gui::hbox(row));
    }
    return gui::vbox(rows);
  }

  gui::Handle widgets_page() {
    auto echo = named(gui::label("Typed:                              "), "echo");
    auto input = named(gui::text(), "input");
    gui::set(input, "EXPAND", "HORIZONTAL");
    gui::set_callback(input, "ACTION", [echo](gui::Handle, const gui::Event& e) {
      gui::set(echo, "TITLE", "Typed: " + e.text);
      return gui::DEFAULT;
    });
    auto notes = named(gui::text(), "notes");
    gui::set(notes, "MULTILINE", "YES");
    gui::set(notes, "EXPAND", "YES");
    auto choices = named(gui::list(), "choices");
    for (int i = 1; i <= 6; ++i)
      gui::set(choices, std::to_string(i), "Choice " + std::to_string(i));
    auto chosen = named(gui::label("Chosen: none      "), "chosen");
    gui::set_callback(choices, "ACTION", [chosen](gui::Handle, const gui::Event& e) {
      // Events with another state leave the label as it is.
      if (e.state == 1) gui::set(chosen, "TITLE", "Chosen: " + e.text);
      return gui::DEFAULT;
    });
    auto drop = named(gui::list(), "dropdown");
    gui::set(drop, "DROPDOWN", "YES");
    for (int i = 1; i <= 3; ++i) gui::set(drop, std::to_string(i), "Option " + std::to_string(i));
    auto target = named(gui::list(), "target");
    gui::set(target, "EDITBOX", "YES");
    gui::set(target, "DROPDOWN", "YES");
    for (int i = 1; i <= 3; ++i) gui::set(target, std::to_string(i), "target/" + std::to_string(i));
    auto red = named(gui::toggle("Red"), "red");
    auto green = named(gui::toggle("Green"), "green");
    auto blue = named(gui::toggle("Blue"), "blue");
    // One radio surrounds the box of three toggles; "Verbose" is built outside it and so is not
    // part of the group.
    auto colours = named(gui::radio(gui::vbox({red, green, blue})), "colours");
    gui::set(red, "VALUE", "ON");
    auto alone = named(gui::toggle("Verbose"), "verbose");
    auto level = named(gui::valuator(), "level");
    gui::set(level, "MAX", "100");
    gui::set(level, "EXPAND", "HORIZONTAL");
    auto coloured = named(gui::label("A coloured label"), "coloured");
    gui::set(coloured, "FGCOLOR", "200 30 30");
    gui::set(coloured, "FONT", "Times, Bold 14");
    auto left = named(gui::label("Left side"), "left");
    auto right = named(gui::label("Right side"), "right");
    auto halves = named(gui::split(left, right), "halves");
    gui::set(halves, "ORIENTATION", "VERTICAL");
    gui::set(halves, "SIZE", "200x20");
    auto form = gui::vbox({gui::hbox({named(gui::label("Name:"), "name_label"), input}), echo,
                           gui::hbox({choices, gui::vbox({chosen, drop, target, colours, alone})}),
                           level, coloured, notes, named(gui::frame(halves), "frame")});
    gui::set(form, "MARGIN", "10x10");
    gui::set(form, "GAP", "6");
    return form;
  }
};

}  // namespace

int main(int argc, char** argv) {
  return zv::run_main([&]() -> int {
    Options opt;
    for (int i = 1; i < argc; ++i) {
      std::string a = argv[i];
      // An option that needs a value but comes last fails this test and ends in the "unknown
      // option" branch.
      if (a == "--shot" && i + 1 < argc)
        opt.shot = argv[++i];
      else if (a == "--geometry")
        opt.geometry = true;
      else if (a == "--tab" && i + 1 < argc) {
        // The bound is the last of the five tabs, 0 to 4. ++i has moved on to the value, so
        // argv[i] in the message is the bad text itself.
        if (!whole(argv[++i], opt.tab) || opt.tab > 4)
          return usage("bad tab " + std::string(argv[i]));
      } else if (a == "--recolour" && i + 1 < argc) {
        if (!whole(argv[++i], opt.recolour)) return usage("bad count " + std::string(argv[i]));
      } else
        return usage("unknown option " + a);
    }
    // Comes after the options, so a usage error returns 2 without opening the GUI.
    gui::open();
    // Static, so that the lambdas below can use it without a capture and the callbacks never
    // outlive it while the loop runs.
    static Demo demo;
    auto page0 = demo.grid_page();
    auto page1 = demo.widgets_page();
    static gui_demo::ElementPages pages;
    // Passes the pages' names on to Demo::named(), so their elements land in the same list as the
    // others.
    auto named = [](gui::Handle h, const std::string& name) { return demo.named(h, name); };
    auto page2 = pages.matrix_page(named);
    auto page3 = pages.tree_page(named);
    auto page4 = pages.canvas_page(named);
    demo.tabs = demo.named(gui::tabs({page0, page1, page2, page3, page4}), "tabs");
    gui::set(demo.tabs, "TABTITLE0", "Grid");
    gui::set(demo.tabs, "TABTITLE1", "Widgets");
    gui::set(demo.tabs, "TABTITLE2", "Matrix");
    gui::set(demo.tabs, "TABTITLE3", "Tree");
    gui::set(demo.tabs, "TABTITLE4", "Canvas");
    // Set after the tabs exist; whole() and the bound above have limited the number to 0 to 4.
    gui::set(demo.tabs, "VALUEPOS", std::to_string(opt.tab));
    demo.ticks = demo.named(gui::label("Ticks: 0         "), "ticks");

    auto recolour_item = gui::item("Recolour");
    gui::set_callback(recolour_item, "ACTION", [](gui::Handle, const gui::Event&) {
      demo.recolour();
      return gui::DEFAULT;
    });
    auto quit_item = gui::item("Quit");
    gui::set_callback(quit_item, "ACTION", [](gui::Handle, const gui::Event&) {
      gui::quit(0);
      return gui::DEFAULT;
    });
    auto bar =
        gui::menu({gui::submenu("File", gui::menu({recolour_item, gui::separator(), quit_item})),
                   gui::submenu("Help", gui::menu({gui::item("About")}))});
    demo.dialog = gui::dialog(gui::vbox({demo.tabs, demo.ticks}));
    gui::set(demo.dialog, "TITLE", "GUI demo");
    // The menu is no child in the dialog's box: it is attached through an attribute, which takes
    // the handle as text.
    gui::set(demo.dialog, "MENU", gui::to_text(bar));

    auto timer = gui::timer();
    int ticks = 0;
    gui::set(timer, "TIME", opt.recolour >= 0 ? "50" : "1000");
    // Captures ticks and opt by reference. Both are locals of the enclosing lambda, which stays
    // active until main_loop() returns.
    gui::set_callback(timer, "ACTION_CB", [&](gui::Handle, const gui::Event&) {
      ++ticks;
      gui::set(demo.ticks, "TITLE", "Ticks: " + std::to_string(ticks));
      if (opt.recolour >= 0) {
        // The test comes before the recolouring: with --recolour 3, ticks 1 to 3 recolour and tick
        // 4 quits.
        if (ticks > opt.recolour) {
          gui::quit(0);
          return gui::DEFAULT;
        }
        demo.recolour();
      }
      return gui::DEFAULT;
    });
    gui::set(timer, "RUN", "YES");

    gui::show(demo.dialog);
    if (opt.geometry) {
      // Runs after show(), as the rectangles come from the layout. named() has set NAME on all of
      // these, so the result of get() is used without a test.
      for (gui::Handle h : demo.names) {
        gui::Rect r = gui::geometry(h);
        std::printf("%s %d %d %d %d\n", gui::get(h, "NAME")->c_str(), r.x, r.y, r.w, r.h);
      }
      // Cells from the dialog's origin, like the elements above.
      const gui::Rect origin = gui::testing::rect(demo.dialog);
      // Starts at 0 to include the titles: 7 lines by 6 columns print 42 cells.
      for (int l = 0; l <= gui_demo::matrix_lines; ++l)
        for (int c = 0; c <= gui_demo::matrix_columns; ++c) {
          gui::Rect r = gui::testing::cell_rect(pages.matrix, l, c);
          std::printf("matrix:%d:%d %d %d %d %d\n", l, c, r.x - origin.x, r.y - origin.y, r.w,
                      r.h);
        }
      // Output to a pipe or file is held in a buffer, so without this a reader would wait for
      // these lines while the main loop runs.
      std::fflush(stdout);
    }
    if (!opt.shot.empty()) {
      // Posted, so that the picture is taken from within the main loop and not before it starts.
      // The closure has its own copy of the file name.
      gui::post([shot = opt.shot] {
        gui::testing::write_ppm(gui::testing::capture(demo.dialog), shot);
        gui::quit(0);
      });
    }
    return gui::main_loop();
  });
}
