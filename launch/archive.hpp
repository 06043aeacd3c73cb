// Archiving tests' run directories into archive blocks (bup repositories on
// the disks of [archive-disks]) and restoring them into fresh work areas.
//
// A block is named after the year and quarter, the test suite and a key of
// the run area's top directory, so one area's archivings of a quarter on
// one disk share one repository. Tests are saved grouped by the work disk
// their directory lies on, with that disk's work-area root stripped, so
// each test is stored under target/run name/test name[/item path].
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/hostinfo.hpp"
#include "common/zelvar.hpp"
#include "db/records.hpp"

namespace archive {

// archive:get-archive-disks: the [archive-disks] entries in file order;
// empty without the section.
common::DiskList get_archive_disks(const zelvar::area& area);

// A block record's id and the block's directory (a bup repository once
// something is archived into it).
struct Block {
  std::int64_t id = 0;
  std::string path;
  bool operator==(const Block&) const = default;
};

// archive:allocate-new-archive-block: registers the archive disk with the
// most free space above dneeded (1 KB blocks) and this quarter's block on
// it; nothing when no disk qualifies. The directory is not created.
std::optional<Block> allocate_new_archive_block(const std::string& run_area_home,
                                                const std::string& testsuite_name,
                                                std::int64_t dneeded, const zelvar::area& area);

// archive:run-bup: archives the tests' run directories into a new or this
// quarter's block and records the block on each archived test; with
// "save-remove" the archived directories are then removed. No archive disk
// prints the FATAL lines and throws zv::Fatal (status 1). A failed bup step
// leaves its disk group unarchived and untouched.
void run_bup(const std::string& archive_command, int run_id, const std::string& run_name,
             const std::vector<db::test>& tests, const zelvar::area& area);

// archive:bup-restore: restores each archived test into a new work area on
// the work disk with the most free space. States and statuses stay as they
// are. False when a restore failed (said on its ERROR line, which names the
// archive's log that holds bup's own output).
bool bup_restore(const std::string& archive_command, int run_id, const std::string& run_name,
                 const std::vector<db::test>& tests, const zelvar::area& area);

}  // namespace archive
