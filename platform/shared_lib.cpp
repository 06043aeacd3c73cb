/*
 * Loads a system library in steps that share one string of missing names: open gives the handle,
 * symbol adds a name for each failed lookup, and check, called last, reports them together in one
 * ERROR line.
 */
#include "platform/shared_lib.hpp"

#include <dlfcn.h>

#include <cstdio>

#include "platform/fatal.hpp"

namespace zv::shared_lib {

namespace {

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  throw zv::Fatal(message);
}

}  // namespace

void* open(const std::string& file, const char* what) {
  // RTLD_NODELETE keeps the library mapped until the process ends, so function pointers taken from
  // it stay valid.
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!handle) {
    const char* why = ::dlerror();
    fail(std::string("ERROR: cannot load ") + what + ": " + (why ? why : file));
  }
  return handle;
}

void* symbol(void* handle, const char* name, std::string& missing) {
  void* f = ::dlsym(handle, name);
  if (!f) missing += (missing.empty() ? "" : ", ") + std::string(name);
  return f;
}

void check(const std::string& file, const char* what, const std::string& missing) {
  if (!missing.empty()) fail(std::string("ERROR: ") + what + " " + file + " lacks " + missing);
}

}  // namespace zv::shared_lib
