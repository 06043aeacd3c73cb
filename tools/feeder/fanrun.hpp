// The feeder driver: starts the feeder client once per counter value, one
// run after another, each with the server's address and a job to submit.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace fanrun {

inline constexpr int server_port = 22022;
inline constexpr std::int64_t last_counter = 500000;

// The host of the queue feeder server: this machine's own host name.
std::string server_host();

// The command line of one pass.
std::string command_line(const std::string& host, std::int64_t counter, int random);

// Runs one pass for every counter value from `first` to `last`, each to its
// end before the next, then prints "DONE". Returns the exit status (0).
int run_passes(std::int64_t first, std::int64_t last, const std::string& host, std::ostream& out);

}  // namespace fanrun
