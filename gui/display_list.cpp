/*
 * Keeps a canvas's drawing operations in the order given, with the pen they leave behind, and
 * words single operations for messages.
 */
#include "gui/display_list.hpp"

#include <cstdio>

namespace gui::draw {

namespace {
std::string number(double d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", d);
  return buf;
}
}  // namespace

std::string to_text(const Op& op) {
  switch (op.kind) {
    case Op::Kind::font:
      return "font " + op.text;
    case Op::Kind::foreground:
      return "foreground " + op.text;
    case Op::Kind::text:
      return "text " + number(op.xmin) + " " + number(op.ymin) + " " + op.text;
    case Op::Kind::rect:
    case Op::Kind::box:
      return std::string(op.kind == Op::Kind::rect ? "rect " : "box ") + number(op.xmin) + " " +
             number(op.xmax) + " " + number(op.ymin) + " " + number(op.ymax);
  }
  return "";
}

void DisplayList::clear() {
  ops_.clear();
  // A replay must begin with the pen the dropped operations left: after a red foreground and a
  // clear, start_ is red.
  start_ = current_;
}

void DisplayList::append(Op op) {
  // Operations other than font and foreground leave the pen as it was.
  if (op.kind == Op::Kind::foreground) current_.rgb = op.rgb;
  if (op.kind == Op::Kind::font) {
    current_.face = op.face;
    current_.bold = op.bold;
    current_.italic = op.italic;
    current_.size = op.size;
  }
  ops_.push_back(std::move(op));
}

}  // namespace gui::draw
