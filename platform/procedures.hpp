// The registry of named procedures: C++ operations published under the
// names that configuration files and peers use (`configf:lookup`, `shell`,
// ...). The embedded Scheme
// evaluator binds every registered name in its global environment, and the
// server's command dispatcher maps command names to the same callables.
//
// A unit registers the procedures it defines next to their definitions:
//
//   static const zv::procs::Registrar reg_shell{"shell", [](const zv::procs::Args& a) {
//     zv::procs::require_count(a, 1, 1);
//     return zv::Value(common::shell(zv::procs::text_arg(a, 0)));
//   }};
//
// A later definition of the same name replaces the earlier one.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "platform/value.hpp"

namespace zv::procs {

// A procedure's complaint about its arguments or its work. The caller gets
// the message: the evaluator as an error of that procedure, the dispatcher
// as a failed request.
struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// An opaque reference to a C++ object that a caller lends to a procedure (the
// configuration table being built, a server's database handles). It never
// crosses a process boundary and is never data: Scheme sees it as a handle
// that only registered procedures can look into. It stays usable only while
// the Loan that made it lives, so a handle kept past its loan finds nothing
// instead of a destroyed object.
class Object {
 public:
  Object() = default;
  std::uint64_t id() const { return id_; }
  // The lent object, or nullptr when the loan has ended or T is not its type.
  template <class T>
  T* get() const {
    return static_cast<T*>(find(id_, std::type_index(typeid(T))));
  }
  // The kind named by the loan ("configuration-table"), empty when ended.
  std::string kind() const;
  bool alive() const;

  // For the evaluator, which keeps only the id inside its handles.
  static Object from_id(std::uint64_t id) {
    Object o;
    o.id_ = id;
    return o;
  }

 private:
  static void* find(std::uint64_t id, std::type_index type);
  std::uint64_t id_ = 0;
};

namespace detail {
std::uint64_t lend(void* ptr, std::type_index type, std::string kind);
void end_loan(std::uint64_t id);
}  // namespace detail

// Lends `obj` under a kind name for the life of this guard.
template <class T>
class Loan {
 public:
  Loan(T& obj, std::string kind)
      : id_(detail::lend(&obj, std::type_index(typeid(T)), std::move(kind))) {}
  ~Loan() { detail::end_loan(id_); }
  Loan(const Loan&) = delete;
  Loan& operator=(const Loan&) = delete;
  Object object() const { return Object::from_id(id_); }

 private:
  std::uint64_t id_;
};

// One argument: a datum or a lent object.
class Arg {
 public:
  Arg(Object o) : object_(o), is_object_(true) {}
  template <class T>
  requires std::constructible_from<Value, T> Arg(T&& v) : value_(std::forward<T>(v)) {}

  bool is_object() const { return is_object_; }
  // The datum; false for an object.
  const Value& value() const { return value_; }
  const Object& object() const { return object_; }

 private:
  Value value_;
  Object object_;
  bool is_object_ = false;
};

using Args = std::vector<Arg>;
using Procedure = std::function<Value(const Args&)>;

// Defines (or redefines) a procedure. Thread-safe.
void define(std::string name, Procedure proc);
// A copy of the procedure, or nothing when the name is unknown.
std::optional<Procedure> find(std::string_view name);
// Every registered name, in ascending order.
std::vector<std::string> names();
// Changes whenever a name is defined, so users that mirror the registry
// (the evaluator's bindings) know when to look again.
std::uint64_t generation();

// Calls a registered procedure. Throws Error for an unknown name; the
// procedure's own exceptions pass through.
Value call(std::string_view name, const Args& args);

// Definitions made when first needed: `define_all` runs once, in the first
// thread that looks a name up (find, names, generation, call) after this;
// the others wait for it. For the large tables a program wires in that
// many of its starts never look at (each launched test is one).
void define_on_first_use(void (*define_all)());

// Defines a procedure during static initialisation of its unit.
struct Registrar {
  Registrar(std::string name, Procedure proc) { define(std::move(name), std::move(proc)); }
};

// Argument helpers for procedure bodies. They throw Error; the caller puts
// the procedure's name before the message.
void require_count(const Args& args, std::size_t min, std::size_t max);
const Value& value_arg(const Args& args, std::size_t i);
// A text argument (a symbol's name is accepted too).
const std::string& text_arg(const Args& args, std::size_t i);
std::int64_t integer_arg(const Args& args, std::size_t i);
// The lent object of type T, or nullptr when the argument is anything else
// (false, a datum, a handle whose loan has ended).
template <class T>
T* object_arg(const Args& args, std::size_t i) {
  if (i >= args.size() || !args[i].is_object()) return nullptr;
  return args[i].object().get<T>();
}

}  // namespace zv::procs
