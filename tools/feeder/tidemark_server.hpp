// The queue feeder server: measures a job queue again and again and tells
// every feeder that asks how long to wait before its next submission.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/nn_socket.hpp"

namespace tidemark_server {

// The wait handed to every ordinary request; 0 until the first measurement.
extern double current_delay;
extern std::mutex current_delay_mutex;

void store_current_delay(double delay);
double read_current_delay();

// Pause of the queue checker when QUEUE_CHK_DELAY is unset, in seconds.
inline constexpr double default_check_interval = 30;
// Stored when a measurement gives no number.
inline constexpr double no_measurement_delay = 30;
// Past this the message counter starts again from 0.
inline constexpr std::int64_t count_limit = 20000000;

// QUEUE_CHK_DELAY as seconds: the default when unset, and (with a warning
// line) also when it is not a number; a negative value means no pause.
double check_interval();

// Runs `cmd` through the shell and reads the first token of its output; the
// wait computed from it, or nullopt when it is not a number. The command's
// output stays open, so the command may go on, until `close` is called.
class Measurement {
 public:
  Measurement(const std::string& cmd, double queuelen);
  ~Measurement() { close(); }
  Measurement(const Measurement&) = delete;
  Measurement& operator=(const Measurement&) = delete;
  std::optional<double> wait() const { return wait_; }
  // Closes the output and waits for the command to end (also on destruction).
  void close();

 private:
  struct Fclose {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, Fclose> output_;
  int pid_ = -1;
  std::optional<double> wait_;
};

// The queue checker's endless loop: measure, store, report, pause.
[[noreturn]] void queue_checker(std::string cmd, double queuelen, double interval);

// The answer to one request and whether the server stops after sending it.
struct Reply {
  std::string text;
  bool quit = false;
};
Reply respond(const std::string& msg_in, std::int64_t& count);

// The receive loop, until a "quit" request has been answered or the socket
// library is shut down.
void server(zv::nn::Socket& soc);

// Asks the server at host:port for its process id. `tick` is the pause
// between the lines of the wait (one second in the program); after eleven
// ticks without an answer the ping is given up.
std::optional<zv::nn::Socket> ping_self(const std::string& host, const std::string& port,
                                        std::chrono::milliseconds tick = std::chrono::seconds(1));
// The same, closing the socket and giving only whether the ping succeeded.
bool ping_self_check(const std::string& host, const std::string& port,
                     std::chrono::milliseconds tick = std::chrono::seconds(1));

// Where the self-ping goes and how long it waits; the program pings its own
// host name on its own port with one-second ticks.
struct StartOptions {
  std::optional<std::string> ping_host;
  std::optional<std::string> ping_port;
  std::chrono::milliseconds ping_tick = std::chrono::seconds(1);
};

// The whole program; returns its exit status. The queue checker is left
// running: the caller ends the process.
int run(int argc, const char* const* argv, const StartOptions& options = {});

}  // namespace tidemark_server
