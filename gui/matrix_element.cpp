/*
 * Gives the matrix its attributes, its click callback and its pixel sizes. Cell texts, cell
 * background colours and the two counts live in the cell store, while widths, alignments and flags
 * are looked up as element attributes when a size or a setting is asked for. write() and those
 * lookups unpack parsed values without testing them, so they depend on check() having accepted the
 * same text before.
 */
#include "gui/matrix_element.hpp"

#include <algorithm>
#include <cmath>

#include "gui/kinds.hpp"

namespace gui::detail {

namespace {

// Takes 0 to 1000000 inclusive, so the cast to int loses nothing. Text that is no number and
// numbers outside the range both give nullopt.
std::optional<int> count_value(const std::string& v) {
  auto n = parse_int(v);
  if (!n || *n < 0 || *n > 1000000) return std::nullopt;
  return static_cast<int>(*n);
}

// FITTOTEXT "Cn": the column n.
std::optional<int> fit_column(const std::string& v) {
  if (v.size() < 2 || (v[0] != 'C' && v[0] != 'c')) return std::nullopt;
  return count_value(v.substr(1));
}

std::optional<CellAlign> parse_align(const std::string& v) {
  if (iequals(v, "ALEFT")) return CellAlign::left;
  if (iequals(v, "ACENTER")) return CellAlign::center;
  if (iequals(v, "ARIGHT")) return CellAlign::right;
  return std::nullopt;
}

bool contents_or_all(const std::string& v) { return iequals(v, "CONTENTS") || iequals(v, "ALL"); }

}  // namespace

bool MatrixElement::check(const AttrName& n, const std::string& v) {
  // A set lin means the name addresses a cell. With an empty base the value is the cell's own
  // text, and any text will do.
  if (n.lin) {
    if (n.base.empty()) return true;
    if (n.base == "BGCOLOR") return parse_colour(v).has_value();
    return true;  // other cell attributes are only stored
  }
  if (n.is("NUMLIN") || n.is("NUMCOL") || n.is("NUMLIN_VISIBLE") || n.is("NUMCOL_VISIBLE") ||
      n.is("WIDTHDEF") || (n.base == "WIDTH" && n.number))
    return count_value(v).has_value();
  if (n.is("FITTOTEXT")) return fit_column(v).has_value();
  if (n.base == "ALIGNMENT" && n.number) return parse_align(v).has_value();
  if (n.is("RESIZEMATRIX") || n.is("SCROLLBAR")) return parse_yes_no(v).has_value();
  if (n.is("CLEARVALUE") || n.is("CLEARATTRIB")) return contents_or_all(v);
  if (n.is("REDRAW")) return iequals(v, "ALL");
  return Element::check(n, v);
}

bool MatrixElement::is_action(const AttrName& n) const {
  return n.is("FITTOTEXT") || n.is("CLEARVALUE") || n.is("CLEARATTRIB") || n.is("REDRAW");
}

// Gives false once the cell store or an action has dealt with the value; read() then takes the
// cells and counts from the store, not from a kept attribute.
bool MatrixElement::write(const AttrName& n, const std::string& v) {
  if (n.lin) {
    if (n.base.empty()) {
      cells.set_value(*n.lin, *n.col, v);  // ignored outside the matrix
      return false;
    }
    if (n.base == "BGCOLOR") {
      // check() has let through only colours that parse, so c is used untested. The text is kept
      // beside the number for read() to return as written: "255 128 0" is packed as 0xFF8000.
      auto c = parse_colour(v);
      cells.set_colour(*n.lin, *n.col, v,
                       static_cast<std::uint32_t>(c->r << 16 | c->g << 8 | c->b));
      return false;
    }
    return true;
  }
  if (n.is("NUMLIN")) {
    cells.resize(*count_value(v), cells.columns());
    return false;
  }
  if (n.is("NUMCOL")) {
    cells.resize(cells.lines(), *count_value(v));
    return false;
  }
  if (n.is("CLEARVALUE")) {
    cells.clear_values(iequals(v, "ALL"));
    return false;
  }
  if (n.is("CLEARATTRIB")) {
    cells.clear_colours(iequals(v, "ALL"));
    return false;
  }
  if (n.is("FITTOTEXT")) {
    // The column as wide as its widest text, its title included; the width
    // is kept as WIDTHn, in size units, rounded up.
    const int column = *fit_column(v);
    Metrics& m = state().backend.load()->metrics();
    const Font f = font();
    int widest = 0;
    for (int l = 0; l <= cells.lines(); ++l)
      widest = std::max(widest, m.text_extent(f, cells.value(l, column)).w);
    // A size unit is a quarter of the font's character width.
    const int quarters = std::max(char_size(*this, m).w, 1);
    // With a widest text of 50 pixels and characters 7 wide, px is 58 and the width (232 + 6) / 7
    // = 34 units. column_width() makes 60 pixels of that; rounding down to 33 units would give 58
    // from 57.75, with nothing to spare.
    const int px = widest + 2 * matrix_cell_pad;
    set_quiet(*this, "WIDTH" + std::to_string(column),
              std::to_string((4 * px + quarters - 1) / quarters), true);
    return false;
  }
  if (n.is("REDRAW")) return false;
  return Element::write(n, v);
}

std::optional<std::string> MatrixElement::read(const AttrName& n) const {
  if (n.lin) {
    if (n.base.empty()) return cells.value(*n.lin, *n.col);
    if (n.base == "BGCOLOR") {
      const std::string* c = cells.colour_text(*n.lin, *n.col);
      if (!c) return std::nullopt;
      return *c;
    }
    return Element::read(n);
  }
  if (n.is("NUMLIN")) return std::to_string(cells.lines());
  if (n.is("NUMCOL")) return std::to_string(cells.columns());
  if (is_action(n)) return std::nullopt;
  return Element::read(n);
}

// WIDTHn wins over WIDTHDEF, and that over the default. With characters 7 pixels wide, the default
// 40 units give 40 * 7 / 4 = 70 pixels.
int MatrixElement::column_width(int column, Metrics& m) {
  int units = matrix_default_width;
  if (auto w = attr("WIDTH" + std::to_string(column)))
    units = *count_value(*w);
  else if (auto d = attr("WIDTHDEF"))
    units = *count_value(*d);
  return static_cast<int>(std::lround(units * char_size(*this, m).w / 4.0));
}

int MatrixElement::line_height(Metrics& m) { return m.char_size(font()).h + matrix_cell_pad; }

CellAlign MatrixElement::alignment(int column) const {
  if (auto a = attr("ALIGNMENT" + std::to_string(column))) return *parse_align(*a);
  return column == 0 ? CellAlign::left : CellAlign::center;
}

bool MatrixElement::scrollbar() const {
  auto s = attr("SCROLLBAR");
  return s && *parse_yes_no(*s);
}

bool MatrixElement::resizable() const {
  auto s = attr("RESIZEMATRIX");
  return s && *parse_yes_no(*s);
}

Size MatrixElement::content_size(Metrics& m) {
  auto visible = [&](const char* name, int dflt) {
    auto v = attr(name);
    return v ? *count_value(*v) : dflt;
  };
  // Both counts leave out the titles, so the sums below add column 0 and one more line.
  const int columns = visible("NUMCOL_VISIBLE", 4);
  const int lines = visible("NUMLIN_VISIBLE", 3);
  Size s;
  for (int c = 0; c <= columns; ++c) s.w += column_width(c, m);
  s.h = (lines + 1) * line_height(m);
  if (scrollbar()) {
    s.w += matrix_scrollbar;
    s.h += matrix_scrollbar;
  }
  return s;
}

// Column widths can differ and are summed up to the cell; lines share one height, so y is a plain
// product.
Rect MatrixElement::cell_offset(int line, int column, Metrics& m) {
  Rect r;
  for (int c = 0; c < column; ++c) r.x += column_width(c, m);
  r.w = column_width(column, m);
  r.h = line_height(m);
  r.y = line * r.h;
  return r;
}

int MatrixElement::user_click(int line, int column, const std::string& status) {
  if (!cells.contains(line, column)) return DEFAULT;
  Event ev;
  ev.line = line;
  ev.column = column;
  ev.status = status;
  return invoke(*this, "CLICK_CB", ev);
}

int MatrixElement::fire(const std::string& cb, const testing::Fields& f) {
  if (iequals(cb, "CLICK_CB"))
    return user_click(int_field(f, "line"), int_field(f, "column"), "B1");
  no_such_action(*this, cb);
}

}  // namespace gui::detail
