/*
 * Works out the relative path that a test has both in the link tree and in an archive, and runs
 * single bup commands, with their output collected in a log when one is given. The path is put
 * together from the key values of the record's own run, the run name handed in, the test name and
 * the item path, and is given out only once these parts pass the name checks. No state is kept
 * between calls. An unusable name comes back as nothing, and a bup that cannot be run as code 127,
 * each after an ERROR line.
 */
#include "launch/archive_paths.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <system_error>

#include "common/configf.hpp"
#include "common/debug.hpp"
#include "common/process.hpp"
#include "common/spawn.hpp"
#include "common/time_text.hpp"
#include "db/files.hpp"
#include "launch/dir_names.hpp"
#include "platform/clock.hpp"
#include "remote/rmt_db.hpp"

namespace archive::detail {

std::string linktree_of(const zelvar::area& area) {
  if (!area.linktree.empty()) return area.linktree;
  return configf::lookup(area.configdat.get(), "setup", "linktree").value_or(area.path + "/runs");
}

// The record is looked at first, so the item count is asked for top-level records only. A reply
// that is no integer counts as no items.
bool is_toplevel_with_items(const db::test& t, const zelvar::area& area) {
  if (!db::test_get_is_toplevel(t)) return false;
  const zv::Value n = rmt::test_toplevel_num_items(static_cast<int>(t.run_id), t.testname, area);
  return n.is_integer() && n.as_integer() > 0;
}

namespace {

// The values keep the order of the reply, which decides how the directories nest. Malformed pairs
// are skipped.
std::vector<std::string> key_values(const db::test& t, const zelvar::area& area) {
  std::vector<std::string> values;
  const zv::Value pairs = rmt::get_key_val_pairs(static_cast<int>(t.run_id), area);
  if (!pairs.is_proper_list()) return values;
  for (const zv::Value& kv : pairs.items())
    if (kv.is_proper_list() && kv.size() >= 2) values.push_back(kv[1].display());
  return values;
}

// Empty parts at the front leave no slash, later ones do: {"", "a"} gives "a", {"a", "", "b"}
// gives "a//b".
std::string joined(const std::vector<std::string>& parts) {
  std::string s;
  for (const auto& p : parts) {
    if (!s.empty()) s += '/';
    s += p;
  }
  return s;
}

}  // namespace

std::string target_of(const db::test& t, const zelvar::area& area) {
  return joined(key_values(t, area));
}

std::optional<std::string> partial_path(const db::test& t, const std::string& run_name,
                                        const zelvar::area& area) {
  std::vector<std::string> names = key_values(t, area);
  // Joined before the run name and test name are added to the list, which from then on serves only
  // the name check.
  const std::string target = joined(names);
  names.push_back(run_name);
  names.push_back(t.testname);
  std::optional<std::string> bad = launch::first_unusable_dir_name(names);
  if (!bad && !launch::is_usable_item_path(t.item_path)) bad = t.item_path;
  const std::string full_name = db::test_make_full_name(t.testname, t.item_path);
  if (bad) {
    debug::print(0, "ERROR: cannot use test ", full_name, ": \"", *bad,
                 "\" is not a usable directory name");
    return std::nullopt;
  }
  return target + "/" + run_name + "/" + full_name;
}

// Only the last component is followed; links among the parent directories stay as written. A
// dangling link gives the path it names, though nothing exists there.
std::string resolve_links(const std::string& path) {
  std::string current = path;
  // Bounded, as the system's own resolution is: a loop of links ends here.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    // Some file systems report size 0 for a link, hence the 4096. readlink adds no terminator, so
    // the string is cut to the length it returns.
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 4096), '\0');
    const ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
    if (n < 0) break;
    target.resize(static_cast<std::size_t>(n));
    // A relative target counts from the link's own directory: /a/b/l naming ../c becomes
    // /a/b/../c, with the ".." left in.
    if (!target.empty() && target.front() != '/') {
      const auto slash = current.rfind('/');
      target = (slash == std::string::npos ? std::string() : current.substr(0, slash + 1)) + target;
    }
    current = target;
  }
  return current;
}

std::string archive_log(const std::string& archive_path) {
  return archive_path + "/zv_archive.log";
}

int run_bup_step(const std::string& bup, const std::vector<std::string>& args,
                 const std::optional<std::string>& log) {
  try {
    if (!log) {
      const common::ChildEnd end = common::run_n_wait(bup, args);
      return end.normal ? end.code : 128 + end.code;
    }
    // bup's and git's own lines (hints, tracebacks) go to the log, each
    // call after a line that names it.
    {
      // The inner block closes the stream before bup starts, so the naming line is in the file
      // ahead of bup's output.
      std::ofstream head(*log, std::ios::app);
      head << "=== " << common::format_local_time(zv::clock::now(), "%Y-%m-%d %H:%M:%S") << " "
           << bup;
      for (const auto& a : args) head << " " << a;
      head << "\n";
      // A log that cannot be opened ends the step here: bup is not started and the caller gets
      // 127.
      if (!head) throw std::system_error(errno, std::generic_category(), "cannot write " + *log);
    }
    common::SpawnRequest request;
    request.argv = {bup};
    request.argv.insert(request.argv.end(), args.begin(), args.end());
    request.out = request.err = common::Stream::file;
    request.out_file = request.err_file = *log;
    const common::Spawned child = common::spawn(request);
    const int status = common::wait_status(child.pid);
    // An exit with 3 gives 3; a kill by signal 9 gives 128 + 9 = 137.
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  } catch (const std::system_error& e) {
    debug::print(0, "ERROR: cannot run ", bup, ": ", e.what());
    return 127;
  }
}

}  // namespace archive::detail
