#include "db/sync.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>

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
using zv::sqlite::Row;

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

// The statements of a write transaction, prepared once for all the batches
// written to one target.
class BatchStatements {
 public:
  explicit BatchStatements(db::Connection& c)
      : c_(c), begin_(c.prepare("BEGIN IMMEDIATE;")), commit_(c.prepare("COMMIT;")) {}

  // One batch's transaction; rolled back unless committed.
  class Tx {
   public:
    explicit Tx(BatchStatements& s) : s_(s) { run(s_.begin_); }
    ~Tx() {
      if (done_) return;
      try {
        s_.c_.exec("ROLLBACK;");
      } catch (...) {
        // The failed statement may already have ended the transaction.
      }
    }
    Tx(const Tx&) = delete;
    Tx& operator=(const Tx&) = delete;
    void commit() {
      run(s_.commit_);
      done_ = true;
    }

   private:
    static void run(zv::sqlite::Statement& st) {
      st.reset();
      while (st.step()) {
      }
    }
    BatchStatements& s_;
    bool done_ = false;
  };

 private:
  db::Connection& c_;
  zv::sqlite::Statement begin_;
  zv::sqlite::Statement commit_;
};

// The first target's rows that share a key with a source row, by key. When
// the source holds few of the target's keys they are looked up by key, in
// chunks, rather than by reading the whole table: a run's few hundred tests
// are compared against zelvar.db, which holds the tests of every run.
std::unordered_map<Cell, Row, zv::sqlite::CellHash> target_rows(
    db::Connection& to, const TableSpec& tbl, const std::string& names,
    const std::vector<std::vector<Row>>& batches) {
  std::unordered_map<Cell, Row, zv::sqlite::CellHash> index;
  std::unordered_set<Cell, zv::sqlite::CellHash> seen;
  std::vector<Cell> keys;
  bool null_key = false;
  for (const auto& batch : batches)
    for (const Row& r : batch) {
      const Cell& key = r.front();
      if (zv::sqlite::is_null(key))
        null_key = true;
      else if (seen.insert(key).second)
        keys.push_back(key);
    }
  const std::string from = "SELECT " + names + " FROM " + quote_identifier(tbl.name);
  auto read = [&](zv::sqlite::Statement& st) {
    while (st.step()) {
      Row r = st.row();
      Cell key = r.front();
      index[std::move(key)] = std::move(r);
    }
  };
  const auto count = to.query("SELECT count(*) FROM " + quote_identifier(tbl.name) + ";");
  const std::int64_t rows = count.empty() ? 0 : std::get<std::int64_t>(count.front().front());
  if (static_cast<std::int64_t>(keys.size()) * 4 > rows) {
    auto st = to.prepare(from + ";");
    read(st);
    return index;
  }
  const std::string head = from + " WHERE " + quote_identifier(tbl.columns.front());
  auto prepare = [&](std::size_t n) {
    std::string marks;
    for (std::size_t i = 0; i < n; ++i) marks += i ? ",?" : "?";
    return to.prepare(head + " IN (" + marks + ");");
  };
  constexpr std::size_t chunk = 500;
  std::optional<zv::sqlite::Statement> full;
  for (std::size_t i = 0; i < keys.size(); i += chunk) {
    const std::size_t n = std::min(chunk, keys.size() - i);
    std::optional<zv::sqlite::Statement> tail;
    if (n == chunk && !full) full.emplace(prepare(chunk));
    if (n != chunk) tail.emplace(prepare(n));
    zv::sqlite::Statement& st = n == chunk ? *full : *tail;
    st.reset();
    for (std::size_t j = 0; j < n; ++j) st.bind(static_cast<int>(j + 1), keys[i + j]);
    read(st);
  }
  if (null_key) {
    auto st = to.prepare(head + " IS NULL;");
    read(st);
  }
  return index;
}

std::string path_text(const dbdat& d) { return d.path ? *d.path : std::string("#f"); }

std::string printed(const dbdat& d) {
  return "(#<sqlite3-database> . " + (d.path ? "\"" + *d.path + "\"" : std::string("#f")) + ")";
}

}  // namespace

