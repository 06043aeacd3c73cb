/*
 * Runs a shell command again and again, reads the first word of its output as a queue length and
 * stores the resulting wait for the server thread to hand out. Each round is one Measurement,
 * which keeps the child's pipe and pid until close() is called after the pause. A round without a
 * usable number stores no_measurement_delay and logs "#f".
 */
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <thread>

#include "common/spawn.hpp"
#include "platform/env.hpp"
#include "tools/feeder/droop.hpp"
#include "tools/feeder/say.hpp"
#include "tools/feeder/tidemark_server.hpp"

namespace tidemark_server {

namespace {

// A longer first token is no queue length anyway; reading stops there.
constexpr std::size_t max_token = 256;

std::string first_token(std::FILE* f) {
  std::string token;
  int c;
  while ((c = std::fgetc(f)) != EOF && std::isspace(c)) {
  }
  while (c != EOF && !std::isspace(c)) {
    token.push_back(static_cast<char>(c));
    if (token.size() > max_token) break;
    c = std::fgetc(f);
  }
  return token;
}

}  // namespace

double check_interval() {
  auto text = zv::env::get("QUEUE_CHK_DELAY");
  if (!text) return default_check_interval;
  auto value = parse_number(*text);
  if (!value) {
    feeder::say("QUEUE_CHK_DELAY=" + *text + " is not a number, pausing " +
                number_text(default_check_interval) + " seconds");
    return default_check_interval;
  }
  return *value;
}

Measurement::Measurement(const std::string& cmd, double queuelen) {
  common::SpawnRequest request;
  request.argv = common::shell_argv(cmd);
  request.out = common::Stream::pipe;
  common::Spawned child;
  try {
    child = common::spawn(request);
  } catch (const std::exception&) {
    return;  // no shell: no measurement
  }
  pid_ = child.pid;
  output_.reset(::fdopen(child.out.get(), "r"));
  if (!output_) return;
  // The FILE owns the descriptor once fdopen has succeeded, so child.out must give it up or both
  // would close it.
  child.out.release();
  std::string token = first_token(output_.get());
  // A token of 257 characters was cut short, and its beginning must not pass for the whole number.
  if (token.size() > max_token) return;
  if (auto x = parse_number(token)) wait_ = piecewise_droop_calc(*x, queuelen);
}

void Measurement::close() {
  // The pipe goes first: a command still writing to a full pipe would otherwise block and never
  // exit, and the wait below would hang.
  output_.reset();
  if (pid_ > 0) {
    try {
      common::wait_status(pid_);
    } catch (const std::exception&) {
    }
  }
  pid_ = -1;
}

void queue_checker(std::string cmd, double queuelen, double interval) {
  for (;;) {
    Measurement m(cmd, queuelen);
    store_current_delay(m.wait().value_or(no_measurement_delay));
    feeder::say("droop-val=" + (m.wait() ? number_text(*m.wait()) : std::string("#f")));
    if (interval > 0) std::this_thread::sleep_for(std::chrono::duration<double>(interval));
    m.close();
  }
}

}  // namespace tidemark_server
