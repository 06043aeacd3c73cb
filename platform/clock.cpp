/*
 * Gives the program its time, sleeps and waits, from the system or from hooks that replace them.
 * now() and sleep() ask for the current hooks on each call, so ScopedFake can swap in a simulated
 * clock while other code runs. Events are a shared counter that post_event() raises, and each
 * thread compares it with the count it last saw.
 */
#include "platform/clock.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace zv::clock {

namespace {

double real_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

void real_sleep(double seconds) {
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

std::mutex hooks_mutex;
std::shared_ptr<const Hooks> current_hooks;

// Hands out a shared reference, so a hook runs without the mutex held and stays alive even if
// reset() drops it meanwhile.
std::shared_ptr<const Hooks> hooks() {
  std::lock_guard lock(hooks_mutex);
  return current_hooks;
}

struct FakeState {
  std::mutex m;
  double t = 0;
  double scale = 0;
  std::vector<double> sleeps;
};
std::shared_ptr<FakeState> fake_state;

}  // namespace

double now() {
  if (auto h = hooks()) return h->now();
  return real_now();
}

std::int64_t now_seconds() { return static_cast<std::int64_t>(std::floor(now())); }

std::int64_t now_ms() { return static_cast<std::int64_t>(std::floor(now() * 1000.0)); }

void sleep(double seconds) {
  if (auto h = hooks()) return h->sleep(seconds);
  real_sleep(seconds);
}

namespace {
std::mutex event_mutex;
std::condition_variable event_cv;
std::uint64_t event_seq = 0;  // guarded by event_mutex
// Being per thread, this lets one event wake every waiting thread once. Several posts between two
// waits count as one: if the counter goes from 3 to 6, the next wait returns true and the one
// after waits again.
thread_local std::uint64_t seen_seq = 0;

bool take_event() {
  std::lock_guard lock(event_mutex);
  if (event_seq == seen_seq) return false;
  seen_seq = event_seq;
  return true;
}
}  // namespace

void post_event() {
  {
    std::lock_guard lock(event_mutex);
    ++event_seq;
  }
  event_cv.notify_all();
}

std::uint64_t event_count() {
  std::lock_guard lock(event_mutex);
  return event_seq;
}

bool wait_for_event(double seconds) {
  if (take_event()) return true;
  if (auto h = hooks()) {
    // The hook stands in for the blocking wait, so an event posted during its sleep is noticed
    // only afterwards.
    h->sleep(seconds);
    return take_event();
  }
  if (!(seconds > 0)) return false;
  std::unique_lock lock(event_mutex);
  // The cap keeps a huge timeout from overflowing the clock's arithmetic, and the predicate
  // ignores spurious wakeups.
  const bool got = event_cv.wait_for(lock, std::chrono::duration<double>(std::min(seconds, 1e7)),
                                     [] { return event_seq != seen_seq; });
  seen_seq = event_seq;
  return got;
}

bool wait_for_fd(int fd, double seconds) {
  const auto ready = [fd](int ms) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
      const int r = ::poll(&p, 1, ms);
      if (r >= 0) return r > 0;
      if (errno != EINTR) return false;
    }
  };
  if (auto h = hooks()) {
    // The descriptor is real even when time is not, so it gets up to 10 ms of real time before the
    // hooked sleep, then one look without waiting.
    if (ready(10)) return true;
    h->sleep(seconds);
    return ready(0);
  }
  if (!(seconds > 0)) return ready(0);
  // The cap gives at most 1e9 milliseconds, which fits an int; adding 0.5 rounds to the nearest,
  // so 0.0007 s becomes 1 ms.
  return ready(static_cast<int>(std::min(seconds, 1e6) * 1000.0 + 0.5));
}

void set_hooks(Hooks h) {
  std::lock_guard lock(hooks_mutex);
  current_hooks = std::make_shared<const Hooks>(std::move(h));
}

void reset() {
  std::lock_guard lock(hooks_mutex);
  current_hooks.reset();
}

ScopedFake::ScopedFake(double start, double scale) {
  auto st = std::make_shared<FakeState>();
  st->t = start;
  st->scale = scale;
  fake_state = st;
  // Both hooks hold their own reference to the state, so a thread still inside one keeps it valid
  // after the destructor.
  set_hooks(Hooks{[st] {
                    std::lock_guard lock(st->m);
                    return st->t;
                  },
                  [st](double s) {
                    double pause = 0;
                    {
                      std::lock_guard lock(st->m);
                      if (s > 0) st->t += s;
                      st->sleeps.push_back(s);
                      // With scale 0.001 a sleep of 10 s moves the fake time by 10 and really
                      // pauses 10 ms, after the lock is released so that others can read the time.
                      pause = s * st->scale;
                    }
                    if (pause > 0) real_sleep(pause);
                    else std::this_thread::yield();
                  }});
}

ScopedFake::~ScopedFake() {
  reset();
  fake_state.reset();
}

void ScopedFake::advance(double seconds) {
  std::lock_guard lock(fake_state->m);
  fake_state->t += seconds;
}

double ScopedFake::slept() const {
  std::lock_guard lock(fake_state->m);
  double sum = 0;
  // Sleeps of zero or less are recorded but add nothing: -1, 2 and 3 give 5.
  for (double s : fake_state->sleeps) sum += s > 0 ? s : 0;
  return sum;
}

std::vector<double> ScopedFake::sleeps() const {
  std::lock_guard lock(fake_state->m);
  return fake_state->sleeps;
}

}  // namespace zv::clock
