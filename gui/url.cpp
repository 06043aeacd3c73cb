// The URL opener: the desktop's opener with the path as its one argument.
#include <exception>

#include "common/debug.hpp"
#include "common/process.hpp"
#include "gui/element.hpp"

namespace gui {

bool open_url(const std::string& path) {
  if (!detail::on_gui_thread("gui::open_url")) return false;
  common::SpawnRequest req;
  // No shell: the path reaches the opener as it is, blanks and all.
  req.argv = {"xdg-open", path};
  try {
    common::run_in_background(req);
    return true;
  } catch (const std::exception& e) {
    debug::print(0, "ERROR: cannot open ", path, ": ", e.what());
    return false;
  }
}

}  // namespace gui
