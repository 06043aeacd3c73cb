// Line lists of configuration files: a file as its lines, and multi-line
// values as one element holding line breaks or as indented continuation
// lines.
#pragma once

#include <string>
#include <vector>

namespace configf {

// configf:file->list: the file's lines without terminators; empty when no
// file exists. Nothing is joined or expanded.
std::vector<std::string> file_to_list(const std::string& fname);

// configf:expand-multi-lines: every line break followed by nine blanks, so
// the rest of a value stands on continuation lines.
std::vector<std::string> expand_multi_lines(const std::vector<std::string>& fdat);

// configf:compress-multi-lines: a key line and the continuation lines under
// it become one element, joined by line breaks, the way the reader builds
// the value: the first continuation line without its indent, later ones
// keeping what they are indented beyond it. Other lines stay as they are,
// also continuation lines that follow no key line.
std::vector<std::string> compress_multi_lines(const std::vector<std::string>& fdat);

}  // namespace configf
