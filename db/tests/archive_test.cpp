// Archive disks, blocks and allocations in main.db, and a test's block id in
// its run's file, checked with the sqlite3 command.
#include "db/archive.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/clock.hpp"
#include "run_fixture.hpp"

using dbtest::TestRun;
using zv::Value;

namespace {

// Goes to the file with a separate command, so a check sees what was really written and not what
// the handle under test may hold. Some tests also use it to insert rows.
std::string main_q(TestRun& r, const std::string& sql) {
  return dbtest::sqlite3_cmd(r.a.file("main.db"), sql);
}

}  // namespace

TEST(ArchiveRecords, DisksAreRegisteredOnceAndRefreshed) {
  TestRun r;
  // The fixed clock makes the time columns exact: 2000000000 at first, and 2000000010 after the
  // advance by 10.
  zv::clock::ScopedFake clock(2e9);
  auto id = db::archive_register_disk(*r.h, r.a.area, "area1", "/disk/a", 500);
  ASSERT_TRUE(id);
  EXPECT_EQ(main_q(r,
                   "SELECT id, archive_area_name, disk_path, last_df, last_df_time FROM "
                   "archive_disks;"),
            std::to_string(*id) + "|area1|/disk/a|500|2000000000");
  clock.advance(10);
  // The same area and path must give the same id, while the new free space of 700 and the new time
  // replace the old ones.
  EXPECT_EQ(db::archive_register_disk(*r.h, r.a.area, "area1", "/disk/a", 700), id);
  EXPECT_EQ(main_q(r, "SELECT id, last_df, last_df_time FROM archive_disks;"),
            std::to_string(*id) + "|700|2000000010");
  // Only the path differs from the first call, which is enough for a second row.
  auto other = db::archive_register_disk(*r.h, r.a.area, "area1", "/disk/b", 1);
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *id);
  EXPECT_EQ(main_q(r, "SELECT count(*) FROM archive_disks;"), "2");
}

TEST(ArchiveRecords, BlocksKeepOneRowAndTheirSize) {
  TestRun r;
  zv::clock::ScopedFake clock(2e9);
  auto b = db::archive_register_block_name(*r.h, r.a.area, 1, "/disk/a/blk1");
  ASSERT_TRUE(b);
  const std::string row =
      "SELECT id, archive_disk_id, disk_path, last_du, last_du_time FROM "
      "archive_blocks WHERE id=" +
      std::to_string(*b) + ";";
  EXPECT_EQ(main_q(r, row), std::to_string(*b) + "|1|/disk/a/blk1|0|2000000000");
  // Time moves on so that an unwanted refresh would show. The repeat without a size must leave 0
  // and 2000000000 alone; the one with 1234 must store the size and the time 2000000005.
  clock.advance(5);
  EXPECT_EQ(db::archive_register_block_name(*r.h, r.a.area, 1, "/disk/a/blk1"), b);
  EXPECT_EQ(main_q(r, row), std::to_string(*b) + "|1|/disk/a/blk1|0|2000000000");
  EXPECT_EQ(db::archive_register_block_name(*r.h, r.a.area, 1, "/disk/a/blk1", 1234), b);
  EXPECT_EQ(main_q(r, row), std::to_string(*b) + "|1|/disk/a/blk1|1234|2000000005");

  // A size given for a block not seen before is stored at once, without a second call.
  auto b50 = db::archive_register_block_name(*r.h, r.a.area, 1, "/disk/a/blk2", 50);
  ASSERT_TRUE(b50);
  EXPECT_EQ(main_q(r, "SELECT last_du FROM archive_blocks WHERE id=" + std::to_string(*b50) + ";"),
            "50");

  // Two rows for one pair, written by other means: the last read wins, an
  // update changes both.
  main_q(r,
         "INSERT INTO archive_blocks (id, archive_disk_id, disk_path) VALUES "
         "(100, 2, '/twice'), (101, 2, '/twice');");
  EXPECT_EQ(db::archive_register_block_name(*r.h, r.a.area, 2, "/twice", 7), 101);
  EXPECT_EQ(main_q(r, "SELECT DISTINCT last_du FROM archive_blocks WHERE disk_path='/twice';"),
            "7");
}

