// A value that threads share, reachable only while its mutex is held.
#pragma once

#include <mutex>
#include <utility>

namespace zv {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T v) : value_(std::move(v)) {}

  class Access {
   public:
    Access(std::mutex& m, T& v) : lock_(m), v_(&v) {}
    T& operator*() { return *v_; }
    T* operator->() { return v_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T* v_;
  };

  // Holds the lock for the life of the returned object.
  Access lock() { return Access(m_, value_); }
  // Runs f with the value while holding the lock.
  template <class F>
  auto with(F&& f) {
    std::lock_guard g(m_);
    return f(value_);
  }
  T get() {
    std::lock_guard g(m_);
    return value_;
  }
  void set(T v) {
    std::lock_guard g(m_);
    value_ = std::move(v);
  }

 private:
  std::mutex m_;
  T value_{};
};

}  // namespace zv
