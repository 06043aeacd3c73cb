// Real windows over FLTK.
#include "common/debug.hpp"
#include "gui/kinds.hpp"

namespace gui::detail {

Backend& fltk_backend() { debug::fatal("ERROR: real windows are not available in this build"); }

}  // namespace gui::detail

namespace gui::detail {
std::unique_ptr<Peer> DialogElement::make_fltk_peer(void*) { return nullptr; }
std::unique_ptr<Peer> FrameElement::make_fltk_peer(void*) { return nullptr; }
std::unique_ptr<Peer> TabsElement::make_fltk_peer(void*) { return nullptr; }
std::unique_ptr<Peer> LabelElement::make_fltk_peer(void*) { return nullptr; }
std::unique_ptr<Peer> ButtonElement::make_fltk_peer(void*) { return nullptr; }
std::unique_ptr<Peer> TextElement::make_fltk_peer(void*) { return nullptr; }
std::unique_ptr<Peer> ListElement::make_fltk_peer(void*) { return nullptr; }
std::unique_ptr<Peer> ToggleElement::make_fltk_peer(void*) { return nullptr; }
std::unique_ptr<Peer> ValuatorElement::make_fltk_peer(void*) { return nullptr; }
}  // namespace gui::detail
