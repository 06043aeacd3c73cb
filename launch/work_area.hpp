// A test's work area: a real directory on the chosen disk, mirrored by a
// link in the link tree, recorded as the test's run directory, and filled
// with a copy of the test's source directory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "common/items.hpp"
#include "common/keys.hpp"
#include "common/zelvar.hpp"
#include "db/records.hpp"

namespace launch {

// The run's name, or the run's record (its rows part the run's single row).
using RunInfo = std::variant<std::string, db::header_rows>;
// The item's (VARIABLE value) pairs, the item path itself, or no item.
using ItemDat = std::variant<std::monostate, std::string, items::Combination>;

// (test link path, link path), or both nothing.
struct WorkAreaPaths {
  std::optional<std::string> test_link_path;
  std::optional<std::string> lnkpath;
  bool operator==(const WorkAreaPaths&) const = default;
};

// create-work-area: builds the directories and links, records them in the
// run's database and copies test_src_path into the work area. Both paths
// nothing when no source was given, when a name cannot be a directory, or
// when the work area did not come into existence after remtries more tries.
// A directory or link of the link tree that cannot be made throws zv::Fatal
// (status 1) after its ERROR line; a link tree or work area that cannot be
// created throws std::system_error to the caller.
WorkAreaPaths create_work_area(int run_id, const RunInfo& run_info, const keys::KeyValList& keyvals,
                               std::int64_t test_id,
                               const std::optional<std::string>& test_src_path,
                               const std::string& disk_path, const std::string& testname,
                               const ItemDat& itemdat, const zelvar::area& area, int remtries = 2);

// The item path of an item: the text itself, or the values joined by "/".
std::string item_path_of(const ItemDat& itemdat);

}  // namespace launch
