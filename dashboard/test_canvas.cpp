/*
 * Clears the canvas, then has the boxes laid out or redrawn, with state carrying the layout from
 * one call to the next.
 */
#include "dashboard/test_canvas.hpp"

#include "gui/draw.hpp"

namespace dashboard {

void draw_tests(gui::Handle cnv, double xadj, double yadj, dcommon::tests_draw_state& state,
                const std::vector<std::string>& sorted_testnames) {
  gui::draw::clear(cnv);
  gui::draw::font(cnv, "Helvetica, -10");
  const gui::draw::CanvasSize size = gui::draw::size(cnv);
  const gui::draw::Point origin = gui::draw::origin(cnv);
  // Setting first_time again asks for a fresh layout: the stored boxes and the selection are
  // dropped, and the scale and offsets go back to 8 and 20 before initial_draw_tests is called.
  if (state.first_time) {
    state.first_time = false;
    state.scalef = 8;
    state.tests_info.clear();
    state.selected_tests.clear();
    state.test_browse_xoffset = 20;
    state.test_browse_yoffset = 20;
    dcommon::initial_draw_tests(cnv, xadj, yadj, size.w, size.h, size.w_mm, size.h_mm, origin.x,
                                origin.y, state, sorted_testnames);
  } else {
    dcommon::redraw_tests(cnv, xadj, yadj, size.w, size.h, size.w_mm, size.h_mm, origin.x, origin.y,
                          state, sorted_testnames);
  }
}

}  // namespace dashboard
