// Drawing on a canvas. Coordinates are the drawing's own: the origin at the
// canvas's bottom left and y growing upwards, reals rounded to pixels.
// Every operation appends to the canvas's display list, which each paint
// replays, so drawing may happen in the canvas's ACTION or at any other
// time and always shows; clear empties the list. The font and the colour
// stay in force across clear.
#pragma once

#include <string>

#include "gui/gui.hpp"

namespace gui::draw {

void clear(Handle canvas);
// "Helvetica, -10"; a font the layer cannot read is refused (WARNING).
void font(Handle canvas, const std::string& font);
// "39 82 206"; refused like a BGCOLOR.
void foreground(Handle canvas, const std::string& colour);
// The text with its baseline at y, starting at x.
void text(Handle canvas, double x, double y, const std::string& s);
// The outline of the rectangle.
void rect(Handle canvas, double xmin, double xmax, double ymin, double ymax);
// The filled rectangle.
void box(Handle canvas, double xmin, double xmax, double ymin, double ymax);

struct Extent {
  int w = 0, h = 0;
  bool operator==(const Extent&) const = default;
};
// Width and height in pixels of the text in the current font.
Extent text_size(Handle canvas, const std::string& s);

struct CanvasSize {
  int w = 0, h = 0;  // pixels
  double w_mm = 0, h_mm = 0;
};
// The drawing area.
CanvasSize size(Handle canvas);

struct Point {
  double x = 0, y = 0;
  bool operator==(const Point&) const = default;
};
// The drawing's origin within the canvas: (0, 0).
Point origin(Handle canvas);

}  // namespace gui::draw
