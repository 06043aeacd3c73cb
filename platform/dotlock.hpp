// Dot-lock files: a lock on a path is the file <path>.lock, created with
// O_CREAT|O_EXCL so that exactly one process on any host holds it. It holds
// "host pid" so a lock left by a dead process on this host can be broken at
// once; a lock older than stale_after seconds is broken as well.
#pragma once

#include <string>

namespace zv::dotlock {

struct Options {
  double poll = 0.05;         // seconds between attempts
  double stale_after = 10.0;  // a lock file older than this is broken
  double max_wait = 30.0;     // after this much waiting the lock is broken
};

std::string lock_path(const std::string& path);

// Takes the lock of path, waiting (through zv::clock) while another holder
// has it. Returns false only when the lock file cannot be created at all
// (for example an unwritable directory).
bool obtain(const std::string& path, const Options& opts = {});
// Removes the lock file, but only when it is ours.
void release(const std::string& path);

// Holds the lock of a path for the life of the object.
class Guard {
 public:
  explicit Guard(std::string path, const Options& opts = {});
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  bool held() const { return held_; }
  void release();

 private:
  std::string path_;
  bool held_;
};

}  // namespace zv::dotlock
