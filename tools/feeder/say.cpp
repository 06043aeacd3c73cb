/*
 * Writes whole lines to standard output or to a replaceable sink, under one mutex that keeps the
 * threads' lines apart.
 */
#include "tools/feeder/say.hpp"

#include <cstdio>
#include <mutex>

namespace feeder {

namespace {

std::mutex output_mutex;
std::function<void(const std::string&)> output_sink;

}  // namespace

void say(const std::string& line) {
  std::lock_guard lock(output_mutex);
  if (output_sink) {
    // Runs with the lock held, so a sink must not call say itself.
    output_sink(line);
    return;
  }
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void set_output(std::function<void(const std::string&)> sink) {
  std::lock_guard lock(output_mutex);
  output_sink = std::move(sink);
}

}  // namespace feeder
