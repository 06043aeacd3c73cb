// The test_meta rows of the main database brought in line with [test_meta].
#include "runs/test_meta.hpp"

#include <gtest/gtest.h>

#include "run_area.hpp"

using runstest::RunArea;
using zv::Value;

namespace {

// Gives everything f printed to standard output, so a comparison covers the whole text and an
// empty string means that nothing was printed.
std::string updating(const std::function<void()>& f) {
  testing::internal::CaptureStdout();
  f();
  return testing::internal::GetCapturedStdout();
}

std::shared_ptr<configf::ConfigTable> conf(
    const std::vector<std::pair<std::string, std::string>>& meta) {
  auto c = std::make_shared<configf::ConfigTable>();
  for (const auto& [k, v] : meta) c->set("test_meta", k, v);
  return c;
}

// A missing record comes as false. Passing false on makes the comparison fail with a readable
// message instead of indexing something that is not a row.
Value field(const Value& row, std::size_t i) { return row.is_false() ? Value(false) : row[i]; }

}  // namespace

TEST(TestMeta, FirstSightThenOnlyChanges) {
  RunArea r;
  const auto& A = r.a.area;
  auto c = conf({{"author", "ann"}, {"jobgroup", "default"}, {"iterated", "yes"}});
  EXPECT_EQ(updating([&] { runs::update_test_meta("t", *c, A); }),
            "Updating t author to ann\nUpdating t jobgroup to default\n");
  Value row = rmt::testmeta_get_record("t", A);
  EXPECT_EQ(field(row, 2), Value("ann"));
  EXPECT_EQ(field(row, 10), Value("default"));
  EXPECT_EQ(field(row, 6), Value(""));  // iterated is never written
  // The same config again prints nothing, even though iterated still differs from the empty stored
  // value.
  EXPECT_EQ(updating([&] { runs::update_test_meta("t", *c, A); }), "");

  c->set("test_meta", "tags", "x,y");
  c->set("test_meta", "owner", configf::ConfigValue());  // no value: not written
  // The config still holds author and jobgroup, but they match the stored row, so tags is the one
  // line printed.
  EXPECT_EQ(updating([&] { runs::update_test_meta("t", *c, A); }), "Updating t tags to x,y\n");
  row = rmt::testmeta_get_record("t", A);
  EXPECT_EQ(field(row, 9), Value("x,y"));
  EXPECT_EQ(field(row, 2), Value("ann"));
  // The owner key without a value leaves its column empty and prints no line.
  EXPECT_EQ(field(row, 3), Value(""));

  // Without [test_meta]: the row is added, nothing printed.
  EXPECT_EQ(updating([&] { runs::update_test_meta("bare", configf::ConfigTable(), A); }), "");
  EXPECT_EQ(field(rmt::testmeta_get_record("bare", A), 1), Value("bare"));
}

TEST(TestMeta, AllTestsOfTheArea) {
  RunArea r;
  const auto& A = r.a.area;
  // Three cases: um-a has a value to write, um-b has a testconfig without [test_meta], and um-c
  // has a directory where the file should be.
  zvtest::write_file(A.path + "/tests/um-a/testconfig", "[test_meta]\nauthor bob\n");
  zvtest::write_file(A.path + "/tests/um-b/testconfig", "[setup]\nx 1\n");
  std::filesystem::create_directories(A.path + "/tests/um-c/testconfig");  // not readable as a file
  DebugLines log(0);
  EXPECT_EQ(updating([&] { runs::update_all_test_meta(A); }), "Updating um-a author to bob\n");
  EXPECT_TRUE(log.has("INFO: (0) No readable testconfig found for um-c")) << log.all();
  // um-b gets its row without a printed line, while um-c is skipped and gets none.
  EXPECT_EQ(field(rmt::testmeta_get_record("um-b", A), 1), Value("um-b"));
  EXPECT_TRUE(rmt::testmeta_get_record("um-c", A).is_false());
}
