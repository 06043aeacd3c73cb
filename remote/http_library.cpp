/*
 * Finds the HTTP module's shared library, opens it, checks the function table it returns and keeps
 * a pointer to that table, so later calls take only the lock. A failure at any step throws before
 * the pointer is stored.
 */
#include "remote/http_library.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>

#include "platform/build_tree.hpp"

#ifndef ZV_HTTP_MODULE
#define ZV_HTTP_MODULE ""
#endif

namespace http_library {

namespace {

std::mutex load_mutex;
const http_module::Module* loaded = nullptr;  // guarded by load_mutex

const http_module::Module& load() {
  const std::string path = zv::build_tree::module_path(http_module::file_name, ZV_HTTP_MODULE);
  std::error_code ec;
  if (path.empty() || !std::filesystem::exists(path, ec))
    throw std::runtime_error(std::string("cannot load the HTTP module: no ") +
                             http_module::file_name + " (looked for " +
                             (path.empty() ? "it beside the program" : path) + ")");
  // RTLD_NOW makes an unresolved symbol fail here instead of in the middle of a request.
  // RTLD_NODELETE keeps the table's address valid for the life of the process.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!handle) {
    const char* why = ::dlerror();
    throw std::runtime_error("cannot load the HTTP module: " + (why ? std::string(why) : path));
  }
  auto entry = reinterpret_cast<http_module::EntryPoint>(::dlsym(handle, http_module::entry_point));
  const http_module::Module* m = entry ? entry() : nullptr;
  // The version is compared before the function pointers are read, since another version may lay
  // the table out differently.
  if (!m || m->version != http_module::version || !m->post_form || !m->connect)
    throw std::runtime_error("cannot load the HTTP module: " + path +
                             " is not this build's HTTP module");
  return *m;
}

}  // namespace

const http_module::Module& module() {
  std::lock_guard lock(load_mutex);
  if (!loaded) loaded = &load();
  return *loaded;
}

}  // namespace http_library
