// A seam: a function that a lower layer calls and a higher one supplies.
// Every seam is declared beside its caller with a "seam:" tag comment and
// installed by the programs' wiring functions (docs/architecture.md lists
// them; scripts/check-seams.sh holds the list and the wiring together).
//
// A seam with a sound default works unwired (benchmarks and tools that link
// a library without wiring it rely on that). One without a default ends the
// program with an ERROR line naming the seam when it is used before it is
// installed, instead of quietly doing the wrong thing.
#pragma once

#include <mutex>
#include <string>
#include <utility>

#include "platform/fatal.hpp"

namespace zv {

// The message of a seam used before it was installed.
inline std::string seam_missing_message(const std::string& name) {
  return "ERROR: " + name + " is used before it is installed: the program's wiring function " +
         "must install it first";
}

// Prints that message and ends the program through zv::Fatal.
[[noreturn]] inline void seam_missing(const std::string& name) {
  const std::string line = seam_missing_message(name);
  std::fflush(stdout);
  std::cerr << line << std::endl;
  throw Fatal(line, 1);
}

template <class F>
class Seam {
 public:
  // `name` is the seam's installing call, e.g. "tasks::set_kind_run".
  explicit Seam(const char* name) : name_(name) {}
  Seam(const char* name, F fallback) : name_(name), fallback_(std::move(fallback)) {}
  Seam(const Seam&) = delete;
  Seam& operator=(const Seam&) = delete;

  // An empty function takes the seam back to its default (tests).
  void install(F f) {
    std::lock_guard g(m_);
    installed_ = std::move(f);
  }
  bool is_installed() const {
    std::lock_guard g(m_);
    return static_cast<bool>(installed_);
  }
  // The installed function, else the default; without either, the ERROR
  // line naming the seam and zv::Fatal.
  F get() const {
    {
      std::lock_guard g(m_);
      if (installed_) return installed_;
    }
    if (!fallback_) seam_missing(name_);
    return fallback_;
  }
  const char* name() const { return name_; }

 private:
  const char* name_;
  const F fallback_;
  mutable std::mutex m_;
  F installed_;
};

}  // namespace zv
