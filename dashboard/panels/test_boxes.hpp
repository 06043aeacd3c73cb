// The Run Control tab's test boxes on a canvas: labelled boxes in rows of
// four, laid out once and then redrawn shifted as the view origin moves.
// Each box's place is kept so that the tab can map clicks back to tests.
// Canvas coordinates: origin at the lower left, y upwards, reals. GUI
// thread only.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "gui/gui.hpp"

namespace dcommon {

// Where one test's box is. top and bottom are measured down from the
// canvas's top edge (sizey minus the canvas y), as mouse events count.
struct box_record {
  double llx = 0;
  double urx = 0;
  double top = 0;
  double bottom = 0;
  double lly = 0;
  double width = 0;
  double height = 0;
  bool operator==(const box_record&) const = default;
};

// The drawing state the caller owns and passes to every call.
struct tests_draw_state {
  // True until the tab's first layout.
  bool first_time = true;
  // 8 when absent.
  std::optional<double> scalef;
  // Both must be set before a layout or a redraw.
  std::optional<double> test_browse_xoffset;
  std::optional<double> test_browse_yoffset;
  // The origin of the last layout or redraw.
  std::optional<double> xtorig;
  std::optional<double> ytorig;
  std::map<std::string, box_record> tests_info;
  // A test is selected when its flag is true.
  std::map<std::string, bool> selected_tests;
};

// One box: the name at (x + 5, y + 5), the outline from (x, y) to
// (x + w, y + h) and, when selected, a filled 5 x 5 mark at its lower left
// corner, in the canvas's current colour and font.
void draw_test(gui::Handle cnv, double x, double y, double w, double h, const std::string& name,
               bool selected);

// The first layout: the names from the last to the first, four to a row
// from the origin upwards, each box as wide as the widest name plus 10 (at
// least 90) and 25 high; every box drawn and its record stored. sizexmm,
// sizeymm, originx and originy are not used. Throws std::invalid_argument
// naming a browse offset that is not set.
void initial_draw_tests(gui::Handle cnv, double xadj, double yadj, double sizex, double sizey,
                        double sizexmm, double sizeymm, double originx, double originy,
                        tests_draw_state& state, const std::vector<std::string>& sorted_testnames);

// Redraws the stored boxes moved by the stored origin minus the origin of
// these arguments, and stores them and the new origin. A name without a
// stored box is skipped. Throws std::invalid_argument naming a browse
// offset or stored origin that is not set.
void redraw_tests(gui::Handle cnv, double xadj, double yadj, double sizex, double sizey,
                  double sizexmm, double sizeymm, double originx, double originy,
                  tests_draw_state& state, const std::vector<std::string>& sorted_testnames);

}  // namespace dcommon
