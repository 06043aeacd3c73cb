// The evaluator's calls, passed on to its module (platform/guile/), which is
// loaded on the first call: the Scheme library, its collector and their
// libraries cost a program nothing at start-up, and nothing at all when it
// never evaluates.
#include "platform/scheme.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "platform/build_tree.hpp"
#include "platform/env.hpp"
#include "platform/fatal.hpp"
#include "platform/scheme_module.hpp"

#ifndef ZV_SCHEME_MODULE
#define ZV_SCHEME_MODULE ""
#endif

namespace zv::scheme {

namespace {

namespace fs = std::filesystem;

// The registry's side of the boundary: nothing thrown here leaves it.
std::vector<std::string> names() noexcept {
  try {
    return procs::names();
  } catch (...) {
    return {};
  }
}

bool call_procedure(std::string_view name, const procs::Args& args, Value* result,
                    module::Failure* failure) noexcept {
  try {
    auto proc = procs::find(name);
    if (!proc) {
      failure->message = "no such procedure";
      return false;
    }
    *result = (*proc)(args);
    return true;
  } catch (...) {
    return module::failure_of_current_exception(failure);
  }
}

const module::Host host{module::version, procs::generation, names, call_procedure};

struct Loaded {
  const module::Evaluator* evaluator = nullptr;
  std::string error;
};

Loaded load_module() {
  Loaded out;
  // One marker thread suits these short-lived command-line programs; the
  // collector reads this when it starts.
  zv::env::set("GC_MARKERS", "1", false);
  const std::string path = zv::build_tree::module_path(module::file_name, ZV_SCHEME_MODULE);
  std::error_code ec;
  if (!path.empty() && fs::exists(path, ec)) {
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle) {
      const char* why = ::dlerror();
      out.error = why ? why : ("cannot load " + path);
      return out;
    }
    auto entry = reinterpret_cast<module::EntryPoint>(::dlsym(handle, module::entry_point));
    const module::Evaluator* e = entry ? entry(&host) : nullptr;
    if (!e || e->version != module::version) {
      out.error = path + " is not this build's evaluator module";
      return out;
    }
    out.evaluator = e;
    return out;
  }
  out.error = std::string("no ") + module::file_name + " (looked for " +
              (path.empty() ? "it beside the program" : path) + ")";
  return out;
}

const Loaded& loaded() {
  static const Loaded l = load_module();
  return l;
}

Result not_started() {
  Result r;
  r.error = "the evaluator could not be started: " + loaded().error;
  return r;
}

// The module's failure thrown as this program's own.
[[noreturn]] void raise(const module::Failure& failure) {
  if (failure.fatal) throw Fatal(failure.message, failure.status);
  throw std::runtime_error(failure.message);
}

template <class Call>
Result evaluate(Call&& call) {
  const auto* e = loaded().evaluator;
  if (!e) return not_started();
  Result result;
  module::Failure failure;
  if (!call(*e, &result, &failure)) raise(failure);
  return result;
}

}  // namespace

void init() {
  const auto* e = loaded().evaluator;
  module::Failure failure;
  if (e && !e->init(&failure)) raise(failure);
}

Result eval_one(std::string_view text) {
  return evaluate(
      [&](const auto& e, Result* r, module::Failure* f) { return e.eval_one(text, r, f); });
}

Result eval_all(std::string_view text) {
  return evaluate(
      [&](const auto& e, Result* r, module::Failure* f) { return e.eval_all(text, r, f); });
}

Result apply_text(std::string_view text, const procs::Args& args) {
  return evaluate(
      [&](const auto& e, Result* r, module::Failure* f) { return e.apply_text(text, args, r, f); });
}

Result call(std::string_view name, const procs::Args& args) {
  return evaluate(
      [&](const auto& e, Result* r, module::Failure* f) { return e.call(name, args, r, f); });
}

Result load(const std::string& path) {
  return evaluate([&](const auto& e, Result* r, module::Failure* f) { return e.load(path, r, f); });
}

}  // namespace zv::scheme
