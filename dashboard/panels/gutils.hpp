// How a test is shown: the colour and the word of its button, cell or tree
// node from its state and status, one rule for every view; and whether two
// colours are practically the same, so that a view can skip a repaint.
#pragma once

#include <string>
#include <utility>

namespace gutils {

// The colour ("R G B") and the label, in that order. States and statuses are
// compared exactly; the colours are given exactly as the views have always
// used them (PASS has two blanks after its red).
std::pair<std::string, std::string> get_color_for_state_status(const std::string& state,
                                                               const std::string& status);

// True when no component of the two colours differs by more than 3. The
// components are paired up to the end of the shorter colour. A component
// that is not a whole number 0-255, or a colour without any, is similar to
// nothing, so that the caller repaints.
bool colors_similar(const std::string& color1, const std::string& color2);

}  // namespace gutils
