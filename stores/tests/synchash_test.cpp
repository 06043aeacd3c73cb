// Result deltas: the comparison itself, and the server side driven by a
// client wired to it in the same process, over a real run database.
#include "stores/synchash.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "db/test_queries.hpp"
#include "db/tests/run_fixture.hpp"

using dbtest::TestRun;
using synchash::Synchash;
using zv::Value;

namespace {

// Builds the two-element list that get_delta reads as a key followed by its data.
Value item(Value key, Value data) { return Value::list({std::move(key), std::move(data)}); }
Value sym(const char* s) { return Value::symbol(s); }

// The client's remote call goes straight to the server side of this process.
struct WiredClient {
  // The hook captures this object, so the destructor has to remove it. Tests declare the client
  // after the TestRun, which means the hook goes before the database it refers to.
  db::dbstruct& h;
  explicit WiredClient(db::dbstruct& server) : h(server) {
    synchash::set_synchash_get_fn([this](const Value& run_id, const Value& proc,
                                         const Value& synckey, const Value& keynum,
                                         const Value& params, const zelvar::area& area) {
      return synchash::server_get(h, area, run_id, proc, synckey, keynum, params);
    });
  }
  ~WiredClient() { synchash::set_synchash_get_fn(nullptr); }
};

// What the server's synchash must hold: the mindata rows keyed by id.
Synchash expected_mindata(TestRun& r) {
  // Reads the database afresh on each call, so it is a reference that does not depend on earlier
  // deltas.
  Synchash out;
  for (const auto& row : db::get_tests_for_run_mindata(r.d, r.a.area, Value(1)))
    out.emplace(row[0], row);
  return out;
}

const zv::ValueList mindata_params{Value(1), Value(false), Value::list(), Value::list(),
                                   Value(false)};

}  // namespace

TEST(Synchash, DeltaOfItems) {
  Synchash sh = synchash::make();
  const zv::ValueList first{item(1, "a"), item(2, "b"), item("5", "text five")};
  // A delta is a list of changed items followed by a list of removed keys. The changed items come
  // in the reverse of the input order, which is why first[2] leads here.
  EXPECT_EQ(synchash::get_delta(first, sh),
            Value::list({Value::list({first[2], first[1], first[0]}), Value::list()}));
  EXPECT_EQ(synchash::get_delta(first, sh), Value::list({Value::list(), Value::list()}));

  // Changed data comes back whole, a vanished key as removed; 5 is not "5".
  const zv::ValueList second{item(1, "a2"), item(5, "number five"), item("5", "text five")};
  // Key 1 has new data and the number 5 is new, while "5" is unchanged and so left out. Key 2 is
  // missing from the input and is reported as removed, leaving the three keys 1, 5 and "5" stored.
  EXPECT_EQ(synchash::get_delta(second, sh),
            Value::list({Value::list({second[1], second[0]}), Value::list({Value(2)})}));
  EXPECT_EQ(sh.size(), 3u);

  // False for an absent key is no change; of two items with one key the
  // second ends stored, and the key is not removed.
  const zv::ValueList third{item(1, "x"), item(1, "y"), item(7, false), item(5, "number five"),
                            item("5", "text five")};
  auto d = synchash::get_delta(third, sh);
  // Both items with key 1 are reported because each differs from what is stored at that moment:
  // "x" replaces "a2", then "y" replaces "x".
  EXPECT_EQ(d, Value::list({Value::list({third[1], third[0]}), Value::list()}));
  EXPECT_EQ(sh.at(Value(1)), Value("y"));
  EXPECT_EQ(sh.count(Value(7)), 0u);

  // An item without data is an error and not an empty value.
  EXPECT_THROW(synchash::get_delta({Value::list({1})}, sh), std::exception);
}

