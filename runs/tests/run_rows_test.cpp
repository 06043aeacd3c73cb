// The rows of a run as a pass read them: when a row is taken from the read,
// and when all rows are read again.
#include "runs/run_rows.hpp"

#include <gtest/gtest.h>

#include "platform/clock.hpp"

namespace {

db::test row(std::int64_t id, const std::string& name, const std::string& item,
             const std::string& state) {
  db::test t;
  t.id = id;
  t.testname = name;
  t.item_path = item;
  t.state = state;
  return t;
}

bool completed(const db::test& t) { return t.state == "COMPLETED"; }

}  // namespace

TEST(RunRows, ReadAgainOnlyForARowItWouldUseAndNotTooOften) {
  zv::clock::ScopedFake fake;
  std::vector<db::test> file{row(1, "a", "1", "COMPLETED"), row(2, "a", "2", "NOT_STARTED"),
                             row(3, "b", "", "COMPLETED"), row(4, "b", "", "COMPLETED"),
                             row(5, "c", "", "COMPLETED")};
  int reads = 0;
  runs::RunRows rows([&] {
    ++reads;
    return file;
  });
  rows.take(file);
  EXPECT_EQ(rows.find("a", "1", completed)->id, 1);
  // A row it would not use, and a name with two rows: its caller reads them.
  EXPECT_FALSE(rows.find("a", "2", completed));
  EXPECT_FALSE(rows.find("b", "", completed));
  EXPECT_FALSE(rows.find("d", "", completed));
  EXPECT_EQ(reads, 0);

  // Changed since: read again, and the change is seen.
  file[0].state = "LAUNCHED";
  rows.changed("a");
  EXPECT_FALSE(rows.find("a", "1", completed));
  EXPECT_EQ(reads, 1);
  // The new read stands until the next change.
  file[0].state = "COMPLETED";
  EXPECT_FALSE(rows.find("a", "1", completed));
  EXPECT_EQ(reads, 1);
  // A change right after a read: not read again within a tenth of a second.
  rows.changed("a");
  fake.advance(0.05);
  EXPECT_FALSE(rows.find("a", "1", completed));
  EXPECT_EQ(reads, 1);
  // A row it would not use costs no read, however old the read; one it
  // would, a read of all.
  fake.advance(5);
  EXPECT_FALSE(rows.find("a", "1", completed));
  EXPECT_EQ(reads, 1);
  ASSERT_TRUE(rows.find("c", "", completed));
  EXPECT_EQ(reads, 2);
  EXPECT_EQ(rows.find("a", "1", completed)->id, 1);
}
