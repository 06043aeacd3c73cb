// The remote tests' scratch area, a listener program run for it, and a
// guard that leaves the process-wide remote state as it found it.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/process.hpp"
#include "common/state.hpp"
#include "db/state.hpp"
#include "db/tests/fixture.hpp"
#include "remote/api.hpp"
#include "remote/http_transport.hpp"
#include "remote/rmt.hpp"
#include "remote/server_end.hpp"
#include "remote/wiring.hpp"

namespace rtest {

using dbtest::ScratchArea;

// The test listener program serving an area, started through the spawn
// routine; stopped (SIGTERM to its own pid) when the object goes.
class Listener {
 public:
  Listener(const ScratchArea& a, const std::string& mode,
           const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{mode, a.area.path, (a.dir / "lt").string()};
    for (const auto& k : {"release", "platform"}) {
      args.push_back("--field");
      args.push_back(k);
    }
    args.insert(args.end(), extra.begin(), extra.end());
    reader_ = std::thread([this, args] {
      try {
        common::stream_lines(ZV_TEST_LISTENER, args, [this](const std::string& line) {
          std::lock_guard lock(m_);
          lines_.push_back(line);
          std::istringstream in(line);
          std::string word;
          in >> word;
          if (word == "port") in >> port_ >> word >> pid_;
          cv_.notify_all();
        });
      } catch (...) {
      }
      std::lock_guard lock(m_);
      ended_ = true;
      cv_.notify_all();
    });
    std::unique_lock lock(m_);
    cv_.wait_for(lock, std::chrono::seconds(30), [this] { return port_ > 0 || ended_; });
  }
  ~Listener() { stop(); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  void stop() {
    // Its stop would wait for an idle kept connection of this process.
    http_transport::close_kept_connections();
    {
      std::lock_guard lock(m_);
      if (pid_ > 0 && !ended_) ::kill(pid_, SIGTERM);
    }
    if (reader_.joinable()) reader_.join();
  }
  // The "req START END" lines so far, as (start, end) in milliseconds.
  std::vector<std::pair<long long, long long>> requests() {
    std::lock_guard lock(m_);
    std::vector<std::pair<long long, long long>> out;
    for (const auto& l : lines_) {
      std::istringstream in(l);
      std::string word;
      long long s = 0, e = 0;
      if (in >> word >> s >> e && word == "req") out.emplace_back(s, e);
    }
    return out;
  }
  // The client's port of each request, in order.
  std::vector<int> peer_ports() {
    std::lock_guard lock(m_);
    std::vector<int> out;
    for (const auto& l : lines_) {
      std::istringstream in(l);
      std::string word;
      long long s = 0, e = 0;
      int port = 0;
      if (in >> word >> s >> e >> port && word == "req") out.push_back(port);
    }
    return out;
  }
  // Waits (bounded) until the listener has logged n requests.
  bool wait_requests(std::size_t n) {
    for (int i = 0; i < 500; ++i) {
      if (requests().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  std::thread reader_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  int port_ = 0;
  pid_t pid_ = 0;
  bool ended_ = false;
};

// Restores the registry's default table, the seams, the local-sync table
// and the cached keys.
struct RemoteState {
  rmt::ScopedSeams seams{rmt::Seams{}};
  std::map<int, zv::Value> saved_sync;
  RemoteState() {
    server::forget_stop_request();
    wiring::wire_remote_call_path();
    db::task_db.set({});
    std::lock_guard lock(common::db_multi_sync_mutex);
    saved_sync = common::db_local_sync;
  }
  ~RemoteState() {
    server::forget_stop_request();
    db::task_db.set({});
    for (int id : common::get_remote_all(nullptr)) common::del_remote(nullptr, id);
    std::lock_guard lock(common::db_multi_sync_mutex);
    common::db_local_sync = saved_sync;
  }
};

}  // namespace rtest
