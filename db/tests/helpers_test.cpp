// Query helpers, login and the row shapes.
#include "db/helpers.hpp"

#include <gtest/gtest.h>

#include "common/state.hpp"
#include "db/files.hpp"
#include "db/records.hpp"
#include "fixture.hpp"

using zv::Value;

// The list is split at commas and each piece picks its own operator: a piece with % becomes LIKE,
// any other becomes GLOB. The pieces are joined with OR unless another joiner is given.
TEST(QueryHelpers, PatternListsBecomeConditions) {
  EXPECT_EQ(db::patt_to_like("runname", "a%,b*"), "runname LIKE 'a%' OR runname GLOB 'b*'");
  // No pattern at all matches every name, while an empty pattern, or one made only of commas,
  // matches just the empty name.
  EXPECT_EQ(db::patt_to_like("runname", std::nullopt), "runname LIKE '%'");
  EXPECT_EQ(db::patt_to_like("runname", ""), "runname GLOB ''");
  EXPECT_EQ(db::patt_to_like("runname", ",,"), "runname GLOB ''");
  EXPECT_EQ(db::patt_to_like("t", "a,b%,c", " AND "), "t GLOB 'a' AND t LIKE 'b%' AND t GLOB 'c'");
  // A column name that is not a plain identifier is put in double quotes so that it stays one name
  // in the SQL.
  EXPECT_EQ(db::patt_to_like("bad name", "x"), "\"bad name\" GLOB 'x'");
}

// A pattern with a single quote matches the quote and nothing else of the
// statement changes.
TEST(QueryHelpers, QuoteInPatternStaysData) {
  auto c = db::Connection::open(":memory:");
  c->exec("CREATE TABLE runs (runname TEXT); INSERT INTO runs VALUES ('o''brien'), ('other');");
  for (const std::string patt : {"o'brien", "o'b%", "x' OR '1'='1"}) {
    // The condition is built twice, once with the pattern written into the SQL and once with bound
    // parameters, and both must select the same rows.
    auto where = db::patt_to_like("runname", patt);
    auto rows = c->query("SELECT runname FROM runs WHERE " + where + ";");
    auto [bound, params] = db::patt_to_like_params("runname", patt);
    auto rows2 = c->query("SELECT runname FROM runs WHERE " + bound + ";", params);
    EXPECT_EQ(rows, rows2) << patt;
    // If the quote ended the literal, the condition would read runname GLOB 'x' OR '1'='1' and
    // return both rows. Taken as data, it matches neither.
    if (patt == "x' OR '1'='1") {
      EXPECT_TRUE(rows.empty());
    } else {
      ASSERT_EQ(rows.size(), 1u) << patt;
      EXPECT_EQ(zv::sqlite::to_text(rows[0][0]), "o'brien");
    }
  }
  // GLOB is case-sensitive, LIKE is not.
  EXPECT_TRUE(
      c->query("SELECT 1 FROM runs WHERE " + db::patt_to_like("runname", "OTHER") + ";").empty());
  EXPECT_EQ(
      c->query("SELECT 1 FROM runs WHERE " + db::patt_to_like("runname", "OTH%") + ";").size(), 1u);
}

TEST(QueryHelpers, FieldPositions) {
  // Positions count from zero and agree with the wire form, where item_path is also element 11.
  EXPECT_EQ(db::field_to_number("item_path", db::test_record_fields), 11u);
  EXPECT_FALSE(db::field_to_number("nope", db::test_record_fields));
}

TEST(QueryHelpers, LoginChecksPathRunAndVersion) {
  dbtest::ScratchArea a;
  auto h = db::make_dbstruct(std::nullopt, true);
  common::run_id.set(4);
  const Value v(common::zelvar_version);
  // Run 5 is wrong here too, yet the message names the path, so the path is compared before the
  // run id. Each later call corrects one more argument to reach the next check.
  EXPECT_EQ(
      db::login(*h, a.area, "/else", v, 5, "c1"),
      Value::list({false, "Login failed due to mismatch paths: ", "/else", ", ", a.area.path}));
  EXPECT_EQ(db::login(*h, a.area, a.area.path, v, 5, "c1"),
            Value::list({false, "Login failed due to mismatch run-id: ", 5, ", ", 4}));
  EXPECT_EQ(db::login(*h, a.area, a.area.path, 1.0, 4, "c1"),
            Value::list({false, "Login failed due to mismatch zelvar version: ", 1.0, ", ", v}));
  // The three refused logins must leave no entry for c1; only the successful one below adds it.
  EXPECT_TRUE(common::logged_in_clients.get().empty());
  EXPECT_EQ(db::login(*h, a.area, a.area.path, v, 4, "c1"),
            Value::list({true, "successful login"}));
  EXPECT_EQ(common::logged_in_clients.get().count("c1"), 1u);
}

