#include "runs/db_watch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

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
  std::optional<zv::FileWatch> watch;
  int stop_fd = -1;
  std::atomic<long> posted{0};
  std::thread thread;

  // The names of the tests whose running state changed since the caller
  // last took them.
  std::mutex changed_mutex;
  std::vector<std::string> changed;  // guarded by changed_mutex
  std::vector<std::string> ended;    // guarded by changed_mutex

  using RunningSet = std::map<std::int64_t, std::string>;  // id to test name

  // The run's tests in the running states.
  std::optional<RunningSet> running_set(std::shared_ptr<zv::sqlite::Connection>& db) {
    try {
      if (!db) {
        db = zv::sqlite::Connection::open(path, false);
        db->busy_timeout(200);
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
    } catch (const std::exception&) {
      // Busy or not there yet: the next change is looked at again.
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
    // A notice can come while the writer is still committing (the log's
    // frames are written before its index says so), or the read can find
    // the writer's lock still held, or a change seen can hide one still
    // being written: after a notice the file is looked at again 1 ms after a
    // look that saw nothing new, then every 20 ms, for half a second. A
    // notice can still be missed (seen under load, once in tens of runs of
    // its test), so a quiet watch looks once a second too.
    using steady = std::chrono::steady_clock;
    int looks_left = 0;
    bool soon = false;  // the next look 1 ms after the last one
    steady::time_point last_look{};
    for (;;) {
      pollfd fds[2] = {{watch->fd(), POLLIN, 0}, {stop_fd, POLLIN, 0}};
      int ready = ::poll(fds, 2, soon ? 1 : looks_left > 0 ? 20 : 1000);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      if (ready > 0) {
        // The directory gives one notice and is quiet until it is read: the
        // writes of a millisecond (a commit writes several pages, and the
        // scheduler commits many times a millisecond) cost their writers
        // one notice and this thread one look. A notice after a quiet spell
        // (a test's end) is looked at at once.
        if (steady::now() - last_look < std::chrono::milliseconds(1)) {
          pollfd stop = {stop_fd, POLLIN, 0};
          if (::poll(&stop, 1, 1) > 0) return;
        }
        if (!watch->take_notices()) continue;
      }
      last_look = steady::now();
      const auto now = running_set(db);
      const bool moved = now && now != last;
      if (moved) {
        note_changes(last ? *last : RunningSet{}, *now);
        last = now;
        ++posted;
        zv::clock::post_event();
      }
      soon = ready > 0 && !moved;
      if (ready > 0)
        looks_left = 25;
      else if (looks_left > 0)
        --looks_left;
    }
  }
};

RunDbWatch::RunDbWatch(const std::string& db_path, int run_id) : state_(std::make_unique<State>()) {
  state_->path = db_path;
  state_->run_id = run_id;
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

RunDbWatch::Changes RunDbWatch::take_changes() {
  Changes out;
  std::lock_guard lock(state_->changed_mutex);
  out.changed.swap(state_->changed);
  out.ended.swap(state_->ended);
  return out;
}

}  // namespace runs
