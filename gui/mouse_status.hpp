// The layer's text for the mouse buttons and modifier keys of an event, as
// the matrix's and the canvas's callbacks give it: "B1", "B1 shift", "ctrl".
#pragma once

#include <string>

namespace gui::detail {

struct MouseState {
  bool b1 = false, b2 = false, b3 = false;
  bool shift = false, ctrl = false, alt = false;
};
// The buttons in order, then shift, ctrl and alt, separated by blanks.
std::string status_text(const MouseState& s);
// The state of a press of button 1-3 with no modifier.
MouseState button_state(int button);

}  // namespace gui::detail
