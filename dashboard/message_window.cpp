/*
 * Queues the making of the dialog with its own copy of the text, which outlives the caller's
 * string.
 */
#include "dashboard/message_window.hpp"

#include "gui/gui.hpp"

namespace dashboard {

void message_window(const std::string& text) {
  gui::post([text] {
    gui::Handle label = gui::label(text);
    gui::set(label, "MARGIN", "40x40");
    gui::show(gui::dialog(gui::vbox({label})));
  });
}

}  // namespace dashboard
