#include "common/hostinfo.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/clock.hpp"
#include "testing/support.hpp"

using namespace zvtest;

namespace {

namespace fs = std::filesystem;

// Puts a stand-in program in front of PATH (for use inside a child only).
void stand_in(const TempDir& dir, const std::string& name, const std::string& script) {
  write_file(dir.path / "bin" / name, "#!/bin/sh\n" + script, true);
  std::string path = (dir.path / "bin").string() + ":" + std::getenv("PATH");
  ::setenv("PATH", path.c_str(), 1);
}

// A df that reports for each path the number in its file "free".
const char* df_from_free_file =
    "p=\"$2\"\n"
    "[ -f \"$p/free\" ] || { echo \"df: $p: unreadable\" >&2; exit 1; }\n"
    "echo 'Filesystem     1K-blocks    Used Available Use% Mounted on'\n"
    "echo \"/dev/sda1        1000000  400000 $(cat \"$p/free\")  40% /\"\n";

}  // namespace

TEST(HostLoad, LoadAveragesAndProcessorCount) {
  TempDir dir;
  write_file(dir / "loadavg", "0.52 0.58 0.59 1/467 12345\n");
  auto load = common::get_cpu_load(dir / "loadavg");
  EXPECT_DOUBLE_EQ(load[0], 0.52);
  EXPECT_DOUBLE_EQ(load[1], 0.58);
  EXPECT_DOUBLE_EQ(load[2], 0.59);
  EXPECT_DOUBLE_EQ(common::get_cpu_load_1min(dir / "loadavg"), 0.52);

  std::string cpuinfo;
  for (int i = 0; i < 8; ++i)
    cpuinfo += "processor\t: " + std::to_string(i) + "\nmodel name\t: Some CPU\n\n";
  cpuinfo += "processor : 0x1\nprocessor\t: 9 extra\n";
  write_file(dir / "cpuinfo", cpuinfo);
  EXPECT_EQ(common::get_num_cpus(dir / "cpuinfo"), 8);

  EXPECT_THROW(common::get_cpu_load(dir / "missing"), std::runtime_error);
  EXPECT_THROW(common::get_num_cpus(dir / "missing"), std::runtime_error);
  write_file(dir / "short", "0.5\n");
  EXPECT_THROW(common::get_cpu_load(dir / "short"), std::runtime_error);
  // The real files of this host.
  EXPECT_GE(common::get_num_cpus(), 1);
  EXPECT_GE(common::get_cpu_load()[0], 0.0);
}

TEST(HostLoad, WaitsForLoadAndForJumps) {
  struct Case {
    const char* loadavg;
    int count;
    int sleeps;          // with the load never easing
    const char* reason;  // in the message, or "" for no wait
  };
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
    zv::clock::set_hooks({[] { return 1.7e9; },
                          [&](double s) {
                            sleeps.push_back(s);
                            write_file(file, "1.0 1.0 1.0");
                          }});
    testing::internal::CaptureStderr();
    common::wait_for_cpuload(1.5, 4, 10, c.count, file);
    std::string err = testing::internal::GetCapturedStderr();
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
  write_file(dir / "loadavg", "9.0 9.0 9.0");
  zv::clock::ScopedFake fake;
  testing::internal::CaptureStderr();
  common::wait_for_cpuload(1, 2, 0.5, 3, dir / "loadavg");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(fake.sleeps(), (std::vector<double>{0.5, 0.5, 0.5}));
}

TEST(DiskSpace, DfFreeBlocksFromItsOutput) {
  struct Case {
    const char* output;
    std::optional<std::int64_t> free;
  };
  const Case cases[] = {
      {"Filesystem 1K-blocks Used Available Use% Mounted on\n"
       "/dev/sda1 1000000 400000 600000 40% /\n",
       600000},
      // A long device name wraps; the last matching line wins.
      {"Filesystem 1K-blocks Used Available Use% Mounted on\n"
       "/dev/mapper/a-very-long-volume-name\n"
       "  2000 1000 700 60% /a\n"
       "tmpfs 10 5 5 50% /b\n",
       5},
      {"df: /nowhere: No such file or directory\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    std::string r = in_child([&] {
      TempDir dir;
      write_file(dir / "out", c.output);
      stand_in(dir, "df", "cat '" + (dir / "out") + "'\nexit 1\n");
      auto got = common::get_df("/anything");
      return got == c.free ? std::string() : "got " + (got ? std::to_string(*got) : "nothing");
    });
    EXPECT_EQ(r, "") << c.output;
  }
}

TEST(DiskSpace, DfHandsThePathAsOneWord) {
  std::string r = in_child([] {
    TempDir dir;
    stand_in(dir, "df",
             "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"\n"
             "echo 'x 1 2 3 4% /'\n");
    auto got = common::get_df("-h; touch /x $(id)");
    std::ifstream in((dir.path / "bin" / "args").string());
    std::string a, b, extra;
    std::getline(in, a);
    std::getline(in, b);
    if (std::getline(in, extra)) return std::string("more than two words");
    if (a != "--" || b != "-h; touch /x $(id)") return "words " + a + "|" + b;
    return got == 3 ? std::string() : std::string("wrong number");
  });
  EXPECT_EQ(r, "");
}

