/*
 * Checks the figures read from the host, such as load, processors, disk space and uname, and the
 * decisions built on them: when to wait for load and which disk to use. Most tests supply sample
 * files, a fake clock or their own free-space reader so that the numbers are fixed; others compare
 * with the real df and uname programs. Tests that replace the free-space reader do so in a child
 * process, which keeps the replacement away from the remaining tests.
 */
#include "common/hostinfo.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/process.hpp"
#include "platform/clock.hpp"
#include "testing/support.hpp"

using namespace zvtest;

namespace {

namespace fs = std::filesystem;

// Free space read from each path's file "free", so the figures hold still
// while disks are compared.
std::optional<std::int64_t> free_from_file(const std::string& p) {
  // A missing file and one without a leading number both give nullopt, which stands for a disk
  // whose free space cannot be read.
  std::ifstream in(p + "/free");
  std::int64_t n = 0;
  if (!(in >> n)) return std::nullopt;
  return n;
}

}  // namespace

TEST(HostLoad, LoadAveragesAndProcessorCount) {
  TempDir dir;
  // The layout of /proc/loadavg: the averages over 1, 5 and 15 minutes come first, and the fields
  // after them are ignored.
  write_file(dir / "loadavg", "0.52 0.58 0.59 1/467 12345\n");
  auto load = common::get_cpu_load(dir / "loadavg");
  EXPECT_DOUBLE_EQ(load[0], 0.52);
  EXPECT_DOUBLE_EQ(load[1], 0.58);
  EXPECT_DOUBLE_EQ(load[2], 0.59);
  EXPECT_DOUBLE_EQ(common::get_cpu_load_1min(dir / "loadavg"), 0.52);

  std::string cpuinfo;
  for (int i = 0; i < 8; ++i)
    cpuinfo += "processor\t: " + std::to_string(i) + "\nmodel name\t: Some CPU\n\n";
  // Two near misses: a hexadecimal number and a number followed by a word. Neither counts as a
  // processor entry, so the result stays 8 rather than 10.
  cpuinfo += "processor : 0x1\nprocessor\t: 9 extra\n";
  write_file(dir / "cpuinfo", cpuinfo);
  EXPECT_EQ(common::get_num_cpus(dir / "cpuinfo"), 8);

  EXPECT_THROW(common::get_cpu_load(dir / "missing"), std::runtime_error);
  EXPECT_THROW(common::get_num_cpus(dir / "missing"), std::runtime_error);
  // One average where three are needed is an error, not a partly filled result.
  write_file(dir / "short", "0.5\n");
  EXPECT_THROW(common::get_cpu_load(dir / "short"), std::runtime_error);
  // The real files of this host.
  EXPECT_GE(common::get_num_cpus(), 1);
  // An idle host can report a load of exactly zero.
  EXPECT_GE(common::get_cpu_load()[0], 0.0);
}

