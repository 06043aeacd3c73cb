// Collects the debug lines logged while it lives, at the given verbosity.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "common/debug.hpp"

struct DebugLines {
  std::vector<std::string> lines;
  explicit DebugLines(debug::Level verbosity = 1) : saved(debug::verbosity()) {
    debug::set_verbosity(verbosity);
    // Threads may print at the same time.
    debug::set_log_event_hook([this](const std::string& l) {
      std::lock_guard lock(mutex);
      lines.push_back(l);
    });
    debug::set_logging(true);
  }
  ~DebugLines() {
    debug::set_logging(false);
    debug::set_log_event_hook(nullptr);
    debug::set_verbosity(saved);
  }
  DebugLines(const DebugLines&) = delete;
  DebugLines& operator=(const DebugLines&) = delete;
  // Every line, each ended by a line break.
  std::string all() const {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
  }
  // Whether a line starts with prefix.
  bool has(const std::string& prefix) const {
    for (const auto& l : lines)
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }
  debug::Level saved;
  std::mutex mutex;
};
