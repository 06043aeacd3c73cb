/*
 * Places, paints and records one labelled box per test on a canvas. The first layout derives an
 * origin from the browse offsets, the scale and the adjustments, fills rows from there and stores
 * a record per test in the caller's state. A redraw takes those records, shifts them by the change
 * of origin and stores them back, so it needs an earlier layout on the same state. Both go through
 * the names from last to first and paint with the same box routine.
 */
#include "dashboard/panels/test_boxes.hpp"

#include <stdexcept>

#include "gui/draw.hpp"

namespace dcommon {

namespace {

constexpr double default_scalef = 8;
constexpr double initial_width = 90;
constexpr double box_height = 25;
constexpr double gap_x = 20;
constexpr double gap_y = 30;
constexpr double text_inset = 5;
constexpr double text_margin = 10;
constexpr double mark_size = 5;
// A row ends once its boxes reach past three widths and gaps: four a row.
constexpr double row_boxes = 3;

struct origin {
  double x = 0, y = 0;
};

double required(const std::optional<double>& v, const char* key) {
  if (!v) throw std::invalid_argument(std::string("tests_draw_state: ") + key + " is not set");
  return *v;
}

// The two brackets differ in sign: the x origin falls as xadj grows, the y
// origin rises with yadj.
origin layout_origin(const tests_draw_state& state, double xadj, double yadj, double sizex,
                     double sizey) {
  // With sizex 400, scale 8 and xadj 0.25 the x shift is 200 * 8 * 0.25 = 400; at 0.5 the shift is
  // 0 and the origin is the browse offset itself.
  const double scalef = state.scalef.value_or(default_scalef);
  return {required(state.test_browse_xoffset, "test_browse_xoffset") +
              (sizex / 2) * scalef * (0.5 - xadj),
          required(state.test_browse_yoffset, "test_browse_yoffset") +
              (sizey / 2) * scalef * (yadj - 0.5)};
}

bool is_selected(const tests_draw_state& state, const std::string& name) {
  // A name missing from the map counts as not selected, the same as a false flag.
  const auto it = state.selected_tests.find(name);
  return it != state.selected_tests.end() && it->second;
}

std::size_t characters(const std::string& s) {
  std::size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are left out, so a two-byte letter such as
  // é counts once.
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// The first name of the most characters; nine blanks for no names.
std::string longest_name(const std::vector<std::string>& names) {
  if (names.empty()) return std::string(9, ' ');
  const std::string* best = &names.front();
  // The comparison is strict, so among names of equal length the first one stays.
  for (const auto& n : names)
    if (characters(n) > characters(*best)) best = &n;
  return *best;
}

// Turns a lower left corner into a full record. For lly 30, height 25 and sizey 200, top is 145
// and bottom 170.
box_record record(double llx, double lly, double width, double height, double sizey) {
  return {llx, llx + width, sizey - (lly + height), sizey - lly, lly, width, height};
}

}  // namespace

void draw_test(gui::Handle cnv, double x, double y, double w, double h, const std::string& name,
               bool selected) {
  gui::draw::text(cnv, x + text_inset, y + text_inset, name);
  gui::draw::rect(cnv, x, x + w, y, y + h);
  if (selected) gui::draw::box(cnv, x, x + mark_size, y, y + mark_size);
}

void initial_draw_tests(gui::Handle cnv, double xadj, double yadj, double sizex, double sizey,
                        double /*sizexmm*/, double /*sizeymm*/, double /*originx*/,
                        double /*originy*/, tests_draw_state& state,
                        const std::vector<std::string>& sorted_testnames) {
  // Throws on a missing offset before anything in the state has changed.
  const origin o = layout_origin(state, xadj, yadj, sizex, sizey);
  state.xtorig = o.x;
  state.ytorig = o.y;

  double width = initial_width;
  const double measured = gui::draw::text_size(cnv, longest_name(sorted_testnames)).w;
  // A measured 120 gives boxes 130 wide, while 85 leaves them at 90.
  if (measured > width) width = measured + text_margin;
  // The origin is already stored by now, so a redraw after an empty layout still finds it.
  if (sorted_testnames.empty()) return;

  double llx = o.x, lly = o.y;
  double urx = o.x + width, ury = o.y + box_height;
  for (auto it = sorted_testnames.rbegin(); it != sorted_testnames.rend(); ++it) {
    draw_test(cnv, llx, lly, width, box_height, *it, is_selected(state, *it));
    state.tests_info[*it] = {llx, urx, sizey - ury, sizey - lly, lly, width, box_height};
    // At width 90 the limit is 3 * 110 = 330 and the right edges lie 90, 200, 310 and 420 from the
    // origin: after 310 another box still fits the row, after 420 a new row begins.
    if (row_boxes * (width + gap_x) > urx - o.x) {
      llx += width + gap_x;
      urx += width + gap_x;
    } else {
      llx = o.x;
      urx = o.x + width;
      lly += box_height + gap_y;
      ury += box_height + gap_y;
    }
  }
}

void redraw_tests(gui::Handle cnv, double xadj, double yadj, double sizex, double sizey,
                  double /*sizexmm*/, double /*sizeymm*/, double /*originx*/, double /*originy*/,
                  tests_draw_state& state, const std::vector<std::string>& sorted_testnames) {
  const origin o = layout_origin(state, xadj, yadj, sizex, sizey);
  // Previous minus new: the stored boxes always equal the painted ones.
  const double dx = required(state.xtorig, "xtorig") - o.x;
  // Both differences must be taken before the stored origin is overwritten below; an unset value
  // throws with the state still unchanged.
  const double dy = required(state.ytorig, "ytorig") - o.y;
  state.xtorig = o.x;
  state.ytorig = o.y;
  for (auto it = sorted_testnames.rbegin(); it != sorted_testnames.rend(); ++it) {
    const auto found = state.tests_info.find(*it);
    // A test that came after the first layout has no place yet.
    if (found == state.tests_info.end()) continue;
    const box_record& old = found->second;
    const double llx = old.llx + dx;
    const double lly = old.lly + dy;
    draw_test(cnv, llx, lly, old.width, old.height, *it, is_selected(state, *it));
    // top and bottom are worked out again from the sizey of this call, so they follow a canvas
    // whose height has changed.
    found->second = record(llx, lly, old.width, old.height, sizey);
  }
}

}  // namespace dcommon