TEST(HostLoad, WaitsForLoadAndForJumps) {
  struct Case {
    const char* loadavg;
    int count;
    int sleeps;          // with the load never easing
    const char* reason;  // in the message, or "" for no wait
  };
  // With the arguments 1.5 and 4 used below, the limit is 1.5 * 4 = 6.0. A load of 7.0 exceeds it;
  // 5.0 does not, but its rise of 4.5 over the second average exceeds the 4 processors. In the
  // third case the rise is only 3.0, so there is no wait. A count of 0 rules out waiting even at
  // 7.0.
  const Case cases[] = {
      {"7.0 2.0 1.0", 1000, 1, "seconds due to load 7.0 exceeding max of 6.0"},
      {"5.0 0.5 0.1", 1000, 1, "seconds due to load jump 4.5 > numcpus 4"},
      {"5.0 2.0 1.0", 1000, 0, ""},
      {"7.0 2.0 1.0", 0, 0, ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string file = dir / "loadavg";
    write_file(file, c.loadavg);
    // Each pause lets the load settle, so one wait is expected per reason.
    std::vector<double> sleeps;
    // The first hook fixes the time and the second replaces the sleep, so no real time passes. The
    // load must be read again after each pause for the rewritten file to end the waiting.
    zv::clock::set_hooks({[] { return 1.7e9; },
                          [&](double s) {
                            sleeps.push_back(s);
                            write_file(file, "1.0 1.0 1.0");
                          }});
    testing::internal::CaptureStderr();
    common::wait_for_cpuload(1.5, 4, 10, c.count, file);
    std::string err = testing::internal::GetCapturedStderr();
    // The sleep hook refers to variables of this loop round, so it has to be removed before they
    // go out of scope.
    zv::clock::reset();
    EXPECT_EQ(static_cast<int>(sleeps.size()), c.sleeps) << c.loadavg;
    if (c.sleeps) {
      EXPECT_EQ(sleeps.front(), 10.0);
      EXPECT_NE(err.find(std::string("INFO: (0) waiting 10 ") + c.reason), std::string::npos)
          << err;
    } else {
      EXPECT_EQ(err, "") << c.loadavg;
    }
  }
}

TEST(HostLoad, GivesUpAfterCountWaits) {
  TempDir dir;
  // The file never changes and 9.0 stays above the limit of 1 * 2 = 2, so only the count of 3 ends
  // the waiting.
  write_file(dir / "loadavg", "9.0 9.0 9.0");
  zv::clock::ScopedFake fake;
  testing::internal::CaptureStderr();
  common::wait_for_cpuload(1, 2, 0.5, 3, dir / "loadavg");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(fake.sleeps(), (std::vector<double>{0.5, 0.5, 0.5}));
}

TEST(DiskSpace, RealDfAndDuOnAScratchDirectory) {
  TempDir dir;
  auto free = common::get_df(dir.path.string());
  ASSERT_TRUE(free);
  EXPECT_GT(*free, 0);
  // The same figure as df's Available column, give or take what other
  // writers on the machine changed meanwhile.
  const auto df = common::run_argv_to_list({"df", "-P", "--", dir.path.string()}).lines;
  ASSERT_EQ(df.size(), 2u);
  std::istringstream row(df[1]);
  std::string device;
  std::int64_t blocks = 0, in_use = 0, avail = 0;
  row >> device >> blocks >> in_use >> avail;
  // The figures are in blocks of 1 KiB, so the tolerance is 64 MiB.
  EXPECT_NEAR(static_cast<double>(*free), static_cast<double>(avail), 64.0 * 1024);

  fs::create_directories(dir.path / "sub");
  {
    // Writes 200 blocks of 1024 bytes, 200 KiB in all. The inner scope closes the stream, so
    // everything is flushed before the space is measured.
    std::ofstream big(dir / "sub/blob", std::ios::binary);
    std::string block(1024, 'x');
    for (int i = 0; i < 200; ++i) big << block;
  }
  auto used = common::get_disk_space_used(dir.path.string());
  ASSERT_TRUE(used);
  // The bound lies a little under the 200 KiB written, as the file system decides how many blocks
  // are really used.
  EXPECT_GE(*used, 190);
  EXPECT_FALSE(common::get_disk_space_used(dir / "missing"));
  EXPECT_FALSE(common::get_df(dir / "missing"));
}

TEST(DiskSpace, UnameAsTheProgramPrintsIt) {
  for (const char* options : {"-a", "-s", "-srvpio", "-n -m", "-mrs", "--all"}) {
    std::vector<std::string> argv{"uname"};
    std::istringstream words(options);
    // Splits at blanks, so "-n -m" reaches the program as two arguments without a shell.
    for (std::string w; words >> w;) argv.push_back(w);
    const auto lines = common::run_argv_to_list(argv).lines;
    ASSERT_FALSE(lines.empty()) << options;
    // uname prints its fields in a fixed order whatever the order of the options, so "-mrs" also
    // checks that get_uname does not follow the order given.
    EXPECT_EQ(common::get_uname(options), lines.front()) << options;
  }
  // Without options the kernel name is given, as with -s. An unknown option or a plain word gives
  // "unknown" instead of an error.
  EXPECT_EQ(common::get_uname(""), "Linux");
  EXPECT_EQ(common::get_uname("-q"), "unknown");
  EXPECT_EQ(common::get_uname("plain"), "unknown");
}

TEST(DiskChoice, MostFreeSpaceFirstOnTies) {
  std::string r = in_child([] {
    TempDir dir;
    common::set_free_space_reader(free_from_file);
    // Makes a directory whose "free" file holds the figure that free_from_file will report for it.
    auto disk = [&](const std::string& name, const std::string& free) {
      fs::create_directories(dir.path / name);
      write_file(dir / (name + "/free"), free);
      return common::Disk{name, dir / name};
    };
    auto a = disk("a", "500"), b = disk("b", "700"), c = disk("c", "700"), d = disk("d", "100");
    std::string errors;
    // Adds the case's name to the returned text, since expectations failing in the child would not
    // reach the parent.
    auto check = [&](const char* what, const common::DiskList& disks, std::int64_t min,
                     const std::optional<common::Disk>& want) {
      if (common::get_disk_with_most_free_space(disks, min) != want)
        errors += std::string(what) + "; ";
    };
    check("greatest wins", {a, b, d}, 10, b);
    // Both c and b have 700 free; c is listed earlier and wins, so a later disk must have strictly
    // more to replace it.
    check("first of equals", {a, c, b}, 10, c);
    // The minimum is exclusive: 100 free does not satisfy a minimum of 100, but does satisfy 99.
    check("equal to minimum is not enough", {d}, 100, std::nullopt);
    check("just above minimum", {d}, 99, d);
    check("empty list", {}, 0, std::nullopt);
    // A name listed twice stands for its first directory.
    check("repeated name", {common::Disk{"a", dir / "b"}, common::Disk{"a", dir / "a"}}, 0,
          common::Disk{"a", dir / "b"});
    // A directory whose free space cannot be read is passed over.
    fs::create_directories(dir.path / "nofree");
    // The disk with no readable figure comes first, so the search has to carry on past it to reach
    // d.
    check("unreadable free space", {common::Disk{"n", dir / "nofree"}, d}, 0, d);
    return errors;
  });
  EXPECT_EQ(r, "");
}

TEST(DiskChoice, UnusableDisksWarnOncePerDiskAndKind) {
  std::string r = in_child([] {
    TempDir dir;
    common::set_free_space_reader(free_from_file);
    fs::create_directories(dir.path / "good");
    write_file(dir / "good/free", "5000");
    fs::create_directories(dir.path / "runs");
    write_file(dir / "afile", "x");
    // Makes "runs" an existing directory as seen from here, so that the relative path is the only
    // ground for rejecting it.
    if (::chdir(dir.path.c_str()) != 0) return std::string("chdir");
    // Each of the first four entries is unusable in its own way: a plain file, a missing path, no
    // path at all and a relative path. The good disk stands last, so all of them are looked at
    // first.
    common::DiskList disks{{"f", dir / "afile"},
                           {"m", dir / "missing"},
                           {"nv", std::nullopt},
                           {"rel", "runs"},
                           {"good", dir / "good"}};
    zv::clock::ScopedFake fake;
    testing::internal::CaptureStderr();
    auto first = common::get_disk_with_most_free_space(disks, 10);
    // Falls inside the same capture and at the same fake time as the first call. err1 must still
    // hold a single set of warnings, so this call has to stay silent.
    auto second = common::get_disk_with_most_free_space(disks, 10);
    std::string err1 = testing::internal::GetCapturedStderr();
    // Moves the fake clock past the interval during which a warning is held back, so the next call
    // prints the whole set again.
    fake.advance(51);
    testing::internal::CaptureStderr();
    common::get_disk_with_most_free_space(disks, 10);
    std::string err2 = testing::internal::GetCapturedStderr();

    // The warnings follow the order of the disk list, and a disk without a path is shown as #f.
    std::string want =
        "WARNING: disk f at path " + (dir / "afile") + " is not a directory - ignoring it.\n" +
        "WARNING: disk m at path " + (dir / "missing") + " is not a directory - ignoring it.\n" +
        "WARNING: disk nv at path #f is not a directory - ignoring it.\n" +
        "WARNING: disk rel at path runs is not a fully qualified path - ignoring it.\n";
    if (!first || first->name != "good" || second != first) return std::string("wrong choice");
    if (err1 != want) return "first pass:\n" + err1;
    if (err2 != want) return "after the interval:\n" + err2;
    return std::string();
  });
  EXPECT_EQ(r, "");
}

TEST(DiskChoice, UnwritableDiskIsSkipped) {
  std::string r = in_child([] {
    // Root may write to a directory whatever its mode, which would defeat the test. The change of
    // user comes before the TempDir is made, so the new user owns the directory and can change its
    // mode.
    if (auto bad = zvtest::drop_root_in_child(); !bad.empty()) return bad;
    TempDir dir;
    fs::create_directories(dir.path / "ro");
    ::chmod((dir / "ro").c_str(), 0555);
    testing::internal::CaptureStderr();
    // The only disk is refused, so the result is empty even with a minimum of 0.
    auto got = common::get_disk_with_most_free_space({{"ro", dir / "ro"}}, 0);
    std::string err = testing::internal::GetCapturedStderr();
    ::chmod((dir / "ro").c_str(), 0755);
    if (got) return std::string("chosen");
    return err == "WARNING: disk ro at path " + (dir / "ro") + " is not writeable - ignoring it.\n"
               ? std::string()
               : err;
  });
  EXPECT_EQ(r, "");
}

TEST(DiskChoice, DiskListFromTheConfiguration) {
  configf::ConfigTable t;
  t.set("disks", "disk0", "/a/b");
  // A key without a value stays in the list with an empty path; the choice of disk later warns
  // about it and passes on.
  t.set("disks", "disk1", configf::ConfigValue());
  t.set("setup", "linktree", "/l");
  EXPECT_EQ(common::get_disks(&t), (common::DiskList{{"disk0", "/a/b"}, {"disk1", std::nullopt}}));
  configf::ConfigTable none;
  none.set("setup", "x", "y");
  // Without a [disks] section the list is not empty but holds one entry named "none".
  EXPECT_EQ(common::get_disks(&none), (common::DiskList{{"none", ""}}));

  std::string r = in_child([] {
    TempDir dir;
    if (::chdir(dir.path.c_str()) != 0) return std::string("chdir");
    if (common::get_disks() != common::DiskList{{"none", ""}}) return std::string("no file");
    // The file appears after a call that found none, so the next call must look again rather than
    // reuse the earlier answer. The path comes from a command, which shows that the file is
    // expanded on reading.
    write_file("zelvar.config", "[disks]\nd1 [system echo /x/y]\n");
    auto got = common::get_disks();
    return got == common::DiskList{{"d1", "/x/y"}} ? std::string() : std::string("from file");
  });
  EXPECT_EQ(r, "");
}
