#include "runs/db_watch.hpp"

#include <poll.h>
#include <sqlite3.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/exit.hpp"
#include "platform/clock.hpp"
#include "platform/file_watch.hpp"
#include "platform/sqlite.hpp"

namespace runs {

struct RunDbWatch::State {
  std::string path;
  int run_id = 0;
  double quiet_look = 1.0;
  std::optional<zv::FileWatch> watch;
  int stop_fd = -1;
  std::atomic<long> posted{0};
  std::atomic<long> looks{0};
  std::thread thread;

  // The names of the tests whose running state changed since the caller
  // last took them.
  std::mutex changed_mutex;
  std::vector<std::string> changed;  // guarded by changed_mutex
  std::vector<std::string> ended;    // guarded by changed_mutex

  using RunningSet = std::map<std::int64_t, std::string>;  // id to test name

  // The run's tests in the running states; nothing when the file cannot be
  // read now. A writer in the middle of its commit (the rollback journal's
  // pending or exclusive lock) makes the read busy: `busy` is then set, and
  // the read waits for it a little only, no longer than a look's interval.
  std::optional<RunningSet> running_set(std::shared_ptr<zv::sqlite::Connection>& db,
                                        bool* busy = nullptr) {
    try {
      if (!db) {
        db = zv::sqlite::Connection::open(path, false);
        db->busy_timeout(20);
      }
      const auto rows = db->query(
          "SELECT id, testname FROM tests WHERE state IN "
          "('LAUNCHED','REMOTEHOSTSTART','RUNNING') AND run_id=?;",
          {zv::sqlite::Cell(std::int64_t{run_id})});
      RunningSet set;
      for (const auto& row : rows) {
        if (row.size() < 2) return std::nullopt;
        const auto* id = std::get_if<std::int64_t>(&row[0]);
        const auto* name = std::get_if<std::string>(&row[1]);
        if (!id) return std::nullopt;
        set.emplace(*id, name ? *name : std::string());
      }
      return set;
    } catch (const zv::sqlite::Error& e) {
      const int code = e.code() & 0xff;
      if (code == SQLITE_BUSY || code == SQLITE_LOCKED) {
        if (busy) *busy = true;
      } else {
        db.reset();
      }
      return std::nullopt;
    } catch (const std::exception&) {
      // Not there yet: the next change is looked at again.
      db.reset();
      return std::nullopt;
    }
  }

  // Notes the tests that entered or left the set.
  void note_changes(const RunningSet& before, const RunningSet& now) {
    std::lock_guard lock(changed_mutex);
    for (const auto& [id, name] : before)
      if (!now.count(id)) {
        changed.push_back(name);
        ended.push_back(name);
      }
    for (const auto& [id, name] : now)
      if (!before.count(id)) changed.push_back(name);
  }

  // The set as the watch began, read before its thread starts: a change
  // right after the watch is made is a change.
  std::shared_ptr<zv::sqlite::Connection> db;
  std::optional<RunningSet> last;