TEST(DiskSpace, RealDfAndDuOnAScratchDirectory) {
  TempDir dir;
  auto free = common::get_df(dir.path.string());
  ASSERT_TRUE(free);
  EXPECT_GT(*free, 0);

  fs::create_directories(dir.path / "sub");
  {
    std::ofstream big(dir / "sub/blob", std::ios::binary);
    std::string block(1024, 'x');
    for (int i = 0; i < 200; ++i) big << block;
  }
  auto used = common::get_disk_space_used(dir.path.string());
  ASSERT_TRUE(used);
  EXPECT_GE(*used, 190);
  EXPECT_FALSE(common::get_disk_space_used(dir / "missing"));
  EXPECT_FALSE(common::get_df(dir / "missing"));
}

TEST(DiskSpace, Uname) {
  EXPECT_EQ(common::get_uname("-s"), "Linux");
  EXPECT_NE(common::get_uname(), "unknown");
  std::string r = in_child([] {
    TempDir dir;
    stand_in(dir, "uname", "exit 3\n");
    return common::get_uname("-srvpio") == "unknown" ? std::string() : std::string("not unknown");
  });
  EXPECT_EQ(r, "");
}

TEST(DiskChoice, MostFreeSpaceFirstOnTies) {
  std::string r = in_child([] {
    TempDir dir;
    stand_in(dir, "df", df_from_free_file);
    auto disk = [&](const std::string& name, const std::string& free) {
      fs::create_directories(dir.path / name);
      write_file(dir / (name + "/free"), free);
      return common::Disk{name, dir / name};
    };
    auto a = disk("a", "500"), b = disk("b", "700"), c = disk("c", "700"), d = disk("d", "100");
    std::string errors;
    auto check = [&](const char* what, const common::DiskList& disks, std::int64_t min,
                     const std::optional<common::Disk>& want) {
      if (common::get_disk_with_most_free_space(disks, min) != want)
        errors += std::string(what) + "; ";
    };
    check("greatest wins", {a, b, d}, 10, b);
    check("first of equals", {a, c, b}, 10, c);
    check("equal to minimum is not enough", {d}, 100, std::nullopt);
    check("just above minimum", {d}, 99, d);
    check("empty list", {}, 0, std::nullopt);
    // A name listed twice stands for its first directory.
    check("repeated name", {common::Disk{"a", dir / "b"}, common::Disk{"a", dir / "a"}}, 0,
          common::Disk{"a", dir / "b"});
    // A directory whose free space cannot be read is passed over.
    fs::create_directories(dir.path / "nofree");
    check("unreadable free space", {common::Disk{"n", dir / "nofree"}, d}, 0, d);
    return errors;
  });
  EXPECT_EQ(r, "");
}

TEST(DiskChoice, UnusableDisksWarnOncePerDiskAndKind) {
  std::string r = in_child([] {
    TempDir dir;
    stand_in(dir, "df", df_from_free_file);
    fs::create_directories(dir.path / "good");
    write_file(dir / "good/free", "5000");
    fs::create_directories(dir.path / "runs");
    write_file(dir / "afile", "x");
    if (::chdir(dir.path.c_str()) != 0) return std::string("chdir");
    common::DiskList disks{{"f", dir / "afile"},
                           {"m", dir / "missing"},
                           {"nv", std::nullopt},
                           {"rel", "runs"},
                           {"good", dir / "good"}};
    zv::clock::ScopedFake fake;
    testing::internal::CaptureStderr();
    auto first = common::get_disk_with_most_free_space(disks, 10);
    auto second = common::get_disk_with_most_free_space(disks, 10);
    std::string err1 = testing::internal::GetCapturedStderr();
    fake.advance(51);
    testing::internal::CaptureStderr();
    common::get_disk_with_most_free_space(disks, 10);
    std::string err2 = testing::internal::GetCapturedStderr();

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
    if (auto bad = zvtest::drop_root_in_child(); !bad.empty()) return bad;
    TempDir dir;
    fs::create_directories(dir.path / "ro");
    ::chmod((dir / "ro").c_str(), 0555);
    testing::internal::CaptureStderr();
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
  t.set("disks", "disk1", configf::ConfigValue());
  t.set("setup", "linktree", "/l");
  EXPECT_EQ(common::get_disks(&t), (common::DiskList{{"disk0", "/a/b"}, {"disk1", std::nullopt}}));
  configf::ConfigTable none;
  none.set("setup", "x", "y");
  EXPECT_EQ(common::get_disks(&none), (common::DiskList{{"none", ""}}));

  std::string r = in_child([] {
    TempDir dir;
    if (::chdir(dir.path.c_str()) != 0) return std::string("chdir");
    if (common::get_disks() != common::DiskList{{"none", ""}}) return std::string("no file");
    write_file("zelvar.config", "[disks]\nd1 [system echo /x/y]\n");
    auto got = common::get_disks();
    return got == common::DiskList{{"d1", "/x/y"}} ? std::string() : std::string("from file");
  });
  EXPECT_EQ(r, "");
}
