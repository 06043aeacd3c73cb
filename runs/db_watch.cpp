#include "runs/db_watch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <thread>

#include "platform/clock.hpp"
#include "platform/sqlite.hpp"

namespace runs {

struct RunDbWatch::State {
  std::string dir, name;
  int run_id = 0;
  int inotify_fd = -1;
  int stop_fd = -1;
  std::atomic<long> posted{0};
  std::thread thread;

  // The run's tests in the running states, as a count and a sum of their
  // ids: a change in either is a change in the set.
  std::optional<std::pair<std::int64_t, double>> running_set(
      std::shared_ptr<zv::sqlite::Connection>& db) {
    try {
      if (!db) {
        db = zv::sqlite::Connection::open(dir + "/" + name, false);
        db->busy_timeout(200);
      }
      const auto rows = db->query(
          "SELECT count(id), total(id) FROM tests WHERE state IN "
          "('LAUNCHED','REMOTEHOSTSTART','RUNNING') AND run_id=?;",
          {zv::sqlite::Cell(std::int64_t{run_id})});
      if (rows.empty() || rows[0].size() < 2) return std::nullopt;
      const auto* n = std::get_if<std::int64_t>(&rows[0][0]);
      const auto* sum = std::get_if<double>(&rows[0][1]);
      if (!n || !sum) return std::nullopt;
      return std::make_pair(*n, *sum);
    } catch (const std::exception&) {
      // Busy or not there yet: the next change is looked at again.
      db.reset();
      return std::nullopt;
    }
  }

  // Reads every pending notice; true when one concerns the run's file.
  bool drain(const std::string& wal) {
    alignas(struct inotify_event) char buf[4096];
    bool ours = false;
    for (;;) {
      const ssize_t n = ::read(inotify_fd, buf, sizeof buf);
      if (n <= 0) return ours;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const struct inotify_event*>(buf + at);
        if (e->len > 0) {
          const std::string file = e->name;
          if (file == name || file == wal) ours = true;
        }
        if (e->mask & IN_Q_OVERFLOW) ours = true;
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
      }
    }
  }

  void run() {
    std::shared_ptr<zv::sqlite::Connection> db;
    auto last = running_set(db);
    const std::string wal = name + "-wal";
    // A notice can come while the writer is still committing (the log's
    // frames are written before its index says so), or the read can find
    // the writer's lock still held: a file that changed with no change seen
    // yet is looked at again every 20 ms, for half a second.
    int looks_left = 0;
    for (;;) {
      pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      const int ready = ::poll(fds, 2, looks_left > 0 ? 20 : -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      if (ready > 0 && !drain(wal)) continue;
      const auto now = running_set(db);
      if (now && now != last) {
        last = now;
        ++posted;
        zv::clock::post_event();
        looks_left = 0;
      } else if (ready > 0) {
        looks_left = 25;
      } else if (looks_left > 0) {
        --looks_left;
      }
    }
  }
};

RunDbWatch::RunDbWatch(const std::string& db_path, int run_id) : state_(std::make_unique<State>()) {
  const auto slash = db_path.rfind('/');
  state_->dir = slash == std::string::npos ? "." : db_path.substr(0, slash);
  state_->name = slash == std::string::npos ? db_path : db_path.substr(slash + 1);
  state_->run_id = run_id;
  state_->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (state_->inotify_fd < 0) return;
  // The directory, not the file: the write-ahead log comes and goes, and a
  // file renamed into place keeps the watch.
  if (::inotify_add_watch(state_->inotify_fd, state_->dir.c_str(),
                          IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE) < 0) {
    ::close(state_->inotify_fd);
    state_->inotify_fd = -1;
    return;
  }
  state_->stop_fd = ::eventfd(0, EFD_CLOEXEC);
  if (state_->stop_fd < 0) {
    ::close(state_->inotify_fd);
    state_->inotify_fd = -1;
    return;
  }
  State* s = state_.get();
  state_->thread = std::thread([s] {
    try {
      s->run();
    } catch (...) {
      // The watch ends; the waits' intervals remain.
    }
  });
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
  if (state_->inotify_fd >= 0) ::close(state_->inotify_fd);
}

bool RunDbWatch::watching() const { return state_->thread.joinable(); }

long RunDbWatch::posted() const { return state_->posted.load(); }

}  // namespace runs
