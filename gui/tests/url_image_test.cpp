// The URL opener with a stand-in opener, and PPM files.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/tests/debug_lines.hpp"
#include "gui/gui.hpp"
#include "gui/testing.hpp"
#include "testing/support.hpp"

namespace {

// Waits at most 10 s for a file to be complete (its writer renames it in).
bool appears(const std::string& path) {
  // The steady clock keeps the limit at 10 s even if the system time is changed during the wait.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    if (std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(GuiUrl, ThePathIsOneArgumentAndNeverRunsThroughAShell) {
  gui::testing::Recorder rec;
  zvtest::TempDir tmp;
  std::string bin = tmp / "bin";
  // The script records its argument count and then each argument in brackets. It writes to a
  // second name and renames that, so the record is complete as soon as it exists.
  zvtest::write_file(bin + "/xdg-open",
                     "#!/bin/sh\n"
                     "{ echo \"$#\"; for a in \"$@\"; do echo \"[$a]\"; done; } > \"$RECORD.new\"\n"
                     "mv \"$RECORD.new\" \"$RECORD\"\n",
                     true);
  zvtest::ScopedEnv env;
  // The system directories stay on the path because the script itself needs mv.
  env.set("PATH", bin + ":/usr/bin:/bin");
  env.set("RECORD", tmp / "record");
  zvtest::ScopedCwd cwd(tmp.path);
  // A shell would split this name at its blanks and run the touch, leaving a file x in the working
  // directory, which is tmp.
  std::string path = tmp / "a report $(touch x).html";
  EXPECT_TRUE(gui::open_url(path));
  // The opener runs in the background, so open_url can return before the record is written.
  ASSERT_TRUE(appears(tmp / "record"));
  EXPECT_EQ(zvtest::read_file(tmp / "record"), "1\n[" + path + "]\n");
  EXPECT_FALSE(std::filesystem::exists(tmp / "x"));
}

TEST(GuiUrl, NoOpenerOnPath) {
  gui::testing::Recorder rec;
  zvtest::TempDir tmp;
  zvtest::ScopedEnv env;
  env.set("PATH", tmp.str());
  DebugLines lines(1);
  EXPECT_FALSE(gui::open_url("/tmp/report.html"));
  ASSERT_EQ(lines.lines.size(), 1u);
  // A find that may only start at 0 is a prefix test; the rest of the line is the exception's own
  // text.
  EXPECT_EQ(lines.lines[0].rfind("ERROR: cannot open /tmp/report.html: ", 0), 0u) << lines.all();
}

TEST(GuiImages, PpmFilesOfEightAndSixteenBits) {
  zvtest::TempDir tmp;
  // 2 x 1 pixels: (70 249 73) and (255 0 128), written at maxval 255 and
  // 65535, and in the text form at maxval 15.
  std::string eight = "P6\n# made by hand\n2 1\n255\n";
  for (int v : {70, 249, 73, 255, 0, 128}) eight += static_cast<char>(v);
  zvtest::write_file(tmp / "8.ppm", eight);
  std::string sixteen = "P6 2 1 65535\n";
  for (int v : {70, 249, 73, 255, 0, 128}) {
    // Times 257 puts the value in both bytes: 70 becomes 17990, written as 70 70, and 255 becomes
    // 65535. The high byte goes first.
    int w = v * 257;
    sixteen += static_cast<char>(w >> 8);
    sixteen += static_cast<char>(w & 255);
  }
  zvtest::write_file(tmp / "16.ppm", sixteen);
  zvtest::write_file(tmp / "3.ppm", "P3\n2 1\n15\n0 15 5  15 0 8\n");
  for (const char* f : {"8.ppm", "16.ppm"}) {
    auto img = gui::testing::read_ppm(tmp / f);
    EXPECT_EQ(img.width, 2);
    EXPECT_EQ(gui::testing::to_text(img.pixel(0, 0)), "70 249 73") << f;
    EXPECT_EQ(gui::testing::to_text(img.pixel(1, 0)), "255 0 128") << f;
  }
  // The text form is scaled from maxval 15: 8 * 255 / 15 = 136.
  EXPECT_EQ(gui::testing::to_text(gui::testing::read_ppm(tmp / "3.ppm").pixel(1, 0)), "255 0 136");
  // Written back and read again.
  gui::testing::write_ppm(gui::testing::read_ppm(tmp / "16.ppm"), tmp / "again.ppm");
  // The writer gives a plain 8-bit header, so only the last six bytes of the first file, its
  // pixels, are compared.
  EXPECT_EQ(zvtest::read_file(tmp / "again.ppm"),
            eight.substr(0, 0) + "P6\n2 1\n255\n" + eight.substr(eight.size() - 6));
  // Not PPMs.
  zvtest::write_file(tmp / "bad1.ppm", "P5\n1 1\n255\nx");
  // Four pixels need 12 bytes and only 3 follow.
  zvtest::write_file(tmp / "bad2.ppm", "P6\n2 2\n255\nabc");
  zvtest::write_file(tmp / "bad3.ppm", "P6\n1 1\n0\nabc");
  for (const char* f : {"bad1.ppm", "bad2.ppm", "bad3.ppm", "missing.ppm"})
    EXPECT_THROW(gui::testing::read_ppm(tmp / f), std::runtime_error) << f;
  // With a width of 2 the columns are 0 and 1, so 2 is the first one outside.
  EXPECT_THROW(gui::testing::read_ppm(tmp / "8.ppm").pixel(2, 0), std::out_of_range);
}

}  // namespace
