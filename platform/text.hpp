// Small text helpers shared by every layer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zv {

// The text without the white space at either end.
std::string trim(std::string_view s);

// The words of the text, split at white space; empty words are dropped.
std::vector<std::string> split_words(std::string_view text);

// This machine's name; "unknown" when it cannot be read.
std::string host_name();

}  // namespace zv
