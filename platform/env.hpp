// The process's environment behind the one environment lock. Every read and
// change of ours goes through here, so that a thread never reads a variable
// while another changes the table, and a child's environment is copied whole.
// Change the environment only where a value is exported for children and
// launched tests; units hand each other values as arguments, never through
// their own exports.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zv::env {

// A variable's value; nothing when it is not set.
std::optional<std::string> get(const std::string& name);
// Sets (or, given nothing, unsets) a variable. False when the platform
// refuses (an empty name or one with "=").
bool set(const std::string& name, const std::optional<std::string>& value, bool overwrite = true);

// Every entry as (name, value), in the table's order.
std::vector<std::pair<std::string, std::string>> entries();

// A child's environment: the process's entries with these changes applied
// (nothing as a value leaves the variable out), as NAME=value texts.
using Changes = std::vector<std::pair<std::string, std::optional<std::string>>>;
std::vector<std::string> with_changes(const Changes& changes);

// The lock itself, for code that must call a library function reading the
// environment (time-zone set-up, say) while no other thread changes it.
// Held only briefly; its holder's own gets and sets go on inside it.
// A lock its holder may take again; unlike std::recursive_mutex, a forked
// copy of a process can release what the forking thread held.
class ReentrantMutex {
 public:
  explicit constexpr ReentrantMutex(int slot) : slot_(slot) {}
  void lock();
  void unlock();

 private:
  std::mutex m_;
  int slot_;
};
using Lock = std::unique_lock<ReentrantMutex>;
Lock lock();

// The exclusive hold for a change that is made, used and undone (a variable
// set for one configuration read, a directory entered for a while): one
// such change at a time, so that each puts back what was there before it.
// The working directory is changed only under it. Reads and children
// started meanwhile, from any thread, see the change in force; that is its
// purpose. It is not the short lock above, so that work the holder hands to
// another thread (the evaluator) can still read the environment.
Lock exclusive();

// Sets (or unsets) a variable for the life of the object and puts the old
// value back afterwards, on every path; the exclusive hold is kept
// throughout.
class ScopedVar {
 public:
  ScopedVar(const std::string& name, const std::optional<std::string>& value);
  ~ScopedVar();
  ScopedVar(const ScopedVar&) = delete;
  ScopedVar& operator=(const ScopedVar&) = delete;

 private:
  Lock held_;
  std::string name_;
  std::optional<std::string> saved_;
};

// Changes the working directory for the life of the object, the exclusive
// hold kept throughout; the previous directory comes back on every path. Throws
// std::system_error when the directory cannot be entered.
class ScopedDirectory {
 public:
  explicit ScopedDirectory(const std::string& dir);
  ~ScopedDirectory();
  ScopedDirectory(const ScopedDirectory&) = delete;
  ScopedDirectory& operator=(const ScopedDirectory&) = delete;

 private:
  Lock held_;
  std::string saved_;
};

// Changes the working directory under the exclusive hold, for a change a
// caller leaves in force; false when it cannot be entered.
bool change_directory(const std::string& dir);

}  // namespace zv::env
