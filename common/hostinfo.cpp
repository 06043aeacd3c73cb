/*
 * Answers questions about the host by reading /proc text, calling the kernel, and running du for
 * used space. The load and processor readers throw when their file cannot be opened, while the
 * uname, free-space and used-space queries put failure in their return value. The load wait reads
 * the averages afresh before each sleep, and the disk choice asks get_df about the directories
 * that pass its checks. A replaceable free-space reader is kept between calls; get_df consults it
 * first, so an installed one also steers the disk choice.
 */
#include "common/hostinfo.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/configf.hpp"
#include "common/debug.hpp"
#include "common/process.hpp"
#include "platform/clock.hpp"
#include "platform/regex.hpp"

namespace common {

namespace {

std::ifstream open_or_throw(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  return in;
}

// The number must fill the whole text: "12" gives 12, while "12K", " 12", "+12" and "" give
// nothing, as does a value beyond 64 bits.
std::optional<std::int64_t> decimal(std::string_view text) {
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// A whole-number delay reads as the caller wrote it ("waiting 10 seconds").
std::string delay_text(double d) {
  // The trip through an integer drops the fraction, so 10.0 compares equal and prints as "10",
  // while 2.5 becomes 2, differs and goes to format_real.
  if (d == static_cast<double>(static_cast<std::int64_t>(d)))
    return std::to_string(static_cast<std::int64_t>(d));
  return zv::format_real(d);
}

}  // namespace

std::array<double, 3> get_cpu_load(const std::string& loadavg) {
  auto in = open_or_throw(loadavg);
  std::array<double, 3> load{};
  // Reading stops after three numbers: "0.50 0.40 0.30 1/200 4242" gives 0.50, 0.40 and 0.30, and
  // the rest of the line is ignored.
  for (double& v : load)
    if (!(in >> v)) throw std::runtime_error("no load averages in " + loadavg);
  return load;
}

double get_cpu_load_1min(const std::string& loadavg) { return get_cpu_load(loadavg)[0]; }

int get_num_cpus(const std::string& cpuinfo) {
  // Blanks are required on both sides of the colon. A listing that names its processors another
  // way counts 0, and wait_for_cpuload, given that 0, would have a load limit of 0.
  static const auto rx = zv::regex::Pattern::get(R"(^processor\s+:\s+\d+$)");
  auto in = open_or_throw(cpuinfo);
  int count = 0;
  std::string line;
  while (std::getline(in, line))
    if (rx.matches(line)) ++count;
  return count;
}

// Returns nothing to tell a calm host from used-up tries. A count of zero or less returns at once,
// without opening the load file.
void wait_for_cpuload(double maxload, int numcpus, double delay, int count,
                      const std::string& loadavg) {
  for (; count > 0; --count) {
    auto load = get_cpu_load(loadavg);
    double first = load[0], next = load[1];
    // With maxload 1.5 and 4 processors the limit is 6, so a load of 7 waits. Loads of 5.5 and 1.0
    // stay under the limit, but their jump of 4.5 is above 4 and waits too, which catches a steep
    // rise before the limit is reached.
    double adjmaxload = maxload * numcpus;
    double jump = first - next;
    if (first > adjmaxload) {
      debug::print_info(0, "waiting ", delay_text(delay), " seconds due to load ", first,
                        " exceeding max of ", adjmaxload);
    } else if (jump > numcpus) {
      debug::print_info(0, "waiting ", delay_text(delay), " seconds due to load jump ", jump,
                        " > numcpus ", numcpus);
    } else {
      return;
    }
    zv::clock::sleep(delay);
  }
}

// Marks the wanted fields first and prints them afterwards, so "-rs" and "-r -s" both give the
// system name and then the release. One refused word or letter makes the whole answer "unknown".
std::string get_uname(const std::string& options) {
  // The fields in the order uname prints them, whatever the order asked.
  enum { sys, node, rel, ver, mach, proc, plat, os, count };
  bool want[count] = {};
  bool all = false, any = false;
  std::istringstream words(options);
  for (std::string w; words >> w;) {
    if (w == "--all") {
      all = true;
      continue;
    }
    // Refuses a plain word, a lone "-" and long options; "--all" was already handled above.
    if (w.size() < 2 || w[0] != '-' || w[1] == '-') return "unknown";
    for (char c : w.substr(1)) {
      // A letter's position here is its field's index in the enum above, so both must keep the
      // same order: 'r' is at 2, which is rel. strchr also finds the terminating NUL, hence the
      // extra test of c below.
      const char* letters = "snrvmpio";
      if (c == 'a') {
        all = true;
      } else if (const char* at = std::strchr(letters, c); at && c) {
        want[at - letters] = true;
      } else {
        return "unknown";
      }
      any = true;
    }
  }
  struct utsname u;
  if (::uname(&u) != 0) return "unknown";
  // This system knows neither a processor nor a hardware platform name
  // beyond the machine's, so those two read "unknown" and -a leaves them out.
  const std::string fields[count] = {u.sysname, u.nodename, u.release, u.version,
                                     u.machine, "unknown",  "unknown", "GNU/Linux"};
  // Without options the system name alone is printed. Both flags are tested because "--all" sets
  // all but not any.
  if (!any && !all) want[sys] = true;
  if (all)
    for (int f : {sys, node, rel, ver, mach, os}) want[f] = true;
  std::string line;
  for (int f = 0; f < count; ++f) {
    if (!want[f]) continue;
    if (!line.empty()) line += ' ';
    line += fields[f];
  }
  return line.empty() ? "unknown" : line;
}

namespace {

// Built on first use, so a reader can be installed even while other static objects are being
// constructed.
FreeSpaceReader& free_space_reader() {
  static FreeSpaceReader reader;
  return reader;
}

}  // namespace

void set_free_space_reader(FreeSpaceReader reader) { free_space_reader() = std::move(reader); }

std::optional<std::int64_t> get_df(const std::string& path) {
  // An installed reader gets the path as it is, before the empty-path check below.
  if (const auto& reader = free_space_reader()) return reader(path);
  struct statvfs fs;
  if (path.empty() || ::statvfs(path.c_str(), &fs) != 0) return std::nullopt;
  // The blocks available to an ordinary user, in 1-kilobyte blocks rounded
  // up, as the Available column gives them.
  const unsigned long long bytes =
      static_cast<unsigned long long>(fs.f_bavail) * static_cast<unsigned long long>(fs.f_frsize);
  // Adding 1023 before the division rounds up: 4096 bytes give 4 blocks, 4097 give 5.
  return static_cast<std::int64_t>((bytes + 1023) / 1024);
}

std::optional<std::int64_t> get_disk_space_used(const std::string& path) {
  CmdResult r;
  try {
    // The path is an argument of its own, and "--" keeps one that starts with "-" from being read
    // as an option. The exit status is not looked at, so a total that du prints despite unreadable
    // directories still counts.
    r = run_argv_to_list({"/usr/bin/du", "-s", "--", path});
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (r.lines.empty()) return std::nullopt;
  // du prints the total, a tab and the path, so the first word of the first line is the figure.
  std::istringstream first(r.lines.front());
  std::string word;
  if (!(first >> word)) return std::nullopt;
  return decimal(word);
}

DiskList get_disks(const configf::ConfigTable* configf) {
  // Owns a table read here until the function returns, because configf is then a bare pointer into
  // it.
  std::shared_ptr<configf::ConfigTable> own;
  if (!configf) {
    own = configf::read_config("zelvar.config", nullptr, configf::AllowSystem::yes);
    configf = own.get();
  }
  std::shared_ptr<const configf::EntryList> section;
  if (configf) section = configf->section("disks");
  if (!section) return {Disk{"none", std::string()}};
  DiskList disks;
  for (const auto& [name, value] : *section) disks.push_back(Disk{name, value.resolve()});
  return disks;
}

// Both comparisons are strict. With a at 500, b at 900 and c at 900 blocks, b wins because c does
// not exceed it; minsize 800 returns b, minsize 900 returns nothing. A disk with 0 free blocks
// cannot win, even with a negative minsize.
std::optional<Disk> get_disk_with_most_free_space(const DiskList& disks, std::int64_t minsize) {
  std::optional<Disk> best;
  std::int64_t bestsize = 0;
  for (const auto& disk : disks) {
    // A name listed twice stands for its first entry.
    const Disk* first = &disk;
    for (const auto& d : disks)
      if (d.name == disk.name) {
        first = &d;
        break;
      }
    const std::optional<std::string>& path = first->path;
    auto skip = [&](const char* key, const char* why) {
      if (low_noise_print(50, key, disk.name))
        debug::print(0, "WARNING: disk ", disk.name, " at path ", path, why);
    };
    struct stat st;
    std::optional<std::int64_t> freespc;
    // This test comes first because the later branches dereference path. An unset, empty or
    // missing directory ends here; an existing, writeable one given as "work" reaches the last
    // warning.
    if (!path || ::stat(path->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      skip("disks not a dir ", " is not a directory - ignoring it.");
    } else if (::access(path->c_str(), W_OK) != 0) {
      skip("disks not writeable ", " is not writeable - ignoring it.");
    } else if (path->empty() || path->front() != '/') {
      skip("disks not a proper path ", " is not a fully qualified path - ignoring it.");
    } else {
      freespc = get_df(*path);
    }
    // A skipped disk leaves freespc unset, as does a failed get_df, so neither can replace the
    // best so far.
    if (freespc && *freespc > bestsize) {
      best = Disk{disk.name, path};
      bestsize = *freespc;
    }
  }
  if (best && bestsize > minsize) return best;
  return std::nullopt;
}

}  // namespace common
