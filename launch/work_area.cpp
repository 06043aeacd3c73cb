#include "launch/work_area.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "common/debug.hpp"
#include "common/process.hpp"
#include "common/spawn.hpp"
#include "common/state.hpp"
#include "common/utils.hpp"
#include "launch/dir_names.hpp"
#include "launch/disk.hpp"
#include "launch/rundb_calls.hpp"
#include "launch/tree_copy.hpp"
#include "remote/rmt.hpp"

namespace launch {

namespace {

bool is_symlink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

[[noreturn]] void system_fail(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), " - " + what);
}

// Creates each missing component in turn. A component that exists is left
// as it is, whatever it is; one made meanwhile by another process counts as
// made.
void make_dirs(const std::string& path) {
  std::size_t pos = 0;
  while (true) {
    std::size_t slash = path.find('/', pos);
    std::string part = path.substr(0, slash);
    struct stat st;
    if (!part.empty() && ::lstat(part.c_str(), &st) != 0 && ::mkdir(part.c_str(), 0777) != 0 &&
        errno != EEXIST)
      system_fail("cannot create directory " + part);
    if (slash == std::string::npos) return;
    pos = slash + 1;
  }
}

// The handlers that cannot go on end the process; their lines have two
// blanks after "ERROR:".
[[noreturn]] void fail(const std::string& what, const std::string& path, const std::exception& e) {
  debug::fatal("ERROR:  ", what, " ", path, e.what(), ", exiting");
}

std::string join(const std::vector<std::string>& parts) {
  std::string s;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) s += '/';
    s += parts[i];
  }
  return s;
}

std::string run_name_of(const RunInfo& run_info) {
  if (auto* name = std::get_if<std::string>(&run_info)) return *name;
  const auto& rec = std::get<db::header_rows>(run_info);
  if (rec.rows.empty()) return "";
  auto v = db::get_value_by_header(rec.rows.front(), rec.header, "runname");
  return v && !v->is_false() ? v->display() : "";
}

// The configured command's placeholders become quoted words, in one pass, so
// that a path never has its own text taken for a placeholder.
std::string fill_copy_command(const std::string& tmpl, const std::string& src,
                              const std::string& targ) {
  static const std::string src_key = "TEST_SRC_PATH", targ_key = "TEST_TARG_PATH";
  std::string out;
  std::size_t i = 0;
  while (i < tmpl.size()) {
    if (tmpl.compare(i, src_key.size(), src_key) == 0) {
      out += common::shell_quote(src);
      i += src_key.size();
    } else if (tmpl.compare(i, targ_key.size(), targ_key) == 0) {
      out += common::shell_quote(targ);
      i += targ_key.size();
    } else {
      out += tmpl[i++];
    }
  }
  return out;
}

// Waits for the child; a child that cannot be started counts as a failure.
int run_child(const common::SpawnRequest& request) {
  try {
    return common::wait_status(common::spawn(request).pid);
  } catch (const std::system_error& e) {
    debug::print(0, "ERROR: ", e.what());
    return -1;
  }
}

// A configured copy command is the area's own, so the shell runs it, with
// this process's output.
int run_copy_shell(const std::string& cmd) {
  common::SpawnRequest r;
  r.argv = common::shell_argv(cmd);
  return run_child(r);
}

// The copy done here, as an archive-mode copy would leave it, its listing
// appended to the work area's log.
void copy_in_process(const std::string& src, const std::string& work_area,
                     const std::vector<std::string>& leave_out = {}) {
  if (auto failure = copy_tree(src, work_area, work_area + "/zv_launch.log", leave_out)) {
    debug::print(0, "ERROR: problem with copying ", src, " to ", work_area, ": ", *failure);
    throw WorkAreaFailure("cannot copy " + src + " to " + work_area + ": " + *failure);
  }
}

// Copies the source into the work area. A configured command's failure is
// reported and the work area used as it is; the copy done here throws
// WorkAreaFailure: a test must not run on what an earlier copy left.
void copy_source(const zelvar::area& area, const std::string& src, const std::string& test_path) {
  if (auto tmpl = configf::lookup(area.configdat.get(), "setup", "testcopycmd")) {
    const std::string shown = fill_copy_command(*tmpl, src, test_path);
    if (run_copy_shell(shown) != 0) debug::print(0, "ERROR: problem with running \"", shown, "\"");
    return;
  }
  copy_in_process(src, test_path);
}

// One lock for each test's link: the items of a test share its link and
// directory and are set up one at a time; other tests go on beside them.
std::mutex& test_link_mutex(const std::string& lnkpath) {
  static std::mutex table_mutex;
  static std::unordered_map<std::string, std::unique_ptr<std::mutex>> table;
  std::lock_guard lock(table_mutex);
  auto& m = table[lnkpath];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

}  // namespace

