#include "db/sync.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <map>
#include <mutex>
#include <optional>

#include "common/config_table.hpp"
#include "common/debug.hpp"
#include "common/state.hpp"
#include "db/files.hpp"
#include "db/trace.hpp"
#include "platform/clock.hpp"
#include "platform/sqlite.hpp"

namespace db {

using zv::sqlite::Cell;
using zv::sqlite::quote_identifier;

namespace {

double batch_size(const zelvar::area& area) {
  auto v = configf::lookup(area.configdat.get(), "sync", "batchsize");
  if (v) {
    char* end = nullptr;
    double d = std::strtod(v->c_str(), &end);
    if (end != v->c_str()) return d;
  }
  return 10;
}

// The number of rows per write transaction: the smallest whole number above
// the batchsize, at least 1; everything in one when it has no bound.
std::size_t rows_per_batch(double bsize) {
  if (!(bsize < 1e15)) return std::numeric_limits<std::size_t>::max();
  if (bsize < 0) return 1;
  return static_cast<std::size_t>(std::floor(bsize)) + 1;
}

// Statement texts of one table.
struct TableSql {
  std::string select;  // every row, in reading order
  std::string by_key;  // the rows with a given key
  std::string by_rowid;
  std::string insert;
  explicit TableSql(const TableSpec& tbl) {
    std::string names;
    std::string marks;
    for (std::size_t i = 0; i < tbl.columns.size(); ++i) {
      if (i) {
        names += ',';
        marks += ',';
      }
      names += quote_identifier(tbl.columns[i]);
      marks += '?';
    }
    const std::string from = "SELECT " + names + " FROM " + quote_identifier(tbl.name);
    select = from + ";";
    by_key = from + " WHERE " + quote_identifier(tbl.columns.at(0)) + " IS ?;";
    by_rowid = from + " WHERE rowid = ?;";
    insert = "INSERT OR REPLACE INTO " + quote_identifier(tbl.name) + " ( " + names +
             " )  VALUES ( " + marks + " );";
  }
};

// Whether the source statement's current row differs from the first
// target's row of the same key (typed); of several rows with that key the
// last counts, none means it differs.
bool differs(const zv::sqlite::Statement& src, zv::sqlite::Statement& by_key) {
  by_key.reset();
  by_key.bind_column(1, src, 0);
  bool result = true;
  while (by_key.step())
    if (by_key.same_column(0, src, 0)) result = !by_key.same_row(src);
  return result;
}

// Touched rows are looked at in groups of this many statements' worth.
constexpr std::size_t touched_per_hold = 512;

// The source rows that differ from the first target, in reading order.
// A source that tracks its changes against that target gives only its
// touched rows to compare; their rowids go to taken.
zv::sqlite::RowStore rows_to_write(const TableSpec& tbl, const TableSql& sql, const dbdat& fromdb,
                                   const dbdat& todb, std::vector<std::int64_t>* taken) {
  zv::sqlite::RowStore out;
  std::size_t nrows = 0;
  if (taken) {
    *taken = fromdb.db->take_changes(tbl.name);
    for (std::size_t at = 0; at < taken->size(); at += touched_per_hold) {
      auto by_rowid = fromdb.db->prepare(sql.by_rowid);
      auto by_key = todb.db->prepare(sql.by_key);
      const std::size_t stop = std::min(taken->size(), at + touched_per_hold);
      for (std::size_t i = at; i < stop; ++i) {
        by_rowid.reset();
        by_rowid.bind(1, Cell((*taken)[i]));
        if (!by_rowid.step()) continue;  // deleted since
        ++nrows;
        if (differs(by_rowid, by_key)) out.append(by_rowid);
      }
    }
  } else {
    auto st = fromdb.db->prepare(sql.select);
    auto by_key = todb.db->prepare(sql.by_key);
    while (st.step()) {
      ++nrows;
      if (differs(st, by_key)) out.append(st);
    }
  }
  debug::print_info(4, "found ", nrows, " records to sync");
  return out;
}

// Writes the rows to one target: in batches counted from the first row,
// the last batch first and each batch newest row first, one transaction
// per batch.
void write_rows(Connection& target, const TableSql& sql, const zv::sqlite::RowStore& rows,
                std::size_t per_batch) {
  if (rows.empty()) return;
  auto ins = target.prepare(sql.insert);
  auto begin = target.prepare("BEGIN IMMEDIATE;");
  auto commit = target.prepare("COMMIT;");
  auto run = [](zv::sqlite::Statement& st) {
    st.reset();
    while (st.step()) {
    }
  };
  const std::size_t n = rows.size();
  std::size_t end = n;
  std::size_t first = per_batch >= n ? 0 : (n - 1) / per_batch * per_batch;
  for (;;) {
    run(begin);
    try {
      for (std::size_t i = end; i-- > first;) {
        ins.reset();
        rows.bind(ins, i);
        ins.step();
      }
      ins.reset();
      run(commit);
    } catch (...) {
      try {
        target.exec("ROLLBACK;");
      } catch (...) {
        // The failed statement may already have ended the transaction.
      }
      throw;
    }
    if (first == 0) break;
    end = first;
    first -= per_batch;
  }
}

// The comparison reads of one connection in one read transaction: on a
// file, one shared lock for all its rows instead of one per row looked up
// (and per statement). Inside a transaction already, the reads are of that
// one.
class ReadStretch {
 public:
  explicit ReadStretch(Connection& c) : c_(c), lock_(c.use()) {
    if (sqlite3_get_autocommit(c.raw()) == 0) return;
    c.exec("BEGIN;");
    begun_ = true;
  }
  ~ReadStretch() {
    if (!begun_) return;
    try {
      c_.exec("COMMIT;");
    } catch (...) {
      // A read transaction that cannot end cleanly ends with the next
      // statement's error.
    }
  }
  ReadStretch(const ReadStretch&) = delete;
  ReadStretch& operator=(const ReadStretch&) = delete;

