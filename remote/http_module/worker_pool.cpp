#include "remote/http_module/worker_pool.hpp"

#include <pthread.h>
#include <signal.h>

#include <exception>

namespace http_module {

WorkerPool::WorkerPool(std::size_t initial, std::size_t most) : most_(most < 1 ? 1 : most) {
  std::lock_guard lock(mutex_);
  while (threads_.size() < initial && threads_.size() < most_) start_worker();
}

WorkerPool::~WorkerPool() { shutdown(); }

void WorkerPool::start_worker() {
  threads_.emplace_back([this] { work(); });
}

void WorkerPool::enqueue(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    if (shutdown_) return;
    jobs_.push_back(std::move(fn));
    // Every worker busy with a job already waiting: one more, while the
    // bound allows; beyond it the job waits for a worker.
    if (idle_ < jobs_.size() && threads_.size() < most_) start_worker();
  }
  cond_.notify_one();
}

void WorkerPool::shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    shutdown_ = true;
    threads.swap(threads_);
  }
  cond_.notify_all();
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

std::size_t WorkerPool::workers() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void WorkerPool::work() {
  // Replies go to clients that may have gone away; for as long as the worker
  // lives, such a write is that connection's failure only (a signal held
  // pending on the thread goes with it).
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock lock(mutex_);
      ++idle_;
      cond_.wait(lock, [this] { return !jobs_.empty() || shutdown_; });
      --idle_;
      if (jobs_.empty()) return;  // shut down with nothing left
      fn = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // A connection's failure ends that connection, never the worker: the
    // program's handlers take their own failures (a Fatal among them) per
    // request, so what reaches here is the library's, and dropping it is
    // the point.
    try {
      fn();
    } catch (...) {
    }
  }
}

}  // namespace http_module
