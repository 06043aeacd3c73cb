// Write-back of a server's in-memory copy of a large run: tests with three
// steps and two data rows each, with 0%, 1% and 100% of the rows changed.
// Beside each write-back it measures, in the same run, a plain read of the
// changed rows from the working copy and a plain C-API write of the same rows
// into each target (the reference copy, the run's file and zelvar.db) in
// batches of batchsize + 1, and prints the ratios; then the peak memory.
#include <fmt/format.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/config_table.hpp"
#include "common/debug.hpp"
#include "common/zelvar.hpp"
#include "db/files.hpp"
#include "db/rundb.hpp"
#include "db/sync.hpp"
#include "platform/fatal.hpp"

namespace fs = std::filesystem;
using Cell = zv::sqlite::Cell;

namespace {

// Joins the test ids as well as naming the run: fill_run numbers its tests from run_id * 30000 + 1
// upwards.
constexpr int run_id = 1;
constexpr int steps_per_test = 3;
constexpr int data_per_test = 2;

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The high-water mark of this process so far, which never goes down again. Linux gives ru_maxrss
// in kilobytes, so dividing by 1024 makes megabytes.
long peak_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

// All rows go in under one transaction, since a commit for each insert would make filling a large
// run far slower. The three statements are prepared once and reused for every test.
void fill_run(db::Connection& c, int ntests) {
  zv::sqlite::Transaction tx(c);
  auto t = c.prepare(
      "INSERT INTO tests (id, run_id, testname, item_path, state, status, host, rundir) "
      "VALUES (?, ?, ?, ?, 'COMPLETED', 'PASS', 'host1', ?);");
  auto s = c.prepare(
      "INSERT INTO test_steps (test_id, stepname, state, status, event_time, logfile) "
      "VALUES (?, ?, 'end', 'PASS', 1700000000, 'step.log');");
  auto d = c.prepare(
      "INSERT INTO test_data (test_id, category, variable, value, expected, tol, units) "
      "VALUES (?, 'perf', ?, ?, 10.0, 1.0, 's');");
  for (int i = 1; i <= ntests; ++i) {
    // With run_id 1 the ids go from 30001 (i = 1) to 60000 (i = 30000). Steps and data rows carry
    // this id as test_id. Test names repeat after 500 tests, so i = 1 and i = 501 are both test1
    // and differ by item_path, item1 and item501.
    const std::int64_t id = std::int64_t{run_id} * 30000 + i;
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    t.reset();
    t.bind_all({Cell(id), Cell(std::int64_t{run_id}), Cell(fmt::format("test{}", i % 500)),
                Cell(fmt::format("item{}", i)), Cell(fmt::format("/work/run/test{}", i))});
    t.step();
    for (int k = 0; k < steps_per_test; ++k) {
      s.reset();
      s.bind_all({Cell(id), Cell(fmt::format("step{}", k))});
      s.step();
    }
    for (int k = 0; k < data_per_test; ++k) {
      d.reset();
      d.bind_all({Cell(id), Cell(fmt::format("v{}", k)), Cell(10.0 + k)});
      d.step();
    }
  }
  tx.commit();
}

// Changes every n-th row of the three tables of the working copy.
void change_rows(db::Connection& c, int every, int round) {
  const Cell n(std::int64_t{every});
  const Cell r(std::int64_t{round});
  // The round number goes into the text so that a row changed in the 1% case gets a new value
  // again in the 100% case: 'changed 2', then 'changed 3'. The data value needs no round, as
  // adding 1 changes it each time.
  c.run("UPDATE tests SET comment='changed ' || ? WHERE id % ? = 0;", {r, n});
  c.run("UPDATE test_steps SET status='FAIL' || ? WHERE id % ? = 0;", {r, n});
  c.run("UPDATE test_data SET value=value + 1 WHERE id % ? = 0;", {n});
}

// DONE and ROW count as success so that the result of sqlite3_step can be passed too. The message
// is read from db, so db must be the connection that made the call.
void check(sqlite3* db, int rc) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
    throw std::runtime_error(sqlite3_errmsg(db));
}

// Both times are summed over the tables, and write_ms over the targets too. They stay 0 when
// nothing was changed.
struct Plain {
  double read_ms = 0;
  double write_ms = 0;
};