 private:
  Connection& c_;
  Connection::Lock lock_;
  bool begun_ = false;
};

std::string path_text(const dbdat& d) { return d.path ? *d.path : std::string("#f"); }

std::string printed(const dbdat& d) {
  return "(#<sqlite3-database> . " + (d.path ? "\"" + *d.path + "\"" : std::string("#f")) + ")";
}

}  // namespace

int sync_tables(const zelvar::area& area, const TableList& tbls, const dbdat& fromdb,
                const dbdat& todb, const std::vector<dbdat>& slaves, const SourceHold& hold) {
  // With a hold, the copy takes the sync lock itself, inside the hold: the
  // order is always the source's hold first, then the sync lock.
  if (hold) return copy_tables(area, tbls, fromdb, todb, slaves, hold);
  std::lock_guard lock(common::db_sync_mutex);
  return copy_tables(area, tbls, fromdb, todb, slaves);
}

int copy_tables(const zelvar::area& area, const TableList& tbls, const dbdat& fromdb,
                const dbdat& todb, const std::vector<dbdat>& slaves, const SourceHold& hold) {
  // A missing source comes before any other check.
  if (!fromdb.db && !fromdb.path) {
    debug::print(3, "WARNING: db:sync-tables called with fromdb missing");
    return -1;
  }
  if (!todb.db && !todb.path) {
    debug::print(3, "WARNING: db:sync-tables called with todb missing");
    return -2;
  }
  if (!fromdb.db || !fromdb.db->is_open()) {
    debug::print(0, "ERROR: db:sync-tables called with fromdb not a database ", printed(fromdb));
    return -3;
  }
  if (!todb.db || !todb.db->is_open()) {
    debug::print(0, "ERROR: db:sync-tables called with todb not a database ", printed(todb));
    return -4;
  }
  // Rows taken from the source's change record; given back when the call
  // fails, so that the next one looks at them again.
  std::vector<std::pair<std::string, std::vector<std::int64_t>>> taken;
  const bool tracked = fromdb.db->change_reference() == todb.db.get();
  std::unique_lock<std::mutex> sync_lock(common::db_sync_mutex, std::defer_lock);
  try {
    std::map<std::string, int> counts;
    const std::int64_t start = zv::clock::now_ms();
    // The first target is written last: it is the copy the next call compares
    // against, so a target that fails midway still gets the rows next time.
    std::vector<const dbdat*> targets;
    for (const auto& s : slaves) targets.push_back(&s);
    targets.push_back(&todb);

    // Which rows differ is decided once, against the first target as it was
    // before this call; every target then gets the same rows. All of them
    // are read before any is written, so that a hold of the source covers
    // the reads only.
    struct Pending {
      std::string name;
      TableSql sql;
      std::size_t per_batch;
      zv::sqlite::RowStore rows;
    };
    std::vector<Pending> pending;
    taken.reserve(tbls.size());
    const auto collect = [&] {
      std::optional<ReadStretch> source, target;
      source.emplace(*fromdb.db);
      if (todb.db != fromdb.db) target.emplace(*todb.db);
      for (const auto& tbl : tbls) {
        std::vector<std::int64_t>* mine = nullptr;
        if (tracked) mine = &taken.emplace_back(tbl.name, std::vector<std::int64_t>{}).second;
        TableSql sql(tbl);
        auto rows = rows_to_write(tbl, sql, fromdb, todb, mine);
        pending.push_back(
            {tbl.name, std::move(sql), rows_per_batch(batch_size(area)), std::move(rows)});
      }
    };
    if (hold)
      hold([&] {
        collect();
        sync_lock.lock();
      });
    else
      collect();
    for (const auto& p : pending) {
      for (const dbdat* target : targets) {
        if (!target->db) continue;
        write_rows(*target->db, p.sql, p.rows, p.per_batch);
        if (!p.rows.empty()) counts[p.name] += static_cast<int>(p.rows.size());
      }
    }
    if (sync_lock.owns_lock()) sync_lock.unlock();

    const std::int64_t runtime = zv::clock::now_ms() - start;
    const bool report = common::low_noise_print(30, "db sync", runtime > 500);
    if (report) debug::print(0, "INFO: db sync, total run time ", runtime, " ms");
    std::vector<std::pair<std::string, int>> sorted(counts.begin(), counts.end());
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    int total = 0;
    for (const auto& [name, count] : sorted) {
      total += count;
      if (count > 0 && report) debug::print(0, fmt::format("    {:<10} {:<5}", name, count));
    }
    return total;
  } catch (const std::exception& e) {
    // The sync lock goes first: the hold is never waited for under it.
    if (sync_lock.owns_lock()) sync_lock.unlock();
    const auto give_back = [&] {
      for (const auto& [name, rowids] : taken) fromdb.db->restore_changes(name, rowids);
    };
    if (hold)
      hold(give_back);
    else
      give_back();
    debug::print(0, "EXCEPTION: database probably overloaded or unreadable in db:sync-tables.");
    print_call_chain("db:sync-tables");
    debug::print(0, " message: ", e.what());
    std::cout << "exn=" << error_as_list(e) << std::endl;
    auto st = error_status(e);
    debug::print(0, " status:  ", st ? *st : std::string("#f"));
    debug::print(0, " src db:  ", path_text(fromdb));
    debug::print(0, " dbpath:  ", path_text(todb));
    for (const auto& s : slaves) debug::print(0, " dbpath:  ", path_text(s));
    // Raised to a server's caller, whose thread catches it and goes on.
    if (common::server_run) throw sync_failed();
    return sync_tables_failed;
  }
}

const TableList& sync_tests_only() {
  static const TableList list{
      {"tests", {"id",         "run_id",     "testname", "host",         "cpuload", "diskfree",
                 "uname",      "rundir",     "shortdir", "item_path",    "state",   "status",
                 "attemptnum", "final_logf", "logdat",   "run_duration", "comment", "event_time",
                 "fail_count", "pass_count", "archived"}},
      {"test_steps",
       {"id", "test_id", "stepname", "state", "status", "event_time", "comment", "logfile"}},
      {"test_data",
       {"id", "test_id", "category", "variable", "value", "expected", "tol", "units", "comment",
        "status", "type"}},
  };
  return list;
}

TableList sync_main_list(const dbdat& db, const zelvar::area& area) {
  std::vector<std::string> runcols{"id"};
  bool ok = false;
  for (auto& k : get_keys(db, area, &ok)) runcols.push_back(std::move(k));
  if (!ok) throw std::runtime_error("cannot read the keys of the main database");
  for (const char* c :
       {"runname", "state", "status", "owner", "event_time", "comment", "fail_count", "pass_count"})
    runcols.emplace_back(c);
  return {
      {"keys", {"id", "fieldname", "fieldtype"}},
      {"metadat", {"var", "val"}},
      {"runs", runcols},
      {"test_meta",
       {"id", "testname", "owner", "description", "reviewed", "iterated", "avg_runtime", "avg_disk",
        "tags", "jobgroup"}},
  };
}

}  // namespace db
