// For the FLTK units of the layer only (gui/fltk_*.cpp): the peer every
// widget of an element uses, and the font, colour and display helpers. It
// names FLTK's widget class without including FLTK, so nothing outside the
// FLTK units sees FLTK's headers; never include it from outside gui/.
#pragma once

#include <string>

#include "gui/element.hpp"

class Fl_Widget;

namespace gui::detail {

// Opens the display on first use; prints "ERROR: cannot open display ..."
// and throws zv::Fatal with status 1 when it cannot.
void ensure_display();
int fl_face(const Font& f);
int fl_size(const Font& f);
// An Fl_Color for "r g b".
unsigned fl_colour(const std::string& text);

// A widget reflecting its element: BGCOLOR, FGCOLOR, FONT, TITLE and ACTIVE
// here; a kind's peer handles its own attributes and passes the rest on. The
// widget is added to the parent group (an Fl_Group*) and deleted with the
// peer; its user data is the element's id (see element_of).
class WidgetPeer : public Peer {
 public:
  WidgetPeer(Element& e, Fl_Widget* w, void* parent_group);
  ~WidgetPeer() override;
  void apply(const AttrName& n, const std::string& v) override;
  void place(const Rect& r) override;
  // Applies every stored attribute (once the widget exists).
  void apply_all();
  Element& element;
  Fl_Widget* widget;
};

// The element a widget made by a WidgetPeer belongs to; nullptr once it is gone.
Element* element_of(Fl_Widget* w);

}  // namespace gui::detail
