/*
 * Checks how testconfig files become queue records and how those records are sorted. QueueArea
 * writes the configs to a scratch area, and full_data() walks the given names into a new table and
 * returns it with the log, so a case can check both the records and the messages. The sort then
 * works on that same table and also changes it: when records are compared, their priority text is
 * replaced by a number. A case that wants the text must therefore look before sorting, or sort a
 * single record.
 */
#include "launch/queue.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/debug.hpp"
#include "common/state.hpp"
#include "testing/support.hpp"

using zvtest::write_file;

namespace {

namespace fs = std::filesystem;

struct QueueArea {
  zvtest::TempDir dir;
  zelvar::area area;
  QueueArea() {
    area.path = dir / "area";
    area.configdat = std::make_shared<configf::ConfigTable>();
    fs::create_directories(area.path + "/tests");
  }
  // Writing a name again replaces its config, which the cases use to change the waitons between
  // two walks.
  void test(const std::string& name, const std::string& config) {
    write_file(area.path + "/tests/" + name + "/testconfig", config);
  }
  void waits(const std::string& name, const std::string& waiton) {
    // The waiton text may hold several names split by blanks, such as "b c".
    test(name, "[requirements]\nwaiton " + waiton + "\n");
  }
  // The records for the names, and what was printed meanwhile.
  std::pair<tests::TestRecords, std::string> full_data(const std::vector<std::string>& names) {
    // A new table for each call, so records from an earlier walk cannot stop a changed config from
    // being read.
    tests::TestRecords records;
    // gtest allows one stderr capture at a time; the return statement ends this one, so the caller
    // is free to start its own.
    testing::internal::CaptureStderr();
    tests::get_full_data(names, records, {}, tests::get_all(area), area);
    return {std::move(records), testing::internal::GetCapturedStderr()};
  }
};

std::vector<std::string> keys(const tests::TestRecords& r) {
  std::vector<std::string> k;
  for (const auto& [name, rec] : r) k.push_back(name);
  return k;
}

std::vector<std::string> lines_with(const std::string& text, const std::string& part) {
  std::vector<std::string> out;
  for (const auto& l : zvtest::split_lines(text))
    if (l.find(part) != std::string::npos) out.push_back(l);
  return out;
}

struct ScopedVerbosity {
  // Initialised before the constructor body sets the new level, so it holds the old one.
  debug::Level saved = debug::verbosity();
  explicit ScopedVerbosity(int v) { debug::set_verbosity(v); }
  ~ScopedVerbosity() { debug::set_verbosity(saved); }
};

using Names = std::vector<std::string>;

}  // namespace

TEST(QueueRecords, WalksWaitonsDepthFirstAndReadsEachTestOnce) {
  QueueArea q;
  // The "hed=" lines are printed at level 4 and would be missing from the log at a lower
  // verbosity.
  ScopedVerbosity v(4);
  q.waits("a", "b c");
  q.test("b", "[setup]\n");
  q.test("c", "[setup]\n");
  auto [simple, out] = q.full_data({"a"});
  EXPECT_EQ(keys(simple), (Names{"a", "b", "c"}));
  EXPECT_EQ(lines_with(out, "hed="),
            (Names{"INFO: (4) hed=a at top of loop", "INFO: (4) hed=b at top of loop",
                   "INFO: (4) hed=c at top of loop"}));

  // A diamond: d is read once.
  q.waits("b", "d");
  q.waits("c", "d");
  q.test("d", "[requirements]\npriority 3\n");
  auto [records, err] = q.full_data({"a"});
  EXPECT_EQ(keys(records), (Names{"a", "b", "c", "d"}));
  // Depth first: d, found through b, comes before a's second waiton c. When c names d again, no
  // second line for d appears.
  EXPECT_EQ(lines_with(err, "hed="),
            (Names{"INFO: (4) hed=a at top of loop", "INFO: (4) hed=b at top of loop",
                   "INFO: (4) hed=d at top of loop", "INFO: (4) hed=c at top of loop"}));
  EXPECT_EQ(lines_with(err, "ERROR"), Names{});
  EXPECT_EQ(records.at("a").waitons, (Names{"b", "c"}));
  // The walk keeps the priority as the config's text; turning it into a number is left to the
  // sort. A test with no priority holds false.
  EXPECT_EQ(std::get<configf::ConfigValue>(records.at("d").priority), configf::ConfigValue("3"));
  EXPECT_TRUE(std::get<configf::ConfigValue>(records.at("a").priority).is_false());
}

