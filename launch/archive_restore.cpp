/*
 * Restores archived tests one after the other, each into a freshly made work area. For each test
 * the relative path and the block's directory are worked out first, then the work area is created,
 * and only then is the record read again, because the run directory in it tells bup where to put
 * the data. A failed bup command does not stop the loop; it is remembered in the result.
 */
#include <sys/stat.h>

#include "common/configf.hpp"
#include "common/debug.hpp"
#include "common/keys.hpp"
#include "common/state.hpp"
#include "common/utils.hpp"
#include "db/files.hpp"
#include "launch/archive.hpp"
#include "launch/archive_paths.hpp"
#include "launch/disk.hpp"
#include "launch/rundb_calls.hpp"
#include "launch/work_area.hpp"
#include "remote/rmt_db.hpp"

namespace archive {

namespace {

// lstat looks at the link itself, so a link whose directory is gone still counts.
bool is_link(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The block's directory recorded for the block id; nothing without a row.
std::optional<std::string> archive_path_of(std::int64_t block_id, const zelvar::area& area) {
  // The directory is the third column; a shorter row or one without text there counts as no row.
  const zv::Value row = rmt::test_get_archive_block_info(block_id, area);
  if (!row.is_vector() || row.size() < 3 || !row[2].is_text()) return std::nullopt;
  return row[2].as_text();
}

// Keeps and skips the same pairs as the path building in detail does, so the names given to the
// work area match the path's target.
keys::KeyValList key_val_list(const db::test& t, const zelvar::area& area) {
  keys::KeyValList out;
  const zv::Value pairs = rmt::get_key_val_pairs(static_cast<int>(t.run_id), area);
  if (!pairs.is_proper_list()) return out;
  for (const zv::Value& kv : pairs.items())
    if (kv.is_proper_list() && kv.size() >= 2) out.push_back({kv[0].display(), kv[1].display()});
  return out;
}

}  // namespace

bool bup_restore(const std::string& /*archive_command*/, int /*run_id*/,
                 const std::string& run_name, const std::vector<db::test>& tests,
                 const zelvar::area& area) {
  const configf::ConfigTable* configdat = area.configdat.get();
  const std::string bup = configf::lookup(configdat, "archive", "bup").value_or("bup");
  const std::string linktree = detail::linktree_of(area);
  const std::string testsuite = common::get_testsuite_name(area);
  bool restored = true;

  for (const db::test& t : tests) {
    if (detail::is_toplevel_with_items(t, area)) continue;
    // Asked anew for each test, as earlier restores use up space on the disks.
    const std::optional<std::string> best_disk =
        configdat ? launch::get_best_disk(*configdat) : std::nullopt;
    const auto partial = detail::partial_path(t, run_name, area);
    // partial_path has already printed the reason.
    if (!partial) continue;
    const std::string full_name = db::test_make_full_name(t.testname, t.item_path);
    const std::string link_path = linktree + "/" + *partial;
    // The link test keeps dangling links in play, so the path of a removed directory is still
    // found.
    const std::optional<std::string> old_physical =
        common::file_exists(link_path) || is_link(link_path)
            ? std::optional(detail::resolve_links(link_path))
            : std::nullopt;
    const std::optional<std::string> archive_path = archive_path_of(t.archived, area);
    // bup's own form of a path: save name, then its newest save, then the path inside. Suite "ts"
    // and run 12 give "ts-12/latest/" and the partial path.
    const std::string bup_path = testsuite + "-" + std::to_string(t.run_id) + "/latest/" + *partial;

    if (old_physical && common::file_exists(*old_physical))
      debug::print(0, "ERROR: the old directory ", *old_physical,
                   ", still exists! This should not be.");
    if (!archive_path) {
      debug::print(0, "ERROR: No archive path in the record for run-id=", t.run_id,
                   " test-id=", t.id);
      continue;
    }
    if (!best_disk) {
      debug::print(0, "ERROR: no work disk to restore ", full_name, " into (no [disks] section)");
      continue;
    }
    // Used for the message only; the destination comes from the record.
    const std::string new_physical = *best_disk + "/" + *partial;
    const int test_run = static_cast<int>(t.run_id);
    launch::create_work_area(test_run, run_name, key_val_list(t, area), t.id, std::nullopt,
                             *best_disk, t.testname, t.item_path, area);
    const auto fetched = launch::rundb::get_test_info_by_id(test_run, t.id, area);
    // Ends the whole call, not just this test; the use of fetched below relies on that.
    if (!fetched)
      debug::fatal("ERROR: unable to get data for run-id=", t.run_id, ", test-id=", t.id);
    // bup creates the last component of the restored path itself, so it must be pointed at the
    // parent: for /w/v1/r1/t it fills t inside /w/v1/r1. The system resolves the "..", so the run
    // directory must exist by now.
    const std::string destination = fetched->rundir + "/..";
    debug::print_info(0, "Restoring archived data to ", new_physical, " from archive in ",
                      *archive_path, " ... ", bup_path);
    const std::string log = detail::archive_log(*archive_path);
    const int code = detail::run_bup_step(
        bup, {"-d", *archive_path, "restore", "-C", destination, bup_path}, log);
    if (code != 0) {
      debug::print(0, "ERROR: bup restore of ", bup_path, " failed with exit code ", code, ", see ",
                   log);
      restored = false;
    }
  }
  return restored;
}

}  // namespace archive
