#include "runs/remove.hpp"

#include <filesystem>
#include <system_error>
#include <vector>

#include "common/debug.hpp"
#include "common/hostinfo.hpp"
#include "common/keys.hpp"
#include "launch/archive_paths.hpp"
#include "platform/regex.hpp"
#include "remote/rmt_db.hpp"
#include "runs/fetch.hpp"
#include "runs/triggers.hpp"

namespace runs {

namespace fs = std::filesystem;

namespace {

// Gives the owner rwx on every entry of the tree (directories before their
// contents, so that a closed directory can be entered); links are left
// alone, their targets are not ours to change.
void give_owner_rights(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::symlink_status(p, ec);
  if (ec || fs::is_symlink(st)) return;
  fs::permissions(p, fs::perms::owner_all, fs::perm_options::add, ec);
  if (!fs::is_directory(st)) return;
  for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec))
    give_owner_rights(it->path());
}

bool remove_tree(const std::string& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  return !ec;
}

// How many components of p lie below root: 0 when p is root itself or
// lies outside it.
std::size_t levels_below(const fs::path& p, const fs::path& root) {
  auto pi = p.begin(), ri = root.begin();
  for (; ri != root.end(); ++ri, ++pi) {
    if (ri->empty()) continue;  // a trailing "/" of the root
    if (pi == p.end() || *pi != *ri) return 0;
  }
  std::size_t n = 0;
  for (; pi != p.end(); ++pi)
    if (!pi->empty()) ++n;
  return n;
}

fs::path resolved(const std::string& path) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(fs::absolute(path, ec), ec);
  return ec ? fs::path() : r;
}

std::vector<std::string> entries_of(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  return names;
}

}  // namespace

