// Dot-lock files: a lock on a path is the file <path>.lock, created with
// O_CREAT|O_EXCL so that exactly one process on any host holds it. It holds
// "host pid machine" (zv::machine_id). A lock whose holder is a live process
// of this machine is never broken; one whose holder on this machine is gone
// is broken at once; one held on another machine (another host, boot or PID
// namespace), or without a readable tag, is broken once it is older
// than stale_after seconds (or after max_wait seconds of waiting). Breaking
// is itself done under a second, short lock, so two waiters that both judge
// a lock stale never both end up holding it.
#pragma once

#include <string>

namespace zv::dotlock {

struct Options {
  double poll = 0.05;         // seconds between attempts
  double stale_after = 10.0;  // a lock of a holder that cannot be checked is broken past this age
  double max_wait = 30.0;  // the longest wait; only a holder that cannot be checked is broken then
};

std::string lock_path(const std::string& path);

// Takes the lock of path, waiting (through zv::clock) while another holder
// has it. False when the lock file cannot be created at all (for example an
// unwritable directory), or when a live holder on this host still has it
// after max_wait seconds.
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
