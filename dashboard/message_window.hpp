// The dashboard's pop-up for a message to the user.
#pragma once

#include <string>

namespace dashboard {

// Shows the text in a new small dialog without title or buttons and returns
// at once, from any thread: the dialog is made on the GUI thread.
void message_window(const std::string& text);

}  // namespace dashboard
