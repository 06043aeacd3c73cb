// What a canvas shows: every drawing operation appends to its display list,
// clear empties it, and a paint replays it. Coordinates are the drawing's
// own, origin at the bottom left and y growing upwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace gui::draw {

struct Op {
  enum class Kind { font, foreground, text, rect, box };
  Kind kind = Kind::box;
  // rect and box: the extent; text: its start at (xmin, ymin), the baseline.
  double xmin = 0, xmax = 0, ymin = 0, ymax = 0;
  // text: what is drawn; font and foreground: the value as written.
  std::string text;
  // foreground: 0xRRGGBB; font: as the font text gives it (face 0
  // Helvetica, 1 Courier, 2 Times; size > 0 points, < 0 pixels, 0 default).
  std::uint32_t rgb = 0;
  int face = 0;
  bool bold = false, italic = false;
  int size = 0;

  bool operator==(const Op&) const = default;
};

// "box 10 20 30 40", "text 5 5 abc", "font Helvetica, -10", for messages.
std::string to_text(const Op& op);

// The pen a paint starts with: the font and colour in force when the list
// was last emptied, since clear keeps them.
struct Pen {
  std::uint32_t rgb = 0;
  int face = 0;
  bool bold = false, italic = false;
  int size = 0;
  bool operator==(const Pen&) const = default;
};

class DisplayList {
 public:
  const std::vector<Op>& ops() const { return ops_; }
  const Pen& start() const { return start_; }
  const Pen& current() const { return current_; }
  void set_pen(const Pen& pen) { start_ = current_ = pen; }

  void clear();
  void append(Op op);

 private:
  std::vector<Op> ops_;
  Pen start_;
  Pen current_;
};

}  // namespace gui::draw
