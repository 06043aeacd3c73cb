// tests:summarize-items and the page it writes: the roll-up page of an
// iterated test, zelvar-rollup-<test>.html in the top-level test's directory.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <iostream>
#include <map>
#include <string>
#include <system_error>

#include "common/debug.hpp"
#include "common/state.hpp"
#include "common/utils.hpp"
#include "launch/summaries.hpp"
#include "launch/test_status.hpp"
#include "platform/clock.hpp"
#include "platform/file_watch.hpp"
#include "platform/html.hpp"
#include "platform/html_builder.hpp"
#include "remote/rmt_db.hpp"
#include "stores/identity.hpp"

namespace tests {

namespace {

using zv::html_escape;
using zv::Value;

std::string text_of(const Value& v) { return v.is_text() ? v.as_text() : v.display(); }

// The time of a regeneration's start as the lock file records it, in
// microseconds of the system clock.
std::int64_t stamp_now() { return static_cast<std::int64_t>(zv::clock::now() * 1e6); }

// The roll-up's lock: an advisory lock (flock) on the lock file beside the
// page, which its holder made and removes when it is done. The holder writes
// its host, process id and the time it began into the file. The kernel lets
// it go with its holder, so a dead holder blocks no one.
class RollupLock {
 public:
  explicit RollupLock(std::string path) : path_(std::move(path)) {}
  ~RollupLock() { release(); }
  RollupLock(const RollupLock&) = delete;
  RollupLock& operator=(const RollupLock&) = delete;

  // One attempt: true when this process holds the lock now. Otherwise the
  // file stays open, so that its holder's close is the notice to try again.
  bool try_take() {
    for (int tries = 0; tries < 100; ++tries) {
      // The umask decides its mode: in a shared area the group takes it too.
      if (fd_ < 0) fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      if (fd_ < 0)
        throw std::system_error(errno, std::generic_category(), "cannot open lock file " + path_);
      if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK || errno == EINTR) return false;
        throw std::system_error(errno, std::generic_category(), "cannot lock " + path_);
      }
      // Taken: it is the lock only while the file is still the one at the
      // path (its holder may have removed it meanwhile).
      struct stat mine, there;
      if (::fstat(fd_, &mine) == 0 && ::stat(path_.c_str(), &there) == 0 &&
          mine.st_ino == there.st_ino && mine.st_dev == there.st_dev) {
        const std::string text = stores::host_name() + "-" + std::to_string(::getpid()) + " " +
                                 std::to_string(stamp_now()) + "\n";
        // The note is written over what a holder that died left, and only a
        // longer leftover is cut: a file cut to nothing is flushed to the disk
        // at its close (ext4 takes it for a file being replaced), one write
        // for every test.
        const auto wrote = ::pwrite(fd_, text.data(), text.size(), 0);
        if (wrote < 0 || (mine.st_size > static_cast<off_t>(text.size()) &&
                          ::ftruncate(fd_, static_cast<off_t>(text.size())) != 0)) {
          // The lock holds without its note; a waiter then waits for it.
        }
        held_ = true;
        return true;
      }
      ::close(fd_);
      fd_ = -1;
    }
    return false;
  }

  // When the holder began, from its note; nothing without one.
  std::optional<std::int64_t> holder_start() const {
    std::ifstream in(path_);
    std::string who;
    std::int64_t start = 0;
    if (in >> who >> start) return start;
    return std::nullopt;
  }

  void release() {
    if (fd_ < 0) return;
    if (held_) ::unlink(path_.c_str());
    ::close(fd_);  // lets the lock go and tells the waiters
    fd_ = -1;
    held_ = false;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool held_ = false;
};

void count_rows(std::string& page, const std::map<std::string, int>& counts, bool colored) {
  int total = 0;
  for (const auto& [key, n] : counts) {
    page += "<tr><td>";
    if (colored)
      page += "<font color=\"" + common::get_color_from_status(key) + "\">" + html_escape(key) +
              "</font>";
    else
      page += html_escape(key);
    page += "</td><td>" + std::to_string(n) + "</td></tr>\n";
    total += n;
  }
  page += "<tr><td>Total</td><td>" + std::to_string(total) + "</td></tr></table>\n";
}

}  // namespace