std::string item_path_of(const ItemDat& itemdat) {
  if (auto* text = std::get_if<std::string>(&itemdat)) return *text;
  std::vector<std::string> values;
  if (auto* pairs = std::get_if<items::Combination>(&itemdat))
    for (const auto& [var, value] : *pairs) values.push_back(value);
  return join(values);
}

WorkAreaPaths create_work_area(int run_id, const RunInfo& run_info, const keys::KeyValList& keyvals,
                               std::int64_t test_id,
                               const std::optional<std::string>& test_src_path,
                               const std::string& disk_path, const std::string& testname,
                               const ItemDat& itemdat, const zelvar::area& area, int remtries) {
  const configf::ConfigTable* configdat = area.configdat.get();
  const std::string item_path = item_path_of(itemdat);
  const std::string runname = run_name_of(run_info);
  std::vector<std::string> key_values;
  for (const auto& [key, value] : keyvals) key_values.push_back(value);

  std::vector<std::string> names = key_values;
  names.push_back(runname);
  names.push_back(testname);
  std::optional<std::string> bad = first_unusable_dir_name(names);
  if (!bad && !is_usable_item_path(item_path)) bad = item_path;
  if (bad) {
    debug::print(0, "ERROR: cannot make a work area for test ", testname, ": \"", *bad,
                 "\" is not a usable directory name");
    return {};
  }

  const std::string target = join(key_values);
  const std::string toptest_path = disk_path + "/" + target + "/" + runname + "/" + testname;
  const bool iterated = !item_path.empty();
  const std::string test_path = iterated ? toptest_path + "/" + item_path : toptest_path;
  // The set-up's absolute link tree when there is one, so that the recorded
  // run directories do not depend on the current directory.
  const std::string linktree =
      !area.linktree.empty()
          ? area.linktree
          : configf::lookup(configdat, "setup", "linktree").value_or(area.path + "/runs");
  const std::string lnkbase = linktree + "/" + target + "/" + runname;
  const std::string lnkpath = lnkbase + "/" + testname;
  const std::string test_link_path = iterated ? lnkpath + "/" + item_path : lnkpath;
  const std::string item_link = lnkpath + "/" + item_path;

  // A test's link and directories are made by one of its launches at a
  // time: its items share them, and launches run side by side. Directories
  // that several tests share (the link tree's run directory) may be made by
  // two at once, which make_dirs allows. The copy below is not held back.
  std::unique_lock links(test_link_mutex(lnkpath));
  // The test's directory and its top-level test's: one commit.
  std::optional<rmt::FoldedWrites> fold;
  fold.emplace(run_id, area);
  rundb::general_call("test-set-rundir-shortdir", run_id, area,
                      {test_link_path, test_path, testname, item_path});

  debug::print(2, "INFO:\n       lnkbase=", lnkbase, "\n       lnkpath=", lnkpath,
               "\n  toptest-path=", toptest_path, "\n     test-path=", test_path);

  if (!common::file_exists(linktree)) {
    debug::print(0, "WARNING: linktree did not exist! Creating it now at ", linktree);
    make_dirs(linktree);
  }
  if (!common::file_exists(lnkbase)) {
    try {
      make_dirs(lnkbase);
    } catch (const std::exception& e) {
      debug::print(0, "ERROR: Problem creating linktree base at ", lnkbase);
      debug::print(0, e.what());
    }
  }
  if (iterated) {
    std::string parent = item_link.substr(0, item_link.rfind('/'));
    debug::print_info(2, "Creating iterated parent ", parent);
    try {
      make_dirs(parent);
    } catch (const std::exception& e) {
      fail("Failed to create directory", parent, e);
    }
  }
  try {
    if (is_symlink(lnkpath) && ::unlink(lnkpath.c_str()) != 0) system_fail("cannot remove");
  } catch (const std::exception& e) {
    fail("Failed to remove symlink", lnkpath, e);
  }
  try {
    if (!common::file_exists(lnkpath) && !is_symlink(lnkpath) &&
        ::symlink(toptest_path.c_str(), lnkpath.c_str()) != 0)
      system_fail("cannot create link");
  } catch (const std::exception& e) {
    fail("Failed to create symlink", lnkpath, e);
  }

  {
    bool known = false;
    common::toptest_paths.with([&](auto& paths) {
      auto it = paths.find(testname);
      known = it != paths.end() && it->second;
    });
    if (!known) {
      std::optional<std::string> rundir;
      if (auto row = rundb::get_test_info_by_id(run_id, test_id, area)) rundir = row->rundir;
      common::toptest_paths.with([&](auto& paths) { paths[testname] = rundir; });
      std::string shortdir = lnkpath;
      if (common::file_exists(lnkpath)) {
        if (char* real = ::realpath(lnkpath.c_str(), nullptr)) {
          shortdir = real;
          std::free(real);
        }
      }
      rundb::general_call("test-set-rundir-shortdir", run_id, area,
                          {lnkpath, shortdir, testname, ""});
      if (!rundir || !common::is_directory(toptest_path)) {
        debug::print_info(2, "Creating ", toptest_path, " and link ", lnkpath);
        try {
          make_dirs(toptest_path);
        } catch (const std::exception&) {
          // The work area is checked again below.
        }
        common::toptest_paths.with([&](auto& paths) { paths[testname] = toptest_path; });
      }
    }
  }
  fold.reset();

  if (iterated) {
    debug::print(2, "Setting up sub test run area");
    debug::print(2, " - creating run area in ", test_path);
    try {
      make_dirs(test_path);
    } catch (const std::exception& e) {
      fail("Failed to create directory", test_path, e);
    }
    debug::print(2, " - creating link from: ", test_path, "\n",
                 "                   to: ", item_link);
    try {
      if (is_symlink(item_link) && ::unlink(item_link.c_str()) != 0) system_fail("cannot remove");
      if (!common::file_exists(item_link) && ::symlink(test_path.c_str(), item_link.c_str()) != 0)
        system_fail("cannot create link");
    } catch (const std::exception& e) {
      fail("Failed to re-create link", item_link, e);
    }
  }

  if (!common::is_directory(test_path)) make_dirs(test_path);
  links.unlock();

  if (test_src_path && common::is_directory(test_path)) {
    copy_source(area, *test_src_path, test_path);
    return {test_link_path, lnkpath};
  }
  if (test_src_path && remtries > 0) {
    debug::print(0, "ERROR: Failed to create work area at ", test_path, " with link at ", item_link,
                 ", remaining attempts ", remtries);
    return create_work_area(run_id, run_info, keyvals, test_id, test_src_path, disk_path, testname,
                            itemdat, area, remtries - 1);
  }
  return {};
}

