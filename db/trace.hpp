// Reporting of errors caught around database operations.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace db {

// The chain of calls that led to an error, as far as it is known: the
// operation that caught it. Written to standard error.
void print_call_chain(std::string_view where);
// The SQLite status of an error ("busy", "done" ...); nothing when the
// error does not come from SQLite.
std::optional<std::string> error_status(const std::exception& e);
// The error written as a list, for the "exn=" lines.
std::string error_as_list(const std::exception& e);

}  // namespace db
