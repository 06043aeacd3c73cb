// Test metadata records in main.db and the item records of an iterated test.
#include "db/testmeta.hpp"

#include <gtest/gtest.h>

#include "db/files.hpp"
#include "db/queries.hpp"
#include "db/rundb.hpp"
#include "fixture.hpp"

using dbtest::KeyArea;
using dbtest::sqlite3_cmd;
using zv::Value;

TEST(TestMeta, AddReadAndUpdate) {
  KeyArea a;
  auto h = a.local();
  // Without a record, reading gives nothing and updating a field is no error, but the update must
  // not create the row.
  EXPECT_TRUE(db::testmeta_get_all(*h, a.area).empty());
  EXPECT_FALSE(db::testmeta_get_record(*h, a.area, "t1"));
  db::testmeta_update_field(*h, a.area, "t1", "tags", "x");
  EXPECT_EQ(sqlite3_cmd(a.main_db(), "SELECT count(*) FROM test_meta;"), "0");

  db::testmeta_add_record(*h, a.area, "t1");
  auto m = db::testmeta_get_record(*h, a.area, "t1");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->id.is_integer());
  EXPECT_EQ(m->testname, "t1");
  // Fields that were not set read as empty text, even those that hold a general value; none is
  // null or zero.
  for (const std::string* f : {&m->author, &m->owner, &m->description, &m->iterated, &m->tags})
    EXPECT_EQ(*f, "");
  for (const Value* f : {&m->reviewed, &m->avg_runtime, &m->avg_disk}) EXPECT_EQ(*f, Value(""));
  EXPECT_EQ(m->jobgroup, "default");

  db::testmeta_update_field(*h, a.area, "t1", "tags", "smoke");
  db::testmeta_update_field(*h, a.area, "t1", "owner", "me");
  // A column name cannot be bound as a parameter, so unknown names have to be refused before they
  // reach the SQL. SQLite itself ignores case in column names, so "TAGS" having no effect shows
  // that the name is compared exactly.
  for (const char* bad : {"nosuch", "tags=1; DROP TABLE test_meta", "TAGS"})
    db::testmeta_update_field(*h, a.area, "t1", bad, "evil");
  // Adding a name again must neither make a second row nor reset owner and tags.
  db::testmeta_add_record(*h, a.area, "t1");
  EXPECT_EQ(sqlite3_cmd(a.main_db(), "SELECT testname, owner, tags, jobgroup FROM test_meta;"),
            "t1|me|smoke|default");

  db::testmeta_add_record(*h, a.area, "t2");
  const auto all = db::testmeta_get_all(*h, a.area);
  ASSERT_EQ(all.size(), 2u);
  // The record added last comes first.
  EXPECT_EQ(all[0].testname, "t2");
  EXPECT_EQ(all[1].testname, "t1");
}

TEST(TestMeta, IndexFileRecordsAreTheItems) {
  KeyArea a;
  auto h = a.local();
  auto d = db::open_rundb(*h, a.area, 1);
  // The empty item path registers the parent record, which the index leaves out.
  for (const char* item : {"", "a", "b"})
    db::general_call(d, "register-test", {1, "t", item}, a.area);
  db::general_call(d, "register-test", {1, "plain", ""}, a.area);
  const auto recs = db::test_get_records_for_index_file(*h, a.area, 1, "t");
  ASSERT_EQ(recs.size(), 2u);
  for (const auto& r : recs) EXPECT_NE(r.item_path, Value(""));
  EXPECT_EQ(recs[0].to_value().size(), 7u);
  // The test exists, but its only row has an empty item path, so it has no items to list.
  EXPECT_TRUE(db::test_get_records_for_index_file(*h, a.area, 1, "plain").empty());
}