namespace {

// Without [disks] a test runs below its own directory, in tmp_run, an item
// in tmp_run/<item path>, so that items running side by side keep their
// logs and data apart. The copy of the test's directory leaves tmp_run out.
std::string work_area_in_test_dir(int run_id, const std::string& test_path,
                                  const std::string& test_name, const std::string& item_path,
                                  const zelvar::area& area) {
  const std::string base = test_path + "/tmp_run";
  const std::string work_area = item_path.empty() ? base : base + "/" + item_path;
  rundb::general_call("test-set-rundir-shortdir", run_id, area,
                      {work_area, work_area, test_name, item_path});
  // The roll-up row of an iterated test: its page goes to tmp_run.
  if (!item_path.empty())
    rundb::general_call("test-set-rundir-shortdir", run_id, area, {base, base, test_name, ""});
  try {
    make_dirs(work_area);
  } catch (const std::system_error& e) {
    throw WorkAreaFailure("cannot create directory " + work_area + ": " + e.code().message());
  }
  copy_in_process(test_path, work_area, {"tmp_run"});
  return work_area;
}

// The description of a failure, without the lead-in of the fatal lines.
std::string reason_of(const std::exception& e) {
  std::string what = e.what();
  if (what.rfind(" - ", 0) == 0) what.erase(0, 3);
  return what;
}

}  // namespace

std::string launch_work_area(int run_id, const RunInfo& run_info, const keys::KeyValList& keyvals,
                             std::int64_t test_id, const std::string& test_path,
                             const std::string& test_name, const items::Combination& itemdat,
                             const zelvar::area& area) {
  const configf::ConfigTable* cfg = area.configdat.get();
  const std::string item_path = item_path_of(itemdat);
  if (!is_usable_item_path(item_path))
    throw WorkAreaFailure("\"" + item_path + "\" is not a usable directory name");
  const auto disk = cfg ? get_best_disk(*cfg) : std::nullopt;
  if (!disk) {
    debug::print(0,
                 "WARNING: No disk work area specified - running in the test directory under "
                 "tmp_run");
    return work_area_in_test_dir(run_id, test_path, test_name, item_path, area);
  }
  std::optional<std::string> work_area;
  try {
    work_area = create_work_area(run_id, run_info, keyvals, test_id, test_path, *disk, test_name,
                                 itemdat, area)
                    .test_link_path;
  } catch (const WorkAreaFailure&) {
    throw;
  } catch (const std::exception& e) {
    throw WorkAreaFailure(reason_of(e));
  }
  if (!work_area) throw WorkAreaFailure("no directory for it on " + *disk);
  debug::print_info(2, "Using work area ", *work_area);
  return *work_area;
}

}  // namespace launch
