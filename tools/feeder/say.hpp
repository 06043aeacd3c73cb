// The programs' messages: one whole line at a time, whichever thread speaks.
#pragma once

#include <functional>
#include <string>

namespace feeder {

// Writes the line and a newline to standard output (or to the sink) at once.
void say(const std::string& line);

// Sends every later line to `sink` instead; an empty function restores
// standard output.
void set_output(std::function<void(const std::string&)> sink);

}  // namespace feeder
