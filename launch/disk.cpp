/*
 * Picks a test's disk by handing the resolved [disks] entries and a configured space floor to the
 * free-space search. If that finds none, the entries are measured again to report full disks by
 * name. An empty section ends in the same zv::Fatal, while a missing one only returns nothing.
 */
#include "launch/disk.hpp"

#include <charconv>
#include <cstdint>

#include "common/debug.hpp"
#include "common/hostinfo.hpp"
#include "platform/fatal.hpp"

namespace launch {

namespace {

constexpr std::int64_t default_minspace = 10000;

std::int64_t minspace(const configf::ConfigTable& configdat) {
  auto text = configf::lookup(configdat, "setup", "minspace");
  if (!text) return default_minspace;
  std::int64_t n = 0;
  const char* begin = text->data();
  const char* end = begin + text->size();
  // from_chars accepts no leading plus, so "+500" is read from the 5; "+-5" keeps its plus and
  // fails instead of passing as -5.
  if (begin != end && *begin == '+' && begin + 1 != end && begin[1] != '-') ++begin;
  auto [p, ec] = std::from_chars(begin, end, n, 10);
  // The whole text must be consumed: "500k" parses as 500 but stops at the k, so the default
  // applies.
  if (ec == std::errc() && p == end) return n;
  debug::print(0, "WARNING: [setup] minspace \"", *text, "\" is not a number, using ",
               default_minspace);
  return default_minspace;
}

}  // namespace

std::optional<std::string> get_best_disk(const configf::ConfigTable& configdat) {
  auto section = configdat.section("disks");
  if (!section) return std::nullopt;
  common::DiskList disks;
  for (const auto& [name, value] : *section) disks.push_back({name, value.resolve()});
  if (auto best = common::get_disk_with_most_free_space(disks, minspace(configdat)))
    return best->path.value_or("");
  // A disk that is there but full is named as such: the line below alone
  // reads as a configuration fault.
  for (const auto& d : disks) {
    // Entries without an absolute path are not measured, so they are never reported as full.
    if (!d.path || d.path->empty() || d.path->front() != '/') continue;
    const auto free_kb = common::get_df(*d.path);
    if (free_kb && *free_kb <= 64 && common::low_noise_print(20, "disk full ", *d.path))
      debug::print(0, "ERROR: disk full: no space left in ", *d.path);
  }
  const std::string line =
      "ERROR: No valid disks found in zelvar.config. Please add some to your [disks] section and "
      "ensure the directory exists!";
  // The line is throttled; the end is not.
  if (common::low_noise_print(20, "no valid disks")) debug::print(0, line);
  throw zv::Fatal(line, 1);
}

}  // namespace launch