// The plain peer: the changed rows (ids divisible by every) read from the
// working copy by rowid, and written with one prepared INSERT OR REPLACE per
// table and target, one transaction per batch of per_batch rows.
Plain plain_peer(sqlite3* work, const std::vector<sqlite3*>& targets, int every, int per_batch) {
  Plain p;
  if (every == 0) return p;
  for (const auto& tbl : db::sync_tests_only()) {
    std::string names;
    std::string marks;
    for (std::size_t i = 0; i < tbl.columns.size(); ++i) {
      // Builds the column list and its placeholders side by side: columns a and b give "a,b" and
      // "?,?". Column c of the select therefore belongs to parameter c + 1 of the insert.
      names += (i ? "," : "") + tbl.columns[i];
      marks += i ? ",?" : "?";
    }
    // The ids are gathered before the clock starts, so the scan that finds them is in neither
    // time.
    std::vector<std::int64_t> ids;
    {
      sqlite3_stmt* st = nullptr;
      check(work,
            sqlite3_prepare_v2(work, ("SELECT id FROM " + tbl.name + " WHERE id % ? = 0;").c_str(),
                               -1, &st, nullptr));
      sqlite3_bind_int(st, 1, every);
      while (sqlite3_step(st) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(st, 0));
      sqlite3_finalize(st);
    }
    sqlite3_stmt* get = nullptr;
    check(work, sqlite3_prepare_v2(
                    work, ("SELECT " + names + " FROM " + tbl.name + " WHERE rowid = ?;").c_str(),
                    -1, &get, nullptr));
    const int ncols = static_cast<int>(tbl.columns.size());
    auto t0 = std::chrono::steady_clock::now();
    // Summing the sizes makes the loop fetch every column instead of only stepping to the row.
    std::size_t bytes = 0;
    for (auto id : ids) {
      sqlite3_reset(get);
      sqlite3_bind_int64(get, 1, id);
      if (sqlite3_step(get) == SQLITE_ROW)
        for (int c = 0; c < ncols; ++c)
          bytes += static_cast<std::size_t>(sqlite3_column_bytes(get, c));
    }
    p.read_ms += ms_since(t0);
    if (bytes == 0 && !ids.empty()) fmt::print("(no bytes read)\n");
    t0 = std::chrono::steady_clock::now();
    for (sqlite3* t : targets) {
      sqlite3_stmt* ins = nullptr;
      check(t, sqlite3_prepare_v2(t,
                                  ("INSERT OR REPLACE INTO " + tbl.name + " (" + names +
                                   ") VALUES (" + marks + ");")
                                      .c_str(),
                                  -1, &ins, nullptr));
      // With per_batch 11 and 25 ids the batches are 0-10, 11-21 and 22-24, so three commits for
      // each target.
      for (std::size_t at = 0; at < ids.size(); at += static_cast<std::size_t>(per_batch)) {
        check(t, sqlite3_exec(t, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr));
        const std::size_t stop = std::min(ids.size(), at + static_cast<std::size_t>(per_batch));
        for (std::size_t i = at; i < stop; ++i) {
          // The row is read from the working copy again for each target, so write_ms contains
          // these reads as well as the inserts.
          sqlite3_reset(get);
          sqlite3_bind_int64(get, 1, ids[i]);
          if (sqlite3_step(get) != SQLITE_ROW) continue;
          sqlite3_reset(ins);
          // Values are bound straight from the current row of get, keeping their SQLite types, so
          // get must not be stepped or reset before this loop ends.
          for (int c = 0; c < ncols; ++c)
            sqlite3_bind_value(ins, c + 1, sqlite3_column_value(get, c));
          check(t, sqlite3_step(ins));
        }
        check(t, sqlite3_exec(t, "COMMIT;", nullptr, nullptr, nullptr));
      }
      sqlite3_finalize(ins);
    }
    p.write_ms += ms_since(t0);
    sqlite3_finalize(get);
  }
  return p;
}

}  // namespace

