// Small stateless conversions: loose numbers, normalised paths, list
// helpers, the index of a sparse table, colour names and the decoding of
// encoded strings (the command information handed to a launched test).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/value.hpp"

namespace common {

// any->number: a number as it is; a text or symbol that spells a decimal
// number gives that number (an integer unless it has a point or exponent);
// anything else nothing.
std::optional<zv::Value> any_to_number(const zv::Value& v);
// The same for a text.
std::optional<zv::Value> text_to_number(std::string_view text);
// any->number-if-possible
zv::Value any_to_number_if_possible(const zv::Value& v);

// The comma-separated parts of text, empty parts dropped, nothing trimmed.
std::vector<std::string> split_commas(const std::string& text);

// The parts with `sep` between each two.
std::string join(const std::vector<std::string>& parts, std::string_view sep);

// The current directory; nothing when it cannot be read (removed, no access).
std::optional<std::string> current_directory();
// True when something exists at path (following a final link).
bool file_exists(const std::string& path);
// True when the name is there, a dangling link included.
bool name_exists(const std::string& path);
// True when path names a directory (following links).
bool is_directory(const std::string& path);

// nice-path: absolute (joined to the current directory) and normalised by
// text alone: empty and "." components dropped, ".." removing the one before
// (never above the root), no trailing "/". Links are not resolved.
std::string nice_path(std::string_view path);

// common:max over a non-empty list of numbers; a real when any is a real.
// Throws std::invalid_argument for an empty list or a non-number.
zv::Value max(const zv::ValueList& numbers);

// common:list-is-sublist: a is a leading part of b.
template <class T>
bool list_is_sublist(const std::vector<T>& a, const std::vector<T>& b) {
  if (a.size() > b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!(a[i] == b[i])) return false;
  return true;
}

// One entry of a sparse table.
struct SparseEntry {
  zv::Value row, col, value;
};
// Each distinct key with its number from 1, the most recently numbered first.
using SparseIndex = std::vector<std::pair<zv::Value, int>>;
using SparseProc = std::function<void(int row_num, int col_num, const zv::Value& row_key,
                                      const zv::Value& col_key, const zv::Value& value)>;
// common:sparse-list-generate-index: (row index, column index); proc, when
// set, sees each entry with its numbers once its keys are numbered.
std::pair<SparseIndex, SparseIndex> sparse_list_generate_index(const std::vector<SparseEntry>& data,
                                                               const SparseProc& proc = nullptr);

// common:name->iup-color: "R G B" for red, grey and orange (any case);
// nothing for other names.
std::optional<std::string> name_to_iup_color(std::string_view name);

// common:read-encoded-string: Base64 of the compressed printed form of one
// value, or of the printed form alone. Malformed input prints "ERROR:
// received bad encoded string ..." and a trace of the calls, and gives false.
zv::Value read_encoded_string(std::string_view text);
// The text read_encoded_string takes: printed form, compressed, Base64.
std::string make_encoded_string(const zv::Value& v);

}  // namespace common
