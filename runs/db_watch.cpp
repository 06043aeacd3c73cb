#include "runs/db_watch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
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

  // The ids of the run's tests in the running states, in order: any change
  // of the set, even one of the same size and sum, is a change of the text.
  std::optional<std::string> running_set(std::shared_ptr<zv::sqlite::Connection>& db) {
    try {
      if (!db) {
        db = zv::sqlite::Connection::open(path, false);
        db->busy_timeout(200);
      }
      const auto rows = db->query(
          "SELECT count(*), coalesce(group_concat(id), '') FROM (SELECT id FROM tests WHERE "
          "state IN ('LAUNCHED','REMOTEHOSTSTART','RUNNING') AND run_id=? ORDER BY id);",
          {zv::sqlite::Cell(std::int64_t{run_id})});
      if (rows.empty() || rows[0].size() < 2) return std::nullopt;
      const auto* ids = std::get_if<std::string>(&rows[0][1]);
      if (!ids) return std::nullopt;
      return *ids;
    } catch (const std::exception&) {
      // Busy or not there yet: the next change is looked at again.
      db.reset();
      return std::nullopt;
    }
  }

  // The set as the watch began, read before its thread starts: a change
  // right after the watch is made is a change.
  std::shared_ptr<zv::sqlite::Connection> db;
  std::optional<std::string> last;

  void run() {
    // A notice can come while the writer is still committing (the log's
    // frames are written before its index says so), or the read can find
    // the writer's lock still held, or a change seen can hide one still
    // being written: after a notice the file is looked at again every 20 ms,
    // for half a second.
    int looks_left = 0;
    for (;;) {
      pollfd fds[2] = {{watch->fd(), POLLIN, 0}, {stop_fd, POLLIN, 0}};
      int ready = ::poll(fds, 2, looks_left > 0 ? 20 : -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      if (ready > 0) {
        // The directory gives one notice and is quiet until it is read: the
        // writes of a millisecond (a commit writes several pages, and the
        // scheduler commits many times a millisecond) cost their writers
        // one notice and this thread one look.
        pollfd stop = {stop_fd, POLLIN, 0};
        if (::poll(&stop, 1, 1) > 0) return;
        if (!watch->take_notices()) continue;
      }
      const auto now = running_set(db);
      if (now && now != last) {
        last = now;
        ++posted;
        zv::clock::post_event();
      }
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

}  // namespace runs
