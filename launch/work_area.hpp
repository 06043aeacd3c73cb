// A test's work area: a real directory on the chosen disk, mirrored by a
// link in the link tree, recorded as the test's run directory, and filled
// with a copy of the test's source directory.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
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
// run's database and copies test_src_path into the work area (a copy done in
// this process that fails throws WorkAreaFailure). Both paths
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

// What keeps a launch's work area from being made or filled, as the
// launch's comment gives it after "Failed to create work area: ".
struct WorkAreaFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The work area a launch runs its test in, made and filled with a copy of
// the test's directory (test_path). With [disks]: create-work-area on the
// best disk (whose failure to find one ends the process). Without: the test
// directory's tmp_run, an item in tmp_run/<item path>, recorded as the run
// directory of the test (and of an iterated test's roll-up row), filled by
// the in-process copy with tmp_run itself left out. Gives the work area;
// throws WorkAreaFailure with the reason when it cannot be made or filled.
std::string launch_work_area(int run_id, const RunInfo& run_info, const keys::KeyValList& keyvals,
                             std::int64_t test_id, const std::string& test_path,
                             const std::string& test_name, const items::Combination& itemdat,
                             const zelvar::area& area);

// The item path of an item: the text itself, or the values joined by "/".
std::string item_path_of(const ItemDat& itemdat);

}  // namespace launch