TEST(Synchash, ServerAndClientOnTestRows) {
  TestRun r(1, false);
  WiredClient wire(*r.h);
  const auto a = r.add("a", "", "RUNNING", "n/a");
  const auto b = r.add("b", "", "RUNNING", "n/a");
  synchash::ClientTable client;
  const Value key = Value::list({"tests", 1});
  // Repeats one request with the same key, so each call returns what has changed since the one
  // before. The Value(0) says that a row's key is its column 0, the id.
  auto get = [&] {
    return synchash::client_get(r.a.area, sym("db:get-tests-for-run-mindata"), key, Value(0),
                                client, Value(1), mindata_params);
  };
  auto first = get();
  EXPECT_EQ(first[0].size(), 2u);
  EXPECT_TRUE(first[1].is_null());
  EXPECT_EQ(get(), Value::list({Value::list(), Value::list()}));

  // One row is changed and the other deleted, so a single delta has to carry both kinds of news.
  r.call("state-status", {"COMPLETED", "PASS", Value(static_cast<long long>(a))});
  r.d.db->run("DELETE FROM tests WHERE id=?;", {zv::sqlite::Cell(b)});
  auto d = get();
  ASSERT_EQ(d[0].size(), 1u);
  // The indexes lead to the first changed item, then its data, then column 3 of the row. The whole
  // row of seven columns is sent although just part of it changed.
  EXPECT_EQ(d[0][0][1][3], Value("COMPLETED"));
  EXPECT_EQ(d[0][0][1].size(), 7u);
  EXPECT_EQ(d[1], Value::list({Value(static_cast<long long>(b))}));
  // The client's copy was built from deltas and the server's from its own queries; both must match
  // a fresh read.
  EXPECT_EQ(client.at(key), expected_mindata(r));
  EXPECT_EQ(client.at(key).count(Value(static_cast<long long>(b))), 0u);
  EXPECT_EQ(synchash::server_synchash(key), expected_mindata(r));

  // Rows by id: full test rows, keyed here by test name.
  const Value key2 = Value::list({"by-ids", 1});
  auto ids =
      synchash::client_get(r.a.area, sym("db:get-test-info-by-ids"), key2, Value(2), client,
                           Value(1), {Value(1), Value::list({Value(static_cast<long long>(a))})});
  ASSERT_EQ(ids[0].size(), 1u);
  EXPECT_EQ(ids[0][0][0], Value("a"));
  EXPECT_EQ(ids[0][0][1].size(), 18u);
}

TEST(Synchash, RunListingHeaderComesLast) {
  TestRun r(1, false);
  db::get_db(*r.h, r.a.area, 0)
      .db->exec(
          "INSERT INTO runs (id, runname, state, status, event_time) VALUES (1,'r1','new','n/a',1),"
          "(2,'r2','new','n/a',2);");
  auto d = synchash::server_get(
      *r.h, r.a.area, Value(false), sym("db:get-runs"), Value("runs-of-area"), Value(2),
      Value::list({Value("%"), Value(false), Value(false), Value::list()}));
  const auto& changed = d[0].items();
  // Two runs and one header entry make three items. The header is keyed by the text "header" where
  // the runs are keyed by column 2 of their rows.
  ASSERT_EQ(changed.size(), 3u);
  EXPECT_EQ(changed.back()[0], Value("header"));
  EXPECT_TRUE(changed.back()[1].is_proper_list());
}

TEST(Synchash, UnknownQueryIsRefused) {
  TestRun r(1, false);
  const Value key("refused-key");
  // The message goes to standard output, so capturing must begin before the call and be ended
  // before the text is compared.
  testing::internal::CaptureStdout();
  EXPECT_THROW(
      synchash::server_get(*r.h, r.a.area, Value(1), sym("foo"), key, Value(0), Value::list()),
      std::exception);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "ERROR: sync for hash foo not setup! Edits needed in synchash\n");
  // A refused query must not leave an empty table behind under its key.
  EXPECT_FALSE(synchash::server_synchash(key));

  // A failing query (here: rows without a key at position 9) stores nothing.
  r.add("t", "", "RUNNING", "n/a");
  // The rows of this query have seven columns, so position 9 lies outside them. The test row added
  // above is needed: with no rows there would be no key to read and nothing to fail.
  const Value key2("failing-key");
  EXPECT_THROW(synchash::server_get(*r.h, r.a.area, Value(1), sym("db:get-tests-for-run-mindata"),
                                    key2, Value(9), Value::list(mindata_params)),
               std::exception);
  EXPECT_FALSE(synchash::server_synchash(key2));

  // A malformed reply leaves the client's table alone.
  synchash::set_synchash_get_fn([](const Value&, const Value&, const Value&, const Value&,
                                   const Value&, const zelvar::area&) { return Value(42); });
  synchash::ClientTable client;
  EXPECT_THROW(
      synchash::client_get(r.a.area, sym("db:get-runs"), key, Value(0), client, Value(1), {}),
      std::exception);
  // The reply is checked before the client makes an entry for the key, so even an empty one would
  // be wrong here.
  EXPECT_TRUE(client.empty());
  // The hook is shared by the whole process and this test has no WiredClient to reset it.
  synchash::set_synchash_get_fn(nullptr);
}

