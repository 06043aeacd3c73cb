// For the FLTK units of the layer only: the status text of the current FLTK
// event, for the matrix's and the canvas's callbacks.
#pragma once

#include <string>

namespace gui::detail {

// The event's button (0 for none: then the buttons held) and the modifier
// keys, as status_text writes them: "B1 shift".
std::string fltk_status(int button);

}  // namespace gui::detail
