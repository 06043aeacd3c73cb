// What the FLTK peers of the matrix, the tree and the canvas share. The
// widgets are passed as void* so that no FLTK type appears here.
#pragma once

#include <string>

#include "gui/element.hpp"

namespace gui::detail {

// An FLTK font number and size in pixels.
struct FltkFont {
  int face = 0;
  int size = 14;
};
FltkFont fltk_font(const Font& f);

// The status text of the current FLTK event: its button (0 for none: the
// buttons held) and the modifier keys.
std::string fltk_status(int button);

// Adds the widget (an Fl_Widget*) to the group (an Fl_Group*, may be null).
void adopt_widget(void* widget, void* parent_group);
// Takes the widget out of its group and deletes it.
void release_widget(void* widget);

}  // namespace gui::detail
