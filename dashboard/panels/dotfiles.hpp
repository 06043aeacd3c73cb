// Per-user dot files in ~/.zelvar, each holding one value in the printed
// notation, and the list of known run areas kept in the dot file "areas".
// Dot files are data: they are read, never evaluated.
#pragma once

#include <map>
#include <string>

#include "dashboard/panels/records.hpp"
#include "platform/value.hpp"

namespace dcommon {

// Area name to the area's data.
using areas_table = std::map<std::string, dboard::area_data>;

// <home>/.zelvar/<name>; makes <home>/.zelvar (one level) when nothing of
// that name is there. The home is common::home, else the account's home
// directory. Throws std::runtime_error for a name holding "/", an empty
// name, "." or "..", with no home directory, or when the directory cannot
// be made.
std::string get_dot_file_pathn(const std::string& name);

// Writes the value, pretty-printed, to a new file beside fname that is then
// renamed into place: a failure leaves the old file as it was. Throws
// std::runtime_error naming the file when it cannot be written.
void write_dotfile(const std::string& fname, const zv::Value& dat);

// The first value of the file; the empty list when the file does not exist
// or holds no value. Throws zv::ReadError naming the file when it does not
// parse, std::runtime_error when it cannot be read.
zv::Value read_dotfile(const std::string& fname);

// One pair (name . path) per known area, in the table's order.
zv::Value data_get_areas(const areas_table& areas);
// Writes data_get_areas to the dot file "areas".
void dotfiles_save_areas(const areas_table& areas);
// Enters every (name . path) of the dot file "areas", in order, with its
// path and an empty updater table; a later name replaces an earlier one. An
// entry that is not a pair of two texts is skipped with a WARNING line. A
// missing file adds nothing.
void read_areas_init_data(areas_table& areas);

}  // namespace dcommon