void generate_html_summary_for_iterated_test(int run_id, std::int64_t /*test_id*/,
                                             const std::string& test_name,
                                             const std::string& outputfilename,
                                             const zelvar::area& area_dat) {
  std::map<std::string, int> states, statuses;
  std::string rows;
  const Value records = rmt::test_get_records_for_index_file(run_id, test_name, area_dat);
  const std::string name = html_escape(test_name);
  std::string page =
      "<html><title>Summary: " + name + "</title><body><h2>Summary for " + name + "</h2>\n";
  if (!records.is_list())
    page += "ERROR: failed to get records with rmt:test-get-records-for-index-file run-id=" +
            std::to_string(run_id) + "test-name=" + name + "\n";
  else
    for (const auto& r : records.items()) {
      if (!r.is_vector() || r.size() < 7) continue;
      const std::string item_path = text_of(r[1]), state = text_of(r[2]), status = text_of(r[3]),
                        comment = text_of(r[6]);
      ++statuses[status];
      ++states[state];
      const std::string path = html_escape(item_path);
      rows += "<tr><td><a href=\"" + path + "/test-summary.html\"> " + path + "</a></td><td>" +
              html_escape(state) + "</td><td><font color=" + common::get_color_from_status(status) +
              ">" + html_escape(status) + "</font></td><td>" +
              (comment.empty() ? "&nbsp;" : html_escape(comment)) + "</td></tr>";
    }
  page += "<table><tr><td valign=\"top\">\n";
  page +=
      "<table cellspacing=\"0\" border=\"1\"><tr><td colspan=\"2\"><h2>State "
      "stats</h2></td></tr>\n";
  count_rows(page, states, false);
  page += "</td><td valign=\"top\">\n";
  page +=
      "<table cellspacing=\"0\" border=\"1\"><tr><td colspan=\"2\"><h2>Status "
      "stats</h2></td></tr>\n";
  count_rows(page, statuses, true);
  page += "</td></tr></table>\n";
  page +=
      "<table cellspacing=\"0\" border=\"1\"><tr><td>Item</td><td>State</td><td>Status</td>"
      "<td>Comment</td>" +
      rows + "</table></body></html>\n";
  zv::html::replace_file(outputfilename, page);
}

void summarize_items(int run_id, std::int64_t test_id, const std::string& test_name, bool force,
                     const zelvar::area& area_dat) {
  const std::string page = "zelvar-rollup-" + test_name + ".html";
  const Value info = rmt::test_get_logfile_info(run_id, test_name, area_dat);
  Value path(false), logf(false);
  if (info.is_list() && info.size() >= 2) {
    path = info[0];
    logf = info[1];
  }
  // The page and its lock lie in the top-level test's directory, named by
  // path rather than by moving this process there.
  std::string dir;
  if (path.is_text() && db::is_placeholder_rundir(path.as_text())) {
    debug::print(0, "ERROR: summarize-items for run-id=", run_id, ", test-name=", test_name,
                 ", the test has no run directory (", path.as_text(), "), ", page, " not written");
    return;
  } else if (path.is_text() && common::is_directory(path.as_text())) {
    debug::print(4, "Found path: ", path);
    dir = path.as_text() + "/";
  } else {
    debug::print(0, "ERROR: summarize-items for run-id=", run_id, ", test-name=", test_name,
                 ", no such path: ", path);
  }
  debug::print(4, "summarize-items with logf ", logf, ", outputfilename ", page, " and force ",
               force);
  const bool regenerate =
      force || (logf.is_text() && (logf.as_text() == "logs/final.log" || logf.as_text() == page));
  if (!regenerate) return;

  const std::string file = dir + page;
  const std::string lock_path = file + ".lock";
  const std::int64_t start = stamp_now();
  RollupLock lock(lock_path);
  // The holder's end (its close of the lock file) ends the wait.
  std::optional<zv::FileWatch> watch;
  const double give_up = zv::clock::now() + 300;
  bool said = false;
  for (;;) {
    if (lock.try_take()) {
      std::cout << "Obtained lock for " << page << std::endl;
      generate_html_summary_for_iterated_test(run_id, test_id, test_name, file, area_dat);
      lock.release();
      // Already the final log (an earlier item's regeneration recorded it):
      // writing it again would change nothing but cost a commit.
      if (!(logf.is_text() && logf.as_text() == page))
        test_set_toplog(run_id, test_name, page, area_dat);
      return;
    }
    // A regeneration that began at or after this call includes this item.
    if (const auto began = lock.holder_start(); began && start <= *began) return;
    if (!said) {
      debug::print_info(1, "Waiting to update ", page, ", another test currently updating it");
      said = true;
    }
    if (zv::clock::now() >= give_up) {
      debug::print(0, "WARNING: ", page, " not updated: its lock has been held for 300 s");
      return;
    }
    if (!watch) {
      watch.emplace(lock_path);
      continue;  // the holder may have ended before the watch began
    }
    watch->wait(watch->watching() ? 5.0 : 0.05);
  }
}

}  // namespace tests
