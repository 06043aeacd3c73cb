// The OpenDocument spreadsheet writer: a list of sheets (a name and rows of
// cells) becomes a spreadsheet file that spreadsheet programs open. The
// package tree is laid out in a directory the caller provides, then packed
// into the archive with the member "mimetype" first and stored.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/value.hpp"

namespace ods {

// The directories of the package tree, in the order they are made.
extern const std::vector<std::string> dirs;
// Files that must exist and are left empty ("content.xml" is filled later).
extern const std::vector<std::string> zero_len_files;

// A fixed member: its path in the package and the pieces of its text.
struct member {
  std::string path;
  std::vector<std::string_view> pieces;
};
// The fixed members, in the order they are written.
extern const std::vector<member> files;

// The fixed start and end of content.xml (22 and 3 lines).
extern const std::string_view content_header;
extern const std::string_view content_footer;
// The thumbnail picture as "begin-base64" text.
extern const std::string_view thumbnail_text;

// The XML of one cell: numbers are float cells, texts and symbols string
// cells, anything else an empty string cell. A real that is no finite
// number is a string cell holding "inf", "-inf" or "nan".
std::string cell(const zv::Value& value);
// The XML of one row of cells.
std::string row(const zv::ValueList& cells);
// The column declaration (always two columns).
std::string column();
// The XML of one sheet: its first element is the name, the others its rows.
std::string sheet(const zv::Value& sheet);

// Text made fit for XML character data and attribute values: characters
// XML does not allow are left out, invalid UTF-8 becomes U+FFFD, and
// markup characters become entities.
std::string xml_text(std::string_view s);

// The package tree below path: its directories; the empty files and the
// fixed members; the thumbnail. Each raises std::system_error on failure.
void construct_dir(const std::string& path);
void add_non_content_files(const std::string& path);
void make_thumbnail(const std::string& path);

// ods:list->ods: writes the spreadsheet of data (a list of sheets) to fname,
// relative to path unless absolute, building the package tree in path (an
// existing directory; the tree stays there). An existing fname is replaced
// whole, only once the new archive is complete. 0 when written; otherwise
// prints "ERROR: could not write spreadsheet FNAME: REASON" and gives 1.
// Nothing when path is not an existing directory (after printing its error
// on standard output).
std::optional<int> list_to_ods(const std::string& path, const std::string& fname,
                               const zv::Value& data);

}  // namespace ods
