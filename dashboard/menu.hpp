// The main window's menu bar: "Files" ("Open", "Save", "Exit") and "Tools"
// ("Create new blah"). The start-up installs it as the program's own
// (dcommon::set_main_menu), so dcommon::main_menu makes this one.
#pragma once

#include "gui/gui.hpp"

namespace dashboard {

// A new menu bar. "Open" shows the file chooser (the choice is not used),
// "Open" and "Save" print their line with the item's printed form, "Exit"
// ends the program with status 0. GUI thread.
gui::Handle main_menu();

}  // namespace dashboard
