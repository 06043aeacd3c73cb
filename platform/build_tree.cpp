/*
 * Tells a program run from its build tree from an installed one by reading the run path in its own
 * ELF dynamic section. dir() caches the answer of find(), which compares the run path's entries
 * with the configured top directory, and module_path() uses it to choose where a module is loaded
 * from.
 */
#include "platform/build_tree.hpp"

#include <elf.h>
#include <link.h>

#include <filesystem>
#include <sstream>
#include <system_error>

#ifndef ZV_BINARY_DIR
#define ZV_BINARY_DIR ""
#endif

namespace zv::build_tree {

namespace {

// The run path of the program itself (the first object the loader lists).
int read_run_path(struct dl_phdr_info* info, std::size_t, void* data) {
  auto* out = static_cast<std::string*>(data);
  const ElfW(Dyn)* dyn = nullptr;
  for (int i = 0; i < info->dlpi_phnum; ++i)
    if (info->dlpi_phdr[i].p_type == PT_DYNAMIC)
      dyn = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
  if (!dyn) return 1;
  ElfW(Addr) strtab = 0;
  bool has_path = false;
  ElfW(Xword) offset = 0;
  // The run path is stored as an offset into the string table, and the two entries may come in
  // either order, so both are collected before the string is formed.
  for (const ElfW(Dyn)* d = dyn; d->d_tag != DT_NULL; ++d) {
    if (d->d_tag == DT_STRTAB) strtab = d->d_un.d_ptr;
    if (d->d_tag == DT_RUNPATH || d->d_tag == DT_RPATH) {
      has_path = true;
      offset = d->d_un.d_val;
    }
  }
  if (strtab && has_path) {
    // The loader relocates the table's address in place; a table it left
    // alone is still relative to the program's base.
    if (strtab < info->dlpi_addr) strtab += info->dlpi_addr;
    *out = reinterpret_cast<const char*>(strtab) + offset;
  }
  // A nonzero result stops dl_iterate_phdr, so later libraries cannot overwrite the program's own
  // run path.
  return 1;
}

std::optional<std::string> find() {
  const std::string top = ZV_BINARY_DIR;
  if (top.empty()) return std::nullopt;
  std::string run_path;
  ::dl_iterate_phdr(read_run_path, &run_path);
  std::istringstream in(run_path);
  for (std::string entry; std::getline(in, entry, ':');)
    if (entry == top + "/lib") return top;
  return std::nullopt;
}

}  // namespace

const std::optional<std::string>& dir() {
  static const std::optional<std::string> d = find();
  return d;
}

std::string module_path(const std::string& file_name, const std::string& built) {
  if (dir() && !built.empty()) return built;
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  // Two steps up from the executable, then down: /opt/z/bin/prog gives /opt/z/lib/zelvar/ plus
  // file_name.
  return (self.parent_path().parent_path() / "lib/zelvar" / file_name).string();
}

}  // namespace zv::build_tree
