// Paints the Run Control tab's test boxes: the first call lays them out,
// every later one moves the stored layout to the scroll positions and
// paints the selection marks again. GUI thread only.
#pragma once

#include <string>
#include <vector>

#include "dashboard/panels/test_boxes.hpp"
#include "gui/gui.hpp"

namespace dashboard {

void draw_tests(gui::Handle cnv, double xadj, double yadj, dcommon::tests_draw_state& state,
                const std::vector<std::string>& sorted_testnames);

}  // namespace dashboard