TEST(QueueRecords, SelfReferenceMissingTestsAndCycles) {
  QueueArea q;
  // Only the self reference is taken out of the waitons; b stays and is still walked.
  q.waits("a", "a b");
  q.test("b", "[setup]\n");
  auto [self, err] = q.full_data({"a"});
  EXPECT_EQ(lines_with(err, "ERROR"),
            Names{"ERROR: test a has listed itself as a waiton, please correct this!"});
  EXPECT_EQ(self.at("a").waitons, Names{"b"});

  q.waits("a", "x");
  auto [missing, err2] = q.full_data({"a"});
  EXPECT_EQ(lines_with(err2, "ERROR"),
            Names{"ERROR: non-existent required test \"x\", grep through your testconfigs to "
                  "find and remove or create the test. Discarding and continuing."});
  EXPECT_EQ(keys(missing), Names{"a"});
  // The missing test gets no record, yet its name stays in a's waitons, so code that follows
  // waitons must expect names the table lacks.
  EXPECT_EQ(missing.at("a").waitons, Names{"x"});

  q.waits("a", "b");
  q.waits("b", "a");
  auto [cycle, err3] = q.full_data({"a"});
  EXPECT_EQ(keys(cycle), (Names{"a", "b"}));
  EXPECT_EQ(lines_with(err3, "ERROR"),
            Names{"ERROR: waiton cycle a -> b -> a, please correct this!"});

  q.waits("c", "d");
  q.waits("d", "e");
  q.waits("e", "c");
  // a and b still wait on each other from the step above. The reported path starts where the walk
  // came in, so starting at b gives b -> a -> b where starting at a gave a -> b -> a.
  auto [longer, err4] = q.full_data({"b", "c"});
  EXPECT_EQ(lines_with(err4, "ERROR"),
            (Names{"ERROR: waiton cycle b -> a -> b, please correct this!",
                   "ERROR: waiton cycle c -> d -> e -> c, please correct this!"}));
  // A cycle is reported but not cut: the waiton stays in the record.
  EXPECT_EQ(longer.at("b").waitons, Names{"a"});
}

TEST(QueueRecords, ItemsSlot) {
  QueueArea q;
  q.test("plain", "[items]\nX a b\n");
  // Columns of a table are paired by position, so two values each for X and Y give two items, a
  // with c and b with d, not four.
  q.test("table", "[itemstable]\nX a b\nY c d\n");
  // A value that has to be computed is not run during the walk; the slot holds a HaveProcedure
  // marker instead of a list.
  q.test("computed", "[items]\nX [system echo a b]\n");
  q.test("none", "[setup]\n");
  auto [records, err] = q.full_data({"plain", "table", "computed", "none"});
  EXPECT_EQ(std::get<items::ItemList>(records.at("plain").items),
            (items::ItemList{{{"X", "a"}}, {{"X", "b"}}}));
  EXPECT_EQ(std::get<items::ItemList>(records.at("table").items),
            (items::ItemList{{{"X", "a"}, {"Y", "c"}}, {{"X", "b"}, {"Y", "d"}}}));
  EXPECT_TRUE(std::holds_alternative<tests::HaveProcedure>(records.at("computed").items));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(records.at("none").items));
  for (const auto& [name, rec] : records) {
    EXPECT_FALSE(rec.itemdat) << name;
    EXPECT_FALSE(rec.item_path) << name;
  }
}

