// What the host looks like to a process choosing where and when to work: its
// load and processors, its kernel description, free and used disk space, and
// the choice of the work disk with the most free space.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/config_table.hpp"

namespace common {

// The files the load and processor count come from; tests point them at
// files of their own.
inline constexpr const char* loadavg_file = "/proc/loadavg";
inline constexpr const char* cpuinfo_file = "/proc/cpuinfo";

// common:get-cpu-load: the 1-, 5- and 15-minute load averages. A missing or
// malformed file throws std::runtime_error.
std::array<double, 3> get_cpu_load(const std::string& loadavg = loadavg_file);

// common:get-num-cpus: the "processor : N" lines of the processor listing.
// A missing file throws std::runtime_error.
int get_num_cpus(const std::string& cpuinfo = cpuinfo_file);

// common:wait-for-cpuload: sleeps `delay` seconds at a time, at most `count`
// times, while the 1-minute load exceeds maxload times numcpus or is more
// than numcpus above the 5-minute load.
void wait_for_cpuload(double maxload, int numcpus, double delay, int count = 1000,
                      const std::string& loadavg = loadavg_file);

// A disk of the [disks] section: its name and its directory (nothing for a
// key written without a value).
struct Disk {
  std::string name;
  std::optional<std::string> path;
  bool operator==(const Disk&) const = default;
};
using DiskList = std::vector<Disk>;

// common:get-disks: the [disks] section of configf, or of zelvar.config in
// the current directory (read with commands allowed) when configf is null.
// Without that section (or that file), the single disk ("none", "").
DiskList get_disks(const configf::ConfigTable* configf = nullptr);

// common:get-disk-with-most-free-space: the first disk with the greatest
// free space, when that space exceeds minsize. Disks that are no writeable
// directory given by a full path are skipped with a throttled warning, and so
// are those whose free space cannot be read.
std::optional<Disk> get_disk_with_most_free_space(const DiskList& disks, std::int64_t minsize);

// get-uname: the line uname prints for the option words (default "-a"),
// taken from the kernel in this process; "unknown" for words uname refuses.
std::string get_uname(const std::string& options = "-a");

// get-cpu-load (named apart from common:get-cpu-load, which gives all
// three): the 1-minute load average.
double get_cpu_load_1min(const std::string& loadavg = loadavg_file);

// get-df: the free 1-kilobyte blocks of the file system holding path, the
// Available figure of df, read in this process; nothing when the file system
// cannot be asked.
std::optional<std::int64_t> get_df(const std::string& path);

// Where get_df takes its figures from: an empty reader (the default) asks
// the file system; tests install one that holds the figures still.
using FreeSpaceReader = std::function<std::optional<std::int64_t>(const std::string&)>;
// test seam: common::set_free_space_reader
void set_free_space_reader(FreeSpaceReader reader);

// common:get-disk-space-used: the 1-kilobyte blocks that du counts for path
// and everything below it; nothing when du prints no total.
std::optional<std::int64_t> get_disk_space_used(const std::string& path);

}  // namespace common