std::string get_dir_up_n(const std::string& path, int n) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::size_t end = slash == std::string::npos ? path.size() : slash;
    if (end > start) parts.push_back(path.substr(start, end - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  const std::size_t keep = n < 0 ? parts.size()
                                 : (static_cast<std::size_t>(n) >= parts.size()
                                        ? 0
                                        : parts.size() - static_cast<std::size_t>(n));
  std::string out;
  for (std::size_t i = 0; i < keep; ++i) out += (i ? "/" : "") + parts[i];
  return "/" + out;
}

void recursive_delete_with_error_msg(const std::string& dir) {
  if (remove_tree(dir)) return;
  give_owner_rights(dir);
  if (!remove_tree(dir))
    debug::print(0, "ERROR: There was a problem removing ", dir, " with rm -f");
}

void safe_delete_test_dir(const std::string& dir) {
  for (const auto& e : entries_of(dir)) {
    const std::string p = dir + "/" + e;
    std::error_code ec;
    if (fs::is_directory(p, ec)) recursive_delete_with_error_msg(p);
  }
  const auto data_db = zv::regex::Pattern::get("testdat.db");
  for (const auto& e : entries_of(dir)) {
    const std::string p = dir + "/" + e;
    if (!data_db.found_in(p)) recursive_delete_with_error_msg(p);
  }
  recursive_delete_with_error_msg(dir);
}

namespace removal {

bool is_contained(const std::string& real, const std::string& testname, const zelvar::area& area) {
  const fs::path p = resolved(real);
  if (p.empty()) return false;
  std::vector<fs::path> roots;
  const configf::ConfigTable* conf = area.configdat.get();
  const bool has_disks = conf && conf->has_section("disks");
  if (has_disks)
    for (const auto& disk : common::get_disks(conf))
      if (disk.path && !disk.path->empty()) roots.push_back(resolved(*disk.path));
  const fs::path linktree = resolved(archive::detail::linktree_of(area));
  // The databases are never a test's directory, whatever links lead there.
  if (!linktree.empty() && levels_below(p, linktree / ".db") > 0) return false;
  if (!linktree.empty() && p == linktree / ".db") return false;
  roots.push_back(linktree);
  // A test's directory lies below the target's parts, the run name and the
  // test's name; anything higher holds other tests or runs.
  const std::size_t nkeys = conf ? keys::config_get_fields(*conf).size() : 0;
  for (const auto& root : roots)
    if (!root.empty() && levels_below(p, root) >= nkeys + 2) return true;
  // A test run without disks works in tmp_run of its own test directory, an
  // item in a directory below it.
  if (has_disks || testname.empty()) return false;
  for (fs::path d = p; d.has_relative_path(); d = d.parent_path())
    if (d.filename() == "tmp_run" && d.parent_path().filename() == testname) return true;
  return false;
}

std::optional<std::string> still_used_by_another_run(const db::test& row, const std::string& real,
                                                     const zelvar::area& area) {
  // Only a work area in the area's own tests/ directory (a test's tmp_run,
  // without [disks]) is the same for every run of the test; one of the link
  // tree or a disk belongs to one run.
  const fs::path p = resolved(real);
  const fs::path tests = resolved((area.path.empty() ? std::string(".") : area.path) + "/tests");
  if (p.empty() || tests.empty() || levels_below(p, tests) == 0) return std::nullopt;
  zv::Value ids;
  try {
    ids = rmt::get_all_run_ids(area);
  } catch (const zv::Fatal&) {
    throw;
  } catch (const std::exception& e) {
    return std::string("the runs using it cannot be read (") + e.what() + ")";
  }
  if (!ids.is_proper_list() && !ids.is_vector()) return "the runs using it cannot be read";
  for (const zv::Value& id : ids.items()) {
    if (!id.is_integer() || id.as_integer() == row.run_id) continue;
    std::vector<db::test> rows;
    try {
      zv::TestsQueryOptions q;
      q.not_in = false;
      rows = zv::get_tests_for_run(id, row.testname, {}, {}, area, q);
    } catch (const zv::Fatal&) {
      throw;
    } catch (const std::exception& e) {
      // Unknown is kept: removing what another run holds loses its results.
      return "the tests of run " + std::to_string(id.as_integer()) + " cannot be read (" +
             e.what() + ")";
    }
    for (const db::test& t : rows) {
      if (t.testname != row.testname || t.state == "DELETED" ||
          db::is_placeholder_rundir(t.rundir) || resolved(t.rundir) != p)
        continue;
      const zv::Value name = rmt::get_run_name_from_id(static_cast<int>(id.as_integer()), area);
      return "run " + std::to_string(id.as_integer()) +
             (name.is_text() ? " (" + name.as_text() + ")" : std::string()) +
             " still uses it for " + t.testname + (t.item_path.empty() ? "" : "/" + t.item_path);
    }
  }
  return std::nullopt;
}

void mark_before(const db::test& row, const std::string& mode, const zelvar::area& area) {
  const int run_id = static_cast<int>(row.run_id);
  if (mode == "remove-all")
    zv::test_set_state_status_by_id(run_id, row.id, "REMOVING", "LOCKED", std::nullopt, area);
  else if (mode == "remove-data-only")
    zv::test_set_state_status_by_id(run_id, row.id, "CLEANING", "LOCKED", std::nullopt, area);
  else if (mode == "archive-remove")
    zv::test_set_state_status_by_id(run_id, row.id, "ARCHIVE_REMOVING", std::nullopt, std::nullopt,
                                    area);
}

void remove_files(const db::test& row, const zelvar::area& area) {
  const std::string& rundir = row.rundir;
  std::error_code ec;
  // A placeholder names no directory of this test, whatever is there now
  // (another user may have made /tmp/badname): nothing on disk is touched.
  const bool placeholder = db::is_placeholder_rundir(rundir);
  std::optional<std::string> real;
  if (!placeholder && fs::exists(rundir, ec)) {
    const fs::path c = fs::canonical(rundir, ec);
    if (!ec) real = c.string();
  }
  // A work area another run still uses stays, and so does the run
  // directory when it is that work area itself.
  bool kept = false;
  debug::print_info(1, "Attempting to remove ", real ? " dir " + *real + " and " : std::string(),
                    " link ", rundir);

  if (real) {
    if (real->size() > 5 && fs::exists(*real, ec)) {
      if (!is_contained(*real, row.testname, area)) {
        debug::print(0, "ERROR: not removing ", *real,
                     ", it is no test directory below the run area's disks or link tree");
      } else if (const auto user = still_used_by_another_run(row, *real, area)) {
        debug::print(0, "WARNING: not removing ", *real, ", ", *user);
        kept = true;
      } else {
        debug::print_info(1, "Recursively removing ", *real);
        if (fs::exists(*real, ec))
          safe_delete_test_dir(*real);
        else
          debug::print(0, "WARNING: test dir ", *real, " appears to not exist or is not readable");
      }
    } else {
      debug::print(0, "WARNING: directory ", *real, " does not exist");
    }
  } else {
    debug::print(0, "WARNING: no real directory corrosponding to link ", rundir, ", nothing done");
  }

  const auto st = placeholder ? fs::file_status() : fs::symlink_status(rundir, ec);
  if (!placeholder && real && !fs::exists(st) && fs::path(*real) == resolved(rundir)) {
    // The run directory was the work area itself (a parent test's roll-up
    // directory, made by the harness) and has gone with it.
  } else if (kept && !fs::is_symlink(st) && fs::path(*real) == resolved(rundir)) {
    // The run directory is the kept work area itself (tmp_run).
  } else if (fs::is_symlink(st)) {
    debug::print_info(1, "Removing symlink ", rundir);
    std::error_code rm;
    fs::remove(rundir, rm);
    if (rm)
      debug::print(0, "ERROR:  Failed to remove symlink ", rundir, rm.message(),
                   ", attempting to continue");
  } else if (fs::is_directory(st)) {
    if (!entries_of(rundir).empty()) {
      debug::print(0, "WARNING: refusing to remove ", rundir, " as it is not empty");
    } else {
      std::error_code rm;
      fs::remove(rundir, rm);
      if (rm)
        debug::print(0, "ERROR:  Failed to remove directory ", rundir, rm.message(),
                     ", attempting to continue");
    }
  } else if (!placeholder) {
    debug::print(0, "WARNING: not removing ", rundir,
                 " as it either doesn't exist or is not a symlink");
  } else {
    debug::print(0,
                 "NOTE: the run dir for this test is undefined. Test may have already been "
                 "deleted.");
  }
}

void record_after(const db::test& row, const std::string& mode, const zelvar::area& area) {
  const int run_id = static_cast<int>(row.run_id);
  if (mode == "remove-data-only")
    zv::test_set_state_status_by_id(run_id, row.id, "NOT_STARTED", "n/a", std::nullopt, area);
  else if (mode == "archive-remove")
    zv::test_set_state_status_by_id(run_id, row.id, "ARCHIVED", std::nullopt, std::nullopt, area);
  else
    rmt::delete_test_records(run_id, static_cast<int>(row.id), area);
}

}  // namespace removal

void remove_run_directories(const std::string& target, const std::string& run_name,
                            const zelvar::area& area) {
  if (run_name.empty() || !keys::check_run_path_parts(target, run_name)) return;
  const configf::ConfigTable* conf = area.configdat.get();
  const std::size_t nkeys = conf ? keys::config_get_fields(*conf).size() : 0;
  const fs::path linktree = resolved(archive::detail::linktree_of(area));
  std::vector<fs::path> roots{linktree};
  if (conf && conf->has_section("disks"))
    for (const auto& disk : common::get_disks(conf))
      if (disk.path && !disk.path->empty()) roots.push_back(resolved(*disk.path));
  for (const auto& root : roots) {
    if (root.empty()) continue;
    const fs::path run = root / target / run_name;
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(run, ec))) continue;
    // The run's own directory: at its depth below the root, reached without
    // a link that leads elsewhere, never the databases.
    const fs::path real = resolved(run.string());
    if (real != run.lexically_normal() || levels_below(real, root) != nkeys + 1 ||
        (!linktree.empty() &&
         (real == linktree / ".db" || levels_below(real, linktree / ".db") > 0))) {
      debug::print(0, "ERROR: not removing ", run.string(),
                   ", it is no run directory below the run area's disks or link tree");
      continue;
    }
    for (const auto& name : entries_of(run.string())) {
      const fs::path entry = run / name;
      const auto st = fs::symlink_status(entry, ec);
      if (fs::is_directory(st)) {
        // What the tests' removal left: roll-up directories and the
        // directories of items' parents.
        if (removal::is_contained(entry.string(), name, area))
          recursive_delete_with_error_msg(entry.string());
        else
          debug::print(0, "ERROR: not removing ", entry.string(),
                       ", it is no test directory below the run area's disks or link tree");
      } else {
        // Links to work areas (never followed), the cached configuration,
        // pages.
        std::error_code rm;
        fs::remove(entry, rm);
        if (rm) debug::print(0, "ERROR: could not remove ", entry.string(), ": ", rm.message());
      }
    }
    std::error_code rm;
    fs::remove(run, rm);
    if (rm && fs::exists(fs::symlink_status(run, ec)))
      debug::print(0, "ERROR: could not remove the run directory ", run.string(), ": ",
                   rm.message());
  }
}

void remove_test_directory(const db::test& row, const std::string& mode, const zelvar::area& area) {
  removal::mark_before(row, mode, area);
  removal::remove_files(row, area);
  removal::record_after(row, mode, area);
}

}  // namespace runs
