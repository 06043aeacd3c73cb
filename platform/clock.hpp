// Every wait and every clock read of the system goes through here, so that
// tests can run the same code paths without waiting in real time.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace zv::clock {

// Seconds since the epoch, with a fraction.
double now();
// Whole seconds since the epoch.
std::int64_t now_seconds();
// Milliseconds since the epoch.
std::int64_t now_ms();
// Pauses the calling thread.
void sleep(double seconds);

// The one interruptible pause: returns when an event is posted or when the
// time is up, whichever comes first; true when an event ended it. Each
// thread sees every event: one posted since this thread's last wait ended
// (or, for a thread's first wait, ever) ends the wait at once, so an event
// posted just before a wait begins is not lost. Under a fake clock the time
// passes through the fake's sleep, without real time.
bool wait_for_event(double seconds);
// Posts an event: a child of this process ended, or the run is stopping.
void post_event();
// How many events were posted so far in this process: a reader that keeps
// what it saw can tell whether anything happened since, without waiting.
std::uint64_t event_count();
// Waits until the descriptor is readable or the time is up, whichever comes
// first; true when it is readable. Under a fake clock the descriptor is
// looked at for a moment of real time, and when it is not readable the
// fake's sleep takes the whole time.
bool wait_for_fd(int fd, double seconds);

struct Hooks {
  std::function<double()> now;
  std::function<void(double)> sleep;
};
// Replaces the clock (both members must be set); reset() restores the real one.
// test seam: zv::clock::set_hooks
void set_hooks(Hooks hooks);
void reset();

// For tests: a virtual clock that starts at `start` (seconds since the epoch)
// and moves only when somebody sleeps. Each sleep advances it at once and
// really pauses `scale` times the requested time (0 by default). The total
// requested sleep is kept.
class ScopedFake {
 public:
  explicit ScopedFake(double start = 1.7e9, double scale = 0.0);
  ~ScopedFake();
  ScopedFake(const ScopedFake&) = delete;
  ScopedFake& operator=(const ScopedFake&) = delete;
  void advance(double seconds);
  double slept() const;                // sum of all requested sleeps
  std::vector<double> sleeps() const;  // each requested sleep, in order
};

}  // namespace zv::clock
