/*
 * Turns button and modifier flags into blank-separated words in a fixed order, and a button number
 * from 1 to 3 into such flags; other numbers set none.
 */
#include "gui/mouse_status.hpp"

namespace gui::detail {

std::string status_text(const MouseState& s) {
  std::string out;
  auto add = [&](bool on, const char* word) {
    if (!on) return;
    if (!out.empty()) out += ' ';
    out += word;
  };
  add(s.b1, "B1");
  add(s.b2, "B2");
  add(s.b3, "B3");
  add(s.shift, "shift");
  add(s.ctrl, "ctrl");
  add(s.alt, "alt");
  return out;
}

MouseState button_state(int button) {
  MouseState s;
  s.b1 = button == 1;
  s.b2 = button == 2;
  s.b3 = button == 3;
  return s;
}

}  // namespace gui::detail