// Usage: bench_rundb_sync [tests] [batchsize] [max-percent]   (defaults 30000,
// the [sync] batchsize default 10, and every case up to 100% changed)
int run(int argc, char** argv) {
  debug::set_verbosity(0);
  const int ntests = argc > 1 ? std::stoi(argv[1]) : 30000;
  // mkdtemp writes the chosen name over the X's in tmpl, so dir may be taken from it only
  // afterwards.
  std::string tmpl = (fs::temp_directory_path() / "zvbench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path dir = tmpl;
  zelvar::area area;
  area.path = dir.string();
  area.configdat = std::make_shared<configf::ConfigTable>();
  area.configdat->set("setup", "linktree", (dir / "lt").string());
  area.configdat->set("fields", "release", "TEXT");
  if (argc > 2) area.configdat->set("sync", "batchsize", argv[2]);
  // The 10 repeats the default of [sync] batchsize, because without the argument nothing is put in
  // the config. Both must agree for the plain write to use batches of the same size.
  const int per_batch = (argc > 2 ? std::stoi(argv[2]) : 10) + 1;
  const int max_percent = argc > 3 ? std::stoi(argv[3]) : 100;
  fmt::print("{} tests, [sync] batchsize {}\n", ntests, argc > 2 ? argv[2] : "10 (default)");

  {
    auto local = db::make_dbstruct(std::nullopt, true);
    auto f = db::open_rundb(*local, area, run_id);
    auto t0 = std::chrono::steady_clock::now();
    fill_run(*f.db, ntests);
    fmt::print("filled the run: {} tests, {} steps, {} data rows in {:.0f} ms\n", ntests,
               ntests * steps_per_test, ntests * data_per_test, ms_since(t0));
    // The filling handle is closed before db::setup makes the one that is measured, so the two are
    // not open together.
    db::close_all(*local, area);
  }

  auto h = db::setup(std::nullopt, area);
  auto t0 = std::chrono::steady_clock::now();
  auto work = db::open_rundb(*h, area, run_id);
  fmt::print("opened into memory copies in {:.0f} ms, peak memory {} MB\n", ms_since(t0),
             peak_mb());
  const db::dbstruct_fields f = *h->fields.lock();
  // These pointers own nothing; the connections are reached through f, which has to stay in place
  // while the cases run.
  const std::vector<sqlite3*> targets{f.refdb.db->raw(), f.rundb.db->raw(), f.olddb.db->raw()};

  struct Case {
    const char* name;
    int every;  // 0: nothing changed
    int percent;
  };
  int round = 0;
  fmt::print("{:>5}  {:>10} {:>8}  {:>10} {:>10}  {:>8} {:>8}  {:>7}\n", "case", "write-back",
             "rows", "plain read", "plain wr.", "/read", "/write", "peak MB");
  // An every of 100 picks the ids divisible by 100, and 1 picks them all. The percentages must
  // rise, because the loop stops at the first one above max_percent.
  for (const Case& c : {Case{"0%", 0, 0}, Case{"1%", 100, 1}, Case{"100%", 1, 100}}) {
    if (c.percent > max_percent) break;
    ++round;
    if (c.every > 0) {
      db::with_db(*h, area, run_id, db::rw::mod,
                  [&](db::Connection& conn) { change_rows(conn, c.every, round); });
    }
    t0 = std::chrono::steady_clock::now();
    // Timed by itself: the rows were changed before the clock started, and the plain peer runs
    // later, so it cannot put the changed rows into the targets ahead of the write-back.
    auto n = db::sync_touched(*h, area, run_id, true);
    const double ms = ms_since(t0);
    // Taken before plain_peer so that this case's plain reads and writes are not in its figure,
    // though those of earlier cases may be.
    const long peak = peak_mb();
    Plain p = plain_peer(f.inmem.db->raw(), targets, c.every, per_batch);
    // 50 ms against a base of 20 ms prints as 2.50x. A base of 0, as in the 0% case, gives dashes
    // of the same width instead of a division by zero.
    auto ratio = [&](double base) {
      return base > 0 ? fmt::format("{:7.2f}x", ms / base) : std::string("      --");
    };
    fmt::print("{:>5}  {:8.1f}ms {:8}  {:8.1f}ms {:8.1f}ms  {} {}  {:7}\n", c.name, ms,
               n.value_or(0), p.read_ms, p.write_ms, ratio(p.read_ms), ratio(p.write_ms), peak);
    std::fflush(stdout);
  }
  // The handles are let go before the directory that holds their files is removed.
  h.reset();
  work = {};
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}

int main(int argc, char** argv) {
  return zv::run_main([&] { return run(argc, argv); });
}
