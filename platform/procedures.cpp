/*
 * Keeps three process-wide tables, each behind its own mutex: procedures by name, objects on loan
 * by id, and definitions still waiting to be made. A look-up first runs the waiting definitions,
 * then reads the procedure table and hands back a copy, so procedures run with no registry lock
 * held. Loans hold bare pointers that are found again only by id and exact type, and ending a loan
 * removes its entry. The argument helpers at the end turn bad arguments into Error.
 */
#include "platform/procedures.hpp"

#include <fmt/format.h>

#include <atomic>
#include <map>
#include <mutex>
#include <vector>
#include <unordered_map>

namespace zv::procs {

namespace {

struct Registry {
  std::mutex mutex;
  // std::less<> lets find() search with a string_view without building a string.
  std::map<std::string, Procedure, std::less<>> procs;
  std::uint64_t generation = 0;
};

// Constructed on first use, so units may register during static
// initialisation in any order.
Registry& registry() {
  static Registry r;
  return r;
}

struct Lent {
  // Not owned: the lender must keep the object alive until end_loan().
  void* ptr;
  std::type_index type;
  std::string kind;
};

struct Loans {
  std::mutex mutex;
  std::unordered_map<std::uint64_t, Lent> live;
  // Counting starts at 1, so a default Object, whose id is 0, matches no loan.
  std::uint64_t next_id = 1;  // ids are never reused
};

Loans& loans() {
  static Loans l;
  return l;
}

// The definitions still to be made before the next look-up.
struct Deferred {
  // Recursive, because a definition function may itself look up a name and so enter
  // define_deferred() again in the same thread.
  std::recursive_mutex mutex;
  std::vector<void (*)()> pending;
  std::atomic<bool> any{false};
};

Deferred& deferred() {
  static Deferred d;
  return d;
}

void define_deferred() {
  auto& d = deferred();
  // Once nothing is waiting, look-ups pay for one atomic read and take no lock.
  if (!d.any.load(std::memory_order_acquire)) return;
  std::lock_guard lock(d.mutex);
  while (!d.pending.empty()) {
    // Taken off the list before it runs, so a nested look-up cannot start it a second time. The
    // newest entry runs first.
    auto define_all = d.pending.back();
    d.pending.pop_back();
    define_all();
  }
  // Cleared only after the work is done: until then other threads still see true and wait at the
  // mutex instead of missing names.
  d.any.store(false, std::memory_order_release);
}

}  // namespace

void define_on_first_use(void (*define_all)()) {
  auto& d = deferred();
  std::lock_guard lock(d.mutex);
  d.pending.push_back(define_all);
  d.any.store(true, std::memory_order_release);
}

void define(std::string name, Procedure proc) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.procs.insert_or_assign(std::move(name), std::move(proc));
  // Counts redefinitions too, so a mirror also notices a replaced procedure under an old name.
  ++r.generation;
}

std::optional<Procedure> find(std::string_view name) {
  define_deferred();
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.procs.find(name);
  if (it == r.procs.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> names() {
  define_deferred();
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  std::vector<std::string> out;
  out.reserve(r.procs.size());
  for (const auto& [name, proc] : r.procs) out.push_back(name);
  return out;
}

std::uint64_t generation() {
  define_deferred();
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.generation;
}

Value call(std::string_view name, const Args& args) {
  auto proc = find(name);
  if (!proc) throw Error(fmt::format("no procedure named {}", name));
  // The copy from find() is called outside the mutex, so a procedure may itself call find() or
  // define() without a deadlock.
  return (*proc)(args);
}

namespace detail {

std::uint64_t lend(void* ptr, std::type_index type, std::string kind) {
  auto& l = loans();
  std::lock_guard lock(l.mutex);
  std::uint64_t id = l.next_id++;
  l.live.emplace(id, Lent{ptr, type, std::move(kind)});
  return id;
}

void end_loan(std::uint64_t id) {
  auto& l = loans();
  std::lock_guard lock(l.mutex);
  l.live.erase(id);
}

}  // namespace detail

void* Object::find(std::uint64_t id, std::type_index type) {
  auto& l = loans();
  std::lock_guard lock(l.mutex);
  auto it = l.live.find(id);
  // The type must be exactly the one lent: an object lent as a derived class is not found as its
  // base, since a cast from void* could not adjust the pointer.
  if (it == l.live.end() || it->second.type != type) return nullptr;
  return it->second.ptr;
}

std::string Object::kind() const {
  auto& l = loans();
  std::lock_guard lock(l.mutex);
  auto it = l.live.find(id_);
  return it == l.live.end() ? std::string() : it->second.kind;
}

bool Object::alive() const {
  auto& l = loans();
  std::lock_guard lock(l.mutex);
  return l.live.count(id_) != 0;
}

void require_count(const Args& args, std::size_t min, std::size_t max) {
  if (args.size() >= min && args.size() <= max) return;
  if (min == max)
    throw Error(
        fmt::format("expected {} argument{}, got {}", min, min == 1 ? "" : "s", args.size()));
  throw Error(fmt::format("expected {} to {} arguments, got {}", min, max, args.size()));
}

const Value& value_arg(const Args& args, std::size_t i) {
  // Indexes count from 0 and messages from 1: a missing args[0] is reported as argument 1.
  if (i >= args.size()) throw Error(fmt::format("missing argument {}", i + 1));
  if (args[i].is_object()) throw Error(fmt::format("argument {} is a handle, not a value", i + 1));
  return args[i].value();
}

const std::string& text_arg(const Args& args, std::size_t i) {
  const Value& v = value_arg(args, i);
  if (!v.is_text() && !v.is_symbol())
    throw Error(fmt::format("argument {} must be a text, got {}", i + 1, v.write()));
  return v.as_string();
}

std::int64_t integer_arg(const Args& args, std::size_t i) {
  const Value& v = value_arg(args, i);
  if (!v.is_integer())
    throw Error(fmt::format("argument {} must be an integer, got {}", i + 1, v.write()));
  return v.as_integer();
}

}  // namespace zv::procs
