/*
 * Works out the font and event values that FLTK widgets share, and moves widgets in and out of
 * groups.
 */
#include "gui/fltk_common.hpp"

#include <FL/Fl.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Widget.H>

#include <cmath>

#include "gui/mouse_status.hpp"

namespace gui::detail {

FltkFont fltk_font(const Font& f) {
  FltkFont out;
  out.face = f.face == 1 ? FL_COURIER : f.face == 2 ? FL_TIMES : FL_HELVETICA;
  if (f.bold) out.face += FL_BOLD;
  if (f.italic) out.face += FL_ITALIC;
  // A negative size is already in pixels. A positive one is in points at 96 pixels per inch, so 12
  // gives lround(16.0) = 16.
  if (f.size < 0)
    out.size = -f.size;
  else if (f.size > 0)
    out.size = static_cast<int>(std::lround(f.size * 96.0 / 72.0));  // points
  else
    out.size = FL_NORMAL_SIZE;
  return out;
}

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

void adopt_widget(void* widget, void* parent_group) {
  // The pointer must have been made from an Fl_Widget*, since a cast from void* adjusts nothing.
  auto* w = static_cast<Fl_Widget*>(widget);
  if (auto* g = static_cast<Fl_Group*>(parent_group)) g->add(w);
}

void release_widget(void* widget) {
  auto* w = static_cast<Fl_Widget*>(widget);
  if (Fl_Group* g = w->parent()) g->remove(w);
  delete w;
}

}  // namespace gui::detail