  void run() {
    // A notice comes with a writer's first pages, before its commit can be
    // seen (the journal's or the log's sync, which can take seconds on a
    // loaded disk, comes before the commit's last step), or the read can
    // find the writer's lock still held, or a change seen can hide one still
    // being written: after a notice the file is looked at again every 20 ms,
    // for half a second, and for as long as a writer is in the middle of its
    // commit (the file is read again once it is done). The first looks after
    // a notice come 1 ms apart: most commits end within a few milliseconds,
    // and a test's end is then seen when it lands. The last step itself
    // gives a notice in the rollback journal's mode (the journal's deletion)
    // but none in the write-ahead log's (it is in the shared index), so a
    // quiet watch looks every quiet_look seconds too.
    using steady = std::chrono::steady_clock;
    const int quiet_ms = quiet_look > 0 ? static_cast<int>(quiet_look * 1000) : -1;
    int looks_left = 0;
    int soon_left = 0;  // looks still to come 1 ms apart
    // The last look a notice led to: the looks of notices come at most one
    // a millisecond. The timed looks between notices do not hold a notice's
    // look back: a commit that lands just after one is seen at once.
    steady::time_point last_notice_look{};
    for (;;) {
      pollfd fds[2] = {{watch->fd(), POLLIN, 0}, {stop_fd, POLLIN, 0}};
      int ready = ::poll(fds, 2, soon_left > 0 ? 1 : looks_left > 0 ? 20 : quiet_ms);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      if (ready > 0) {
        // The directory gives one notice and is quiet until it is read: the
        // writes of a millisecond (a commit writes several pages, and the
        // scheduler commits many times a millisecond) cost their writers
        // one notice and this thread one look, a millisecond after the one
        // before. The notice comes with a commit's first pages: it is looked
        // at a moment later, when that commit has mostly ended.
        const auto since = steady::now() - last_notice_look;
        const auto pause = std::max<steady::duration>(std::chrono::microseconds(150),
                                                      std::chrono::milliseconds(1) - since);
        const timespec ts{0, static_cast<long>(
                                 std::chrono::duration_cast<std::chrono::nanoseconds>(pause).count())};
        pollfd stop = {stop_fd, POLLIN, 0};
        if (::ppoll(&stop, 1, &ts, nullptr) > 0) return;
        if (!watch->take_notices()) continue;
        soon_left = 10;
        last_notice_look = steady::now();
      } else if (soon_left > 0) {
        --soon_left;
      }
      ++looks;
      // Before the last look of a busy stretch: a writer still in the middle
      // of its commit keeps the watch looking. Asked only then, and not at
      // every look: the kernel's lock list is read under a lock that every
      // file lock of the machine waits for while it is held.
      if (ready == 0 && looks_left == 1 && zv::sqlite::write_in_progress(path)) {
        looks_left = 25;
        continue;
      }
      bool busy = false;
      const auto now = running_set(db, &busy);
      if (busy) {
        // A writer holds the file for its commit: looked at again soon.
        looks_left = 25;
        continue;
      }
      if (now && now != last) {
        note_changes(last ? *last : RunningSet{}, *now);
        last = now;
        ++posted;
        zv::clock::post_event();
        soon_left = 0;
      }
      if (ready > 0)
        looks_left = 25;
      else if (looks_left > 0)
        --looks_left;
    }
  }
};

RunDbWatch::RunDbWatch(const std::string& db_path, int run_id, double quiet_look)
    : state_(std::make_unique<State>()) {
  state_->path = db_path;
  state_->run_id = run_id;
  state_->quiet_look = quiet_look;
  state_->watch.emplace(db_path, true);
  if (!state_->watch->watching()) return;
  state_->stop_fd = ::eventfd(0, EFD_CLOEXEC);
  if (state_->stop_fd < 0) {
    state_->watch.reset();
    return;
  }
  state_->last = state_->running_set(state_->db);
  State* s = state_.get();
  // A failure ends the watch (the waits' intervals remain); a Fatal is
  // the end of the process, handed to main.
  state_->thread =
      std::thread([s] { common::thread_edge("the run database's watch", [s] { s->run(); }); });
}

RunDbWatch::~RunDbWatch() {
  if (state_->thread.joinable()) {
    const std::uint64_t one = 1;
    if (::write(state_->stop_fd, &one, sizeof one) != sizeof one) {
      // The thread stays in poll only until the descriptors close below.
    }
    state_->thread.join();
  }
  if (state_->stop_fd >= 0) ::close(state_->stop_fd);
}

bool RunDbWatch::watching() const { return state_->thread.joinable(); }

long RunDbWatch::posted() const { return state_->posted.load(); }

long RunDbWatch::looks() const { return state_->looks.load(); }

RunDbWatch::Changes RunDbWatch::take_changes() {
  Changes out;
  std::lock_guard lock(state_->changed_mutex);
  out.changed.swap(state_->changed);
  out.ended.swap(state_->ended);
  return out;
}

}  // namespace runs