TEST(Synchash, RandomChangesKeepTheClientCopyEqual) {
  TestRun r(1, false);
  WiredClient wire(*r.h);
  synchash::ClientTable client;
  const Value key = Value::list({"random", 1});
  // A fixed seed makes each run perform the same changes, so the step number in a failure message
  // can be reproduced.
  std::mt19937 gen(17);
  std::vector<std::int64_t> ids;
  for (int step = 0; step < 150; ++step) {
    // With fewer than three tests left the step adds one, which also means the remainder by
    // ids.size() below never divides by zero.
    const int what = ids.size() < 3 ? 0 : static_cast<int>(gen() % 3);
    if (what == 0) {
      ids.push_back(r.add("t" + std::to_string(step), "", "NOT_STARTED", "n/a"));
    } else {
      const std::size_t pick = gen() % ids.size();
      const zv::sqlite::Cell id(ids[pick]);
      if (what == 1) {
        // The random values may equal those already stored, in which case the delta is empty and
        // the copies must still agree.
        r.d.db->run("UPDATE tests SET state=?, status=? WHERE id=?;",
                    {zv::sqlite::Cell(std::string(gen() % 2 ? "RUNNING" : "COMPLETED")),
                     zv::sqlite::Cell(std::string(gen() % 2 ? "PASS" : "FAIL")), id});
      } else {
        r.d.db->run("DELETE FROM tests WHERE id=?;", {id});
        // ids must list just the rows that still exist, or a later step would update or delete
        // nothing.
        ids.erase(ids.begin() + static_cast<long>(pick));
      }
    }
    synchash::client_get(r.a.area, sym("db:get-tests-for-run-mindata"), key, Value(0), client,
                         Value(1), mindata_params);
    // Checked after every step, and the first mismatch ends the test, so the reported step is the
    // one that broke the copy and not a later consequence.
    ASSERT_EQ(client.at(key), *synchash::server_synchash(key)) << step;
    ASSERT_EQ(client.at(key), expected_mindata(r)) << step;
  }
}

// Each thread changes its own tests and asks after each change. Every change
// stamps a rising version into event_time, so the deltas, whatever order
// they arrive in, rebuild the newest row of every key.
TEST(Synchash, ConcurrentRequestsOnOneKey) {
  TestRun r(1, false);
  WiredClient wire(*r.h);
  const Value key = Value::list({"threads", 1});
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 20; ++i) ids.push_back(r.add("t" + std::to_string(i), "", "RUNNING", "n/a"));
  // Present-day Unix times have ten digits and start with 1, so 10000000000 is larger than the
  // stamps the rows were created with, and a changed row wins over its first version.
  std::atomic<std::int64_t> version{10000000000};  // above every time stamp
  std::mutex log_mutex;
  std::vector<Value> deltas;
  // The server keeps one table for the key, so a change is reported to whichever thread asks
  // first. A thread's own client table can therefore miss rows, and just the deltas of both
  // threads together are complete.
  auto worker = [&](int which) {
    synchash::ClientTable mine;
    for (int round = 0; round < 60; ++round) {
      // Thread 0 uses tests 0 to 9 and thread 1 tests 10 to 19, so they never update the same row.
      // Over 60 rounds each test is changed six times.
      const std::int64_t id = ids[static_cast<std::size_t>(which * 10 + round % 10)];
      r.d.db->run("UPDATE tests SET event_time=? WHERE id=?;",
                  {zv::sqlite::Cell(version.fetch_add(1)), zv::sqlite::Cell(id)});
      Value d = synchash::client_get(r.a.area, sym("db:get-tests-for-run-mindata"), key, Value(0),
                                     mine, Value(1), mindata_params);
      // Guards the shared list alone. The lock is taken after the request has returned, so the
      // order in the list can differ from the order in which the server made the deltas.
      std::lock_guard g(log_mutex);
      deltas.push_back(std::move(d));
    }
  };
  std::thread t1(worker, 0), t2(worker, 1);
  t1.join();
  t2.join();
  Synchash copy;
  for (const auto& d : deltas) {
    for (const auto& it : d[0].items()) {
      auto old = copy.find(it[0]);
      // Column 5 is the event time used as version. If 10000000007 has been merged for a key, a
      // delta with 10000000003 that stands later in the list is ignored instead of bringing back
      // the older row.
      if (old == copy.end() || old->second[5].as_integer() < it[1][5].as_integer())
        copy.insert_or_assign(it[0], it[1]);
    }
    // No test is deleted here, so a key reported as removed would mean that one request disturbed
    // the table of another.
    EXPECT_TRUE(d[1].is_null());
  }
  EXPECT_EQ(copy, expected_mindata(r));
  EXPECT_EQ(synchash::server_synchash(key), expected_mindata(r));
}
