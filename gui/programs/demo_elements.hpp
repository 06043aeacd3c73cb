// The demo's pages of the matrix, the tree and the canvas: a matrix with
// coloured cells, a tree of two levels and a canvas with boxes, rectangles
// and text. Each page's callback writes what it got into a label.
#pragma once

#include <functional>
#include <string>

#include "gui/draw.hpp"
#include "gui/gui.hpp"

namespace gui_demo {

constexpr int matrix_lines = 6, matrix_columns = 5;

// The colour of matrix cell L:C (from 1).
inline std::string cell_colour(int line, int column) {
  // The remainders keep each part within 0 to 255: cell 6:5 gives 255, 280 % 256 = 24 and 690 %
  // 256 = 178, so "255 24 178".
  return std::to_string((line * 40 + 15) % 256) + " " + std::to_string((column * 50 + 30) % 256) +
         " " + std::to_string((line * column * 20 + 90) % 256);
}

using Namer = std::function<gui::Handle(gui::Handle, const std::string&)>;

// Builds one page per method and keeps the handle of its main element for later use, as the
// matrix's is needed to print its cells. The caller's Namer names the elements. The callbacks copy
// the label handles they need, so they do not depend on the page method's locals.
struct ElementPages {
  gui::Handle matrix, tree, canvas;

  gui::Handle matrix_page(const Namer& named) {
    matrix = named(gui::matrix(), "matrix");
    // The counts come before the cells: the matrix starts with no lines or columns beyond the
    // titles, and a text written outside it is ignored.
    gui::set(matrix, "NUMLIN", std::to_string(matrix_lines));
    gui::set(matrix, "NUMCOL", std::to_string(matrix_columns));
    gui::set(matrix, "NUMLIN_VISIBLE", std::to_string(matrix_lines));
    gui::set(matrix, "NUMCOL_VISIBLE", std::to_string(matrix_columns));
    gui::set(matrix, "EXPAND", "YES");
    gui::set(matrix, "RESIZEMATRIX", "YES");
    for (int c = 1; c <= matrix_columns; ++c)
      gui::set(matrix, "0:" + std::to_string(c), "C" + std::to_string(c));
    for (int l = 1; l <= matrix_lines; ++l) {
      gui::set(matrix, std::to_string(l) + ":0", "Line " + std::to_string(l));
      for (int c = 1; c <= matrix_columns; ++c) {
        const std::string cell = std::to_string(l) + ":" + std::to_string(c);
        gui::set(matrix, "BGCOLOR" + cell, cell_colour(l, c));
      }
    }
    gui::set(matrix, "1:1", "text");
    gui::set(matrix, "ALIGNMENT1", "ALEFT");
    // Measures the texts present at this moment, so it has to follow the "Line n" titles. The
    // result is kept as WIDTH0 and does not follow later changes.
    gui::set(matrix, "FITTOTEXT", "C0");
    auto clicked = named(gui::label("Clicked: none          "), "clicked");
    gui::set_callback(matrix, "CLICK_CB", [clicked](gui::Handle, const gui::Event& e) {
      gui::set(clicked, "TITLE",
               "Clicked: " + std::to_string(e.line) + ":" + std::to_string(e.column));
      return gui::DEFAULT;
    });
    return gui::vbox({matrix, clicked});
  }

  gui::Handle tree_page(const Namer& named) {
    // On a tree NAME is the root's title as well.
    tree = named(gui::tree(), "Runs");
    gui::set(tree, "EXPAND", "YES");
    // Added in reverse: each new branch becomes its parent's first child.
    gui::set(tree, "ADDBRANCH0", "t2");
    // The number is the id of an existing node. Node 1 is t2 here, but t1 once that is put in
    // front, so r3 must be added before t1.
    gui::set(tree, "ADDLEAF1", "r3");
    gui::set(tree, "ADDBRANCH0", "t1");
    gui::set(tree, "ADDLEAF1", "r1");
    gui::set(tree, "ADDLEAF2", "r2");
    auto selected = named(gui::label("Selected: none          "), "selected");
    // The callback gets the tree's handle as t and asks it for the title by the event's id; an id
    // without a title shows as an empty text.
    gui::set_callback(tree, "SELECTION_CB", [selected](gui::Handle t, const gui::Event& e) {
      gui::set(selected, "TITLE",
               "Selected: " + std::to_string(e.id) + " " +
                   gui::get(t, "TITLE" + std::to_string(e.id)).value_or(""));
      return gui::DEFAULT;
    });
    return gui::vbox({tree, selected});
  }

  gui::Handle canvas_page(const Namer& named) {
    canvas = named(gui::canvas(), "canvas");
    gui::set(canvas, "EXPAND", "YES");
    gui::set(canvas, "SIZE", "200x100");
    gui::set(canvas, "BGCOLOR", "255 255 255");
    // The picture is drawn anew in each ACTION call. paint() is static and works from the handle
    // alone, so the callback captures nothing.
    gui::set_callback(canvas, "ACTION", [](gui::Handle c, const gui::Event&) {
      paint(c);
      return gui::DEFAULT;
    });
    auto pressed = named(gui::label("Button: none              "), "pressed");
    gui::set_callback(canvas, "BUTTON_CB", [pressed](gui::Handle, const gui::Event& e) {
      gui::set(pressed, "TITLE",
               "Button: " + std::to_string(e.button) + " " + std::to_string(e.pressed) + " at " +
                   std::to_string(e.x) + "," + std::to_string(e.y));
      return gui::DEFAULT;
    });
    return gui::vbox({canvas, pressed});
  }

  static void paint(gui::Handle c) {
    namespace draw = gui::draw;
    draw::clear(c);
    draw::font(c, "Helvetica, -12");
    const char* colours[] = {"39 82 206", "223 33 49", "70 249 73"};
    for (int i = 0; i < 3; ++i) {
      // x is 20, 130 and 240: boxes 90 wide with gaps of 20.
      const double x = 20 + i * 110;
      draw::foreground(c, colours[i]);
      draw::box(c, x, x + 90, 20, 45);
      // Back to black, or the outline and the text would take the box's colour.
      draw::foreground(c, "0 0 0");
      draw::rect(c, x, x + 90, 75, 100);
      draw::text(c, x + 5, 80, "box " + std::to_string(i + 1));
    }
  }
};

}  // namespace gui_demo
