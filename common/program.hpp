// Definitions that the library reads but each program supplies: the help
// text printed with the usage line, the build's source revision and the
// pop-up that shows a message to the user.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace program {

// The help text (`help`), when the program defines one.
std::optional<std::string> help();
void set_help(std::string text);
void clear_help();

// zelvar-fossil-hash: 40 hexadecimal digits of the build's revision (the
// source tree's at configuration time unless the program sets another).
std::string fossil_hash();
void set_fossil_hash(std::string hash);

// The program's name as invoked (argv[0]), for usage lines.
std::string name();
void set_name(std::string argv0);

// message-window: shows the text to the user and returns at once. A program
// with windows sets its own pop-up; by default the text is printed at level
// 0. The hook must be safe to call from any thread.
using MessageWindow = std::function<void(const std::string&)>;
void message_window(const std::string& text);
// Sets the pop-up; an empty one restores the default.
// seam: program::set_message_window
void set_message_window(MessageWindow window);

}  // namespace program
