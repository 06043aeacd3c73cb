// The HTTP listener's workers: a connection holds one worker until it is
// closed, so a fixed pool is used up by clients that connect and send
// nothing. This pool starts a worker whenever every worker is busy, up to a
// bound, so that held connections (each closed by the read time-out) do not
// keep new ones waiting.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace http_module {

class WorkerPool : public httplib::TaskQueue {
 public:
  // `initial` workers at once, at most `most` in all.
  WorkerPool(std::size_t initial, std::size_t most);
  ~WorkerPool() override;
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void enqueue(std::function<void()> fn) override;
  void shutdown() override;

  std::size_t workers() const;

 private:
  void start_worker();  // with mutex_ held
  void work();

  const std::size_t most_;
  mutable std::mutex mutex_;
  std::condition_variable cond_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool shutdown_ = false;
};

}  // namespace http_module