TEST(ArchiveRecords, MissingNamesAreRefusedAtOnce) {
  TestRun r;
  struct Case {
    // The call is kept as a function so that it runs inside the stderr capture below, not while
    // the table is built.
    std::function<std::optional<std::int64_t>()> call;
    const char* message;
  };
  // Each entry leaves out one required argument and gives the others, so the message shows which
  // check refused it.
  const std::vector<Case> cases{
      {[&] { return db::archive_register_disk(*r.h, r.a.area, std::nullopt, "/p", 1); },
       "ERROR: db:archive-register-disk called without an archive area name"},
      {[&] { return db::archive_register_disk(*r.h, r.a.area, "n", std::nullopt, 1); },
       "ERROR: db:archive-register-disk called without a disk path"},
      {[&] { return db::archive_register_block_name(*r.h, r.a.area, std::nullopt, "/p", 1); },
       "ERROR: db:archive-register-block-name called without a disk id"},
      {[&] { return db::archive_register_block_name(*r.h, r.a.area, 1, std::nullopt); },
       "ERROR: db:archive-register-block-name called without a block path"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(c.call());
    const std::string err = testing::internal::GetCapturedStderr();
    // rfind with position 0 tests for a prefix: the output must begin with the message, and what
    // follows it is not checked.
    EXPECT_EQ(err.rfind(c.message, 0), 0u) << err;
  }
  // Refused before the main database was even opened.
  EXPECT_FALSE(std::filesystem::exists(r.a.file("main.db")));
}

TEST(ArchiveRecords, AllocationsAndBlockIds) {
  TestRun r;
  EXPECT_TRUE(db::archive_get_allocations(*r.h, r.a.area, "t", "", 10).empty());
  // Test t has block 10 on disk 1 and blocks 11 and 12 on disk 2; block 13 belongs to u and must
  // not show up in the answers for t.
  main_q(
      r,
      "INSERT INTO archive_disks (id, archive_area_name, disk_path, last_df, last_df_time) VALUES "
      "(1, 'a', '/d1', 100, 11), (2, 'a', '/d2', 101, 12);"
      "INSERT INTO archive_blocks (id, archive_disk_id, disk_path) VALUES "
      "(10, 1, '/d1/b'), (11, 2, '/d2/b'), (12, 2, '/d2/c'), (13, 2, '/d2/other');"
      "INSERT INTO archive_allocations (archive_block_id, testname, item_path) VALUES "
      "(10, 't', ''), (11, 't', ''), (12, 't', ''), (13, 'u', '');");
  // The free space must exceed the amount asked for. With 100, disk 1 (100 free) drops out and
  // disk 2 (101) stays, once for each of its two blocks; with 99 disk 1 counts as well, which
  // makes three.
  auto disks = db::archive_get_allocations(*r.h, r.a.area, "t", "", 100);
  ASSERT_EQ(disks.size(), 2u);  // disk 2 twice, disk 1 has no room
  for (const auto& d : disks)
    EXPECT_EQ(d, Value::vector({Value(2), Value("a"), Value("/d2"), Value(101), Value(12)}));
  EXPECT_EQ(db::archive_get_allocations(*r.h, r.a.area, "t", "", 99).size(), 3u);
  // Nothing is allocated for item x, so even a need of 0 finds no disk: the item path has to match
  // as well as the test name.
  EXPECT_TRUE(db::archive_get_allocations(*r.h, r.a.area, "t", "x", 0).empty());

  auto info = db::test_get_archive_block_info(*r.h, r.a.area, 11);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->size(), 6u);
  EXPECT_EQ((*info)[2], Value("/d2/b"));
  // The insert above gave only id, disk and path, so this -1 is not a value the test wrote.
  EXPECT_EQ((*info)[3], Value(-1));
  EXPECT_FALSE(db::test_get_archive_block_info(*r.h, r.a.area, 99));

  const auto id = r.add("t", "", "COMPLETED", "PASS");
  db::test_set_archive_block_id(*r.h, r.a.area, 1, id, 11);
  // The test added no record with id 99. The query below lists each row with a block id and must
  // show the first update alone.
  db::test_set_archive_block_id(*r.h, r.a.area, 1, 99, 12);
  EXPECT_EQ(r.q("SELECT id, archived FROM tests WHERE archived != 0;"), std::to_string(id) + "|11");
}