int sync_tables(const zelvar::area& area, const TableList& tbls, const dbdat& fromdb,
                const dbdat& todb, const std::vector<dbdat>& slaves) {
  std::lock_guard lock(common::db_sync_mutex);
  return copy_tables(area, tbls, fromdb, todb, slaves);
}

int copy_tables(const zelvar::area& area, const TableList& tbls, const dbdat& fromdb,
                const dbdat& todb, const std::vector<dbdat>& slaves) {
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
  try {
    std::map<std::string, int> counts;
    const std::int64_t start = zv::clock::now_ms();
    // The first target is written last: it is the copy the next call compares
    // against, so a target that fails midway still gets the rows next time.
    std::vector<const dbdat*> targets;
    for (const auto& s : slaves) targets.push_back(&s);
    targets.push_back(&todb);

    for (const auto& tbl : tbls) {
      const double bsize = batch_size(area);
      const std::size_t n = tbl.columns.size();
      std::string names;
      std::string marks;
      for (std::size_t i = 0; i < n; ++i) {
        if (i) {
          names += ',';
          marks += ',';
        }
        names += quote_identifier(tbl.columns[i]);
        marks += '?';
      }
      const std::string select = "SELECT " + names + " FROM " + quote_identifier(tbl.name) + ";";
      const std::string insert = "INSERT OR REPLACE INTO " + quote_identifier(tbl.name) + " ( " +
                                 names + " )  VALUES ( " + marks + " );";

      // Source rows in batches of batchsize + 1, kept in reading order.
      std::vector<std::vector<Row>> batches;
      std::vector<Row> current;
      std::size_t nrows = 0;
      {
        auto st = fromdb.db->prepare(select);
        while (st.step()) {
          current.push_back(st.row());
          ++nrows;
          if (static_cast<double>(current.size()) > bsize) {
            batches.push_back(std::move(current));
            current.clear();
          }
        }
      }
      if (!current.empty()) batches.push_back(std::move(current));
      debug::print_info(4, "found ", nrows, " records to sync");

      auto index = target_rows(*todb.db, tbl, names, batches);

      // Which rows differ is decided once, against the first target as it was
      // before this call; every target then gets the same rows.
      std::vector<std::vector<const Row*>> changed(batches.size());
      for (std::size_t b = 0; b < batches.size(); ++b) {
        for (auto r = batches[b].rbegin(); r != batches[b].rend(); ++r) {
          auto hit = index.find(r->empty() ? Cell() : (*r)[0]);
          bool differs = hit == index.end();
          if (!differs) {
            const Row& old = hit->second;
            for (std::size_t i = 0; i < n && !differs; ++i)
              differs = i >= old.size() || !((*r)[i] == old[i]);
          }
          if (differs) changed[b].push_back(&*r);
        }
      }
      index.clear();

      for (const dbdat* target : targets) {
        if (!target->db) continue;
        auto ins = target->db->prepare(insert);
        BatchStatements txs(*target->db);
        // The batches closed last are written first, each newest row first;
        // every batch is one transaction, also when none of its rows differs.
        for (auto b = changed.rbegin(); b != changed.rend(); ++b) {
          BatchStatements::Tx tx(txs);
          for (const Row* r : *b) {
            ins.reset();
            ins.bind_all(*r);
            ins.step();
            ++counts[tbl.name];
          }
          tx.commit();
        }
      }
    }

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

namespace {
// At namespace scope, so that it is made before main and outlives an exit
// procedure registered during the run.
const TableList tests_only_list{
    {"tests",
     {"id",     "run_id",       "testname",  "host",       "cpuload",    "diskfree",   "uname",
      "rundir", "shortdir",     "item_path", "state",      "status",     "attemptnum", "final_logf",
      "logdat", "run_duration", "comment",   "event_time", "fail_count", "pass_count", "archived"}},
    {"test_steps",
     {"id", "test_id", "stepname", "state", "status", "event_time", "comment", "logfile"}},
    {"test_data",
     {"id", "test_id", "category", "variable", "value", "expected", "tol", "units", "comment",
      "status", "type"}},
};
}  // namespace

const TableList& sync_tests_only() { return tests_only_list; }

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
