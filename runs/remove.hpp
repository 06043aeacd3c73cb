// Removing a test's work files: the real work area it ran in and the entry
// of the link tree through which the run reaches it, with the test marked in
// the run database before anything goes and its records handled only after
// the files are gone.
#pragma once

#include <optional>
#include <string>

#include "common/zelvar.hpp"
#include "db/records.hpp"

namespace runs {

// runs:remove-test-directory: mode "remove-all" (records deleted after the
// removal), "remove-data-only" (NOT_STARTED/n/a after) or "archive-remove"
// (ARCHIVED after, status untouched). A real directory is removed only when
// it lies inside one of the area's [disks] directories or the link tree
// (without [disks], also the test's own tmp_run work area); the records are
// handled as the mode says either way.
void remove_test_directory(const db::test& row, const std::string& mode, const zelvar::area& area);

// After the whole run is removed: its directory of the link tree
// (<linktree>/<target>/<run>: the cached configuration, roll-up directories)
// and of each [disks] directory (what is left of its tests' work areas).
// Each is removed only at its depth below its root and reached without a
// link that leads elsewhere; each directory in it only as a test's
// directory may be (removal::is_contained).
void remove_run_directories(const std::string& target, const std::string& run_name,
                            const zelvar::area& area);

// runs:safe-delete-test-dir: sub-directories first, then every entry whose
// path does not match "testdat.db", then the directory itself.
void safe_delete_test_dir(const std::string& dir);

// runs:recursive-delete-with-error-msg: removes the tree; after a failure
// gives the owner rwx throughout and tries once more, with an ERROR line when
// that fails too.
void recursive_delete_with_error_msg(const std::string& dir);

// get-dir-up-n: the path without its last n components, always starting
// with "/" (a count at or above the number of components gives "/").
std::string get_dir_up_n(const std::string& path, int n = 1);

// The three steps of remove_test_directory, for callers that must stop
// between them (and for the tests that check what a stop leaves behind).
namespace removal {
void mark_before(const db::test& row, const std::string& mode, const zelvar::area& area);
void remove_files(const db::test& row, const zelvar::area& area);
void record_after(const db::test& row, const std::string& mode, const zelvar::area& area);
// Whether real (a path with its links resolved) lies where the area keeps
// work areas: inside a [disks] directory or the link tree, or, without
// [disks], in the tmp_run work area of the named test or below it.
// Why real, a work area in the area's tests/ directory, must stay: a run
// other than row's, not deleted, has a row of the same test whose run
// directory is that same directory (or those rows cannot be read). Nothing
// for any other directory.
std::optional<std::string> still_used_by_another_run(const db::test& row, const std::string& real,
                                                     const zelvar::area& area);
bool is_contained(const std::string& real, const std::string& testname, const zelvar::area& area);
}  // namespace removal

}  // namespace runs