TEST(QueueOrder, WaitonsThenPriorityThenName) {
  QueueArea q;
  q.test("low", "[requirements]\npriority 5\n");
  q.test("high", "[requirements]\npriority 10\n");
  q.test("eq1", "[requirements]\npriority 7\n");
  // 7.0 and 7 are equal as numbers, so these two fall back to name order and eq0 comes before eq1.
  q.test("eq0", "[requirements]\npriority 7.0\n");
  auto [records, err] = q.full_data({"low", "high", "eq1", "eq0"});
  EXPECT_EQ(tests::sort_by_priority_and_waiton(records), (Names{"high", "eq0", "eq1", "low"}));
  // The sort has changed which type the priority slot holds, so asking for a ConfigValue here
  // would throw.
  EXPECT_EQ(std::get<zv::Value>(records.at("high").priority), zv::Value(10));

  q.test("a", "[requirements]\npriority 1\n");
  q.test("b", "[requirements]\npriority 99\nwaiton a\n");
  // Only b is asked for; a joins the table through the waiton and sorts first despite priority 1
  // against 99.
  auto [w, err2] = q.full_data({"b"});
  EXPECT_EQ(tests::sort_by_priority_and_waiton(w), (Names{"a", "b"}));

  // A bad priority is reported at each comparison and sorts as 0; none
  // sorts as 0 silently.
  q.test("foo", "[requirements]\npriority foo\n");
  q.test("neg", "[requirements]\npriority -1\n");
  q.test("zero", "[setup]\n");
  auto [bad, err3] = q.full_data({"foo", "neg", "zero"});
  testing::internal::CaptureStderr();
  Names order = tests::sort_by_priority_and_waiton(bad);
  std::string err4 = testing::internal::GetCapturedStderr();
  // foo and zero both count as 0 and are ordered by name; neg, at -1, comes last.
  EXPECT_EQ(order, (Names{"foo", "zero", "neg"}));
  auto errors = lines_with(err4, "ERROR");
  // The number of reports depends on how many comparisons the sort makes, so only a lower bound is
  // checked.
  EXPECT_GE(errors.size(), 2u);
  for (const auto& e : errors) EXPECT_EQ(e, "ERROR: bad priority value foo, using 0");

  // A table of one record is not compared.
  q.test("solo", "[requirements]\npriority 4\n");
  auto [solo, err5] = q.full_data({"solo"});
  EXPECT_EQ(tests::sort_by_priority_and_waiton(solo), Names{"solo"});
  // With no comparison made, the priority is still the text "4".
  EXPECT_EQ(std::get<configf::ConfigValue>(solo.at("solo").priority), configf::ConfigValue("4"));
}

TEST(QueueOrder, InconsistentPreferencesStillGiveEveryNameOnce) {
  QueueArea q;
  // c waits on a, yet a's priority is lowest: the predicate is no ordering.
  q.test("a", "[requirements]\npriority 1\n");
  q.test("b", "[requirements]\npriority 5\n");
  // Closes a ring: c goes before b (9 over 5), b before a (5 over 1), and a before c as its
  // waiton. No order can satisfy all three, and a sort that relies on a strict ordering could lose
  // or repeat names.
  q.test("c", "[requirements]\npriority 9\nwaiton a\n");
  q.test("d", "[requirements]\npriority 3\nwaiton c\n");
  auto [records, err] = q.full_data({"a", "b", "c", "d"});
  Names order = tests::sort_by_priority_and_waiton(records);
  // Sorts a copy, because pos below needs the order as it was returned.
  Names sorted = order;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (Names{"a", "b", "c", "d"}));
  auto pos = [&](const std::string& n) {
    return std::find(order.begin(), order.end(), n) - order.begin();
  };
  // Waiton and priority agree that c precedes d, so this pair can be checked; the rest of the
  // order is left open.
  EXPECT_LT(pos("c"), pos("d"));
}

TEST(QueueArchive, StubsGiveFalse) {
  // Neither call sets up an area or records; the expected false is simply the answer to these
  // arguments.
  EXPECT_FALSE(test::archive(zv::Value(), 1));
  EXPECT_FALSE(test::archive_tests(zv::Value(), zv::Value::nil(), "a/b"));
}
