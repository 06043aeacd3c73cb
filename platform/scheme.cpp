// The evaluator's calls, passed on to its module (platform/guile/), which is
// loaded on the first call: the Scheme library, its collector and their
// libraries cost a program nothing at start-up, and nothing at all when it
// never evaluates.
#include "platform/scheme.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include "platform/build_tree.hpp"
#include "platform/env.hpp"
#include "platform/scheme_module.hpp"

#ifndef ZV_SCHEME_MODULE
#define ZV_SCHEME_MODULE ""
#endif

namespace zv::scheme {

namespace {

namespace fs = std::filesystem;

const module::Host host{module::version, procs::generation, procs::names, procs::find};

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

}  // namespace

void init() {
  if (const auto* e = loaded().evaluator) e->init();
}

Result eval_one(std::string_view text) {
  const auto* e = loaded().evaluator;
  return e ? e->eval_one(text) : not_started();
}

Result eval_all(std::string_view text) {
  const auto* e = loaded().evaluator;
  return e ? e->eval_all(text) : not_started();
}

Result apply_text(std::string_view text, const procs::Args& args) {
  const auto* e = loaded().evaluator;
  return e ? e->apply_text(text, args) : not_started();
}

Result call(std::string_view name, const procs::Args& args) {
  const auto* e = loaded().evaluator;
  return e ? e->call(name, args) : not_started();
}

Result load(const std::string& path) {
  const auto* e = loaded().evaluator;
  return e ? e->load(path) : not_started();
}

}  // namespace zv::scheme
