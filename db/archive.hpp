// Bookkeeping of archived tests: the archive disks and their free space, the
// blocks on them and their size (main.db), the blocks allocated to a test,
// and the block that holds a test's data (column archived of tests).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/zelvar.hpp"
#include "db/records.hpp"

namespace db {

// db:archive-register-disk: the id of the disk's row (the last one when
// several match), made when missing; last_df becomes df, stamped with the
// time. A missing name or path is refused with an ERROR line: nothing.
std::optional<std::int64_t> archive_register_disk(dbstruct& h, const zelvar::area& area,
                                                  const std::optional<std::string>& bdisk_name,
                                                  const std::optional<std::string>& bdisk_path,
                                                  std::int64_t df);

// db:archive-register-block-name: the id of the block's row, made with
// last_du du (0 without one) when missing; with du, last_du becomes du,
// stamped with the time. A missing disk id or path is refused likewise.
std::optional<std::int64_t> archive_register_block_name(
    dbstruct& h, const zelvar::area& area, const std::optional<std::int64_t>& bdisk_id,
    const std::optional<std::string>& archive_path, const std::optional<std::int64_t>& du = {});

// db:archive-get-allocations: the disks holding a block allocated to the
// test whose last_df exceeds dneeded, each as #(id archive_area_name
// disk_path last_df last_df_time), once per block; () without allocations.
zv::ValueList archive_get_allocations(dbstruct& h, const zelvar::area& area,
                                      const std::string& testname, const std::string& itempath,
                                      std::int64_t dneeded);

// db:test-get-archive-block-info: #(id archive_disk_id disk_path last_du
// last_du_time creation_time), or nothing.
std::optional<zv::Value> test_get_archive_block_info(dbstruct& h, const zelvar::area& area,
                                                     std::int64_t archive_block_id);

// db:test-set-archive-block-id
void test_set_archive_block_id(dbstruct& h, const zelvar::area& area, int run_id,
                               std::int64_t test_id, std::int64_t archive_block_id);

}  // namespace db
