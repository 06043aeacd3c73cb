#include <nanomsg/nn.h>
#include <nanomsg/reqrep.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <thread>

#include "tools/feeder/say.hpp"
#include "tools/feeder/tidemark_server.hpp"

namespace tidemark_server {

namespace {

constexpr int max_ticks = 10;
constexpr auto receive_slice = std::chrono::milliseconds(50);

// What the thread "ping" ended with, for the thread that waits for it.
struct PingEnd {
  bool terminated = false;
  std::string error;  // an error inside the thread, raised again by the waiter
  std::string kind;
};

// An error met while waiting for the thread "ping".
struct PingError {
  std::string message;
  std::string kind;
  std::string properties;
};

// Shared by the self-ping's threads. Each flag has one writer: "ping" alone
// writes `success` and clears `keep_waiting` on a foreign answer; "timeout"
// reads `keep_waiting` and may ask "ping" to end through `terminate`.
struct PingShared {
  std::atomic<bool> success{false};
  std::atomic<bool> keep_waiting{true};
  std::atomic<bool> terminate{false};
  std::mutex stop_mutex;
  std::condition_variable stop_cv;
  bool stop_timeout = false;
};

void ping_thread(zv::nn::Socket& soc, PingShared& shared, PingEnd& end) {
  std::string key = std::to_string(getpid());
  try {
    feeder::say("ping: sending string \"ping\", expecting " + key);
    soc.send("ping");
    std::optional<std::string> reply;
    while (!(reply = soc.receive())) {
      if (shared.terminate) {
        end.terminated = true;
        return;
      }
    }
    if (*reply == key) {
      feeder::say("ping, success: received \"" + *reply + "\"");
      shared.success = true;
    } else {
      feeder::say("ping, failed: received key \"" + *reply + "\"");
      shared.keep_waiting = false;
      shared.success = false;
    }
  } catch (const zv::nn::SocketError& e) {
    end.error = e.what();
    end.kind = "socket-error";
  }
}

void timeout_thread(PingShared& shared, std::chrono::milliseconds tick) {
  int ticks = 0;
  for (;;) {
    {
      std::unique_lock lock(shared.stop_mutex);
      if (shared.stop_cv.wait_for(lock, tick, [&] { return shared.stop_timeout; })) return;
    }
    feeder::say("still waiting after " + std::to_string(ticks) + " seconds...");
    if (shared.keep_waiting && ticks < max_ticks)
      ++ticks;
    else
      break;
  }
  if (shared.keep_waiting) {
    feeder::say("timeout waiting for ping");
    shared.terminate = true;
  }
}

void stop_timeout(PingShared& shared) {
  std::lock_guard lock(shared.stop_mutex);
  shared.stop_timeout = true;
  shared.stop_cv.notify_all();
}

}  // namespace

std::optional<zv::nn::Socket> ping_self(const std::string& host, const std::string& port,
                                        std::chrono::milliseconds tick) {
  zv::nn::Socket soc(NN_REQ);
  // The thread "ping" looks at the terminate flag between short receives.
  soc.set_receive_timeout(receive_slice);
  PingShared shared;
  PingEnd end;
  soc.connect("tcp://" + host + ":" + port);
  {
    std::jthread timeout([&] { timeout_thread(shared, tick); });
    try {
      std::jthread ping([&] { ping_thread(soc, shared, end); });
      ping.join();
      if (end.terminated)
        throw PingError{"thread was terminated while being waited for", "join-timeout",
                        "(thread \"ping\")"};
      if (!end.error.empty()) throw PingError{end.error, end.kind, "(thread \"ping\")"};
    } catch (const PingError& e) {
      feeder::say("call trace: ping_self -> join thread \"ping\"");
      feeder::say("0 message: " + e.message);
      feeder::say("exn=(" + e.kind + " " + e.properties + ")");
      feeder::say("ping failed to connect to " + host + ":" + port);
    }
    // Whatever the outcome, the wait lines end here.
    stop_timeout(shared);
  }
  if (!shared.success) return std::nullopt;
  return soc;
}

bool ping_self_check(const std::string& host, const std::string& port,
                     std::chrono::milliseconds tick) {
  return ping_self(host, port, tick).has_value();
}

}  // namespace tidemark_server
