/*
 * Fills a MouseState from the given button, or for 0 from the held-button bits, then adds the
 * modifier bits of FLTK's event state.
 */
#include "gui/fltk_mouse.hpp"

#include <FL/Fl.H>

#include "gui/mouse_status.hpp"

namespace gui::detail {

std::string fltk_status(int button) {
  const int s = Fl::event_state();
  MouseState m;
  if (button) {
    m = button_state(button);
  } else {
    m.b1 = s & FL_BUTTON1;
    m.b2 = s & FL_BUTTON2;
    m.b3 = s & FL_BUTTON3;
  }
  m.shift = s & FL_SHIFT;
  m.ctrl = s & FL_CTRL;
  m.alt = s & FL_ALT;
  return status_text(m);
}

}  // namespace gui::detail