TEST(Records, ShortRowsWidenAndHeadersLookUp) {
  // The short row keeps the item path in fourth place, and widening moves it to position 11.
  // Numbers the short row lacks become -1, and missing texts become an empty string or a dash.
  db::short_test s{7, 2, "t1", "a/b", "RUNNING", "PASS"};
  EXPECT_EQ(
      db::test_short_record_to_norm(s),
      Value::vector({7, 2, "t1", "RUNNING", "PASS", -1, "", -1, -1, "", "-", "a/b", -1, "-", "-"}));
  zv::ValueList row{1, "x", 3};
  std::vector<std::string> header{"id", "name", "id"};
  // The header has id twice, for the values 1 and 3, and the first one wins.
  EXPECT_EQ(db::get_value_by_header(row, header, "id"), Value(1));
  EXPECT_FALSE(db::get_value_by_header(row, header, "missing"));
  EXPECT_FALSE(db::get_value_by_header(row, {}, "id"));

  // A test counts as top level only when its item path is empty and its uname is n/a; the steps
  // below break one condition at a time.
  db::test t;
  t.uname = "n/a";
  EXPECT_TRUE(db::test_get_is_toplevel(t));
  t.item_path = "a";
  EXPECT_FALSE(db::test_get_is_toplevel(t));
  t.item_path = "";
  t.uname = "Linux";
  EXPECT_FALSE(db::test_get_is_toplevel(t));

  auto fresh = db::make_dbstruct();
  auto f = fresh->fields.lock();
  EXPECT_FALSE(f->path);
  EXPECT_FALSE(f->local);
  EXPECT_TRUE(f->localdb.empty());
}

TEST(Records, TestRowsRoundTripThroughTheWireForm) {
  auto c = db::Connection::open(":memory:");
  // The columns have no declared type, so SQLite keeps each value as inserted, and from_row sees
  // integers, a real and texts unconverted.
  c->exec(
      "CREATE TABLE tests (id, run_id, testname, state, status, event_time, host, cpuload, "
      "diskfree, uname, rundir, item_path, run_duration, final_logf, comment, shortdir, "
      "attemptnum, archived);"
      "INSERT INTO tests VALUES (30001, 1, 't', 'RUNNING', 'PASS', 100, 'h', 0.5, 9, 'Linux', "
      "'/r', 'a', 3, 'f.log', 'c', 's', 77, 0);");
  auto rows = c->query("SELECT " + db::test_record_qry_selector() + " FROM tests;");
  auto t = db::test::from_row(rows.at(0));
  auto v = t.to_value();
  EXPECT_EQ(v.size(), 18u);
  EXPECT_EQ(v[11], Value("a"));
  EXPECT_EQ(v[7], Value(0.5));
  // Going back through from_value and comparing the wire forms would show a field that is dropped
  // or swapped in only one direction.
  auto back = db::test::from_value(v);
  EXPECT_EQ(back.to_value(), v);
}

// A stored number that is no number is not passed on as 0: the wire form
// carries false there, and a number stored as text is still read.
TEST(Records, NumbersThatAreNoNumbersStayFalse) {
  auto c = db::Connection::open(":memory:");
  // The bad numbers cover three cases: a word, text with digits after a letter, and an empty
  // string. Run id and attemptnum are valid numbers held as text, and archived is NULL.
  c->exec(
      "CREATE TABLE tests (id, run_id, testname, state, status, event_time, host, cpuload, "
      "diskfree, uname, rundir, item_path, run_duration, final_logf, comment, shortdir, "
      "attemptnum, archived);"
      "INSERT INTO tests VALUES (30001, '1', 't', 'RUNNING', 'PASS', 100, 'h', 'high', 'x12', "
      "'Linux', '/r', 'a', '', 'f.log', 'c', 's', '3', NULL);");
  auto t = db::test::from_row(
      c->query("SELECT " + db::test_record_qry_selector() + " FROM tests;").at(0));
  EXPECT_EQ(t.run_id, 1);
  EXPECT_EQ(t.attemptnum, 3);
  // NULL is read as 0, unlike unreadable text, which stays false in the wire form.
  EXPECT_EQ(t.archived, 0);
  auto v = t.to_value();
  EXPECT_EQ(v[7], Value(false));
  EXPECT_EQ(v[8], Value(false));
  EXPECT_EQ(v[12], Value(false));
  EXPECT_EQ(v[1], Value(1));
  EXPECT_EQ(v[17], Value(0));
  // The false entries must survive the way back as well, and not turn into 0 on the second
  // conversion.
  EXPECT_EQ(db::test::from_value(v).to_value(), v);
}
