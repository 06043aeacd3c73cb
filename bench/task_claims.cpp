// Four claimer processes empty a queue of 10000 "run" tasks in one main.db.
// Prints the total time, claims per second, duplicate claims (there must be
// none) and how many claims met a busy database.
#include <fmt/format.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/config_table.hpp"
#include "common/process.hpp"
#include "common/zelvar.hpp"
#include "db/files.hpp"
#include "stores/tasks_queue.hpp"

namespace fs = std::filesystem;

namespace {

constexpr int ntasks = 10000;
constexpr int nclaimers = 4;

// The parent and the claimer processes both build their area here, so the same directory leads
// them to the same main.db.
zelvar::area area_in(const std::string& dir) {
  zelvar::area a;
  a.path = dir;
  a.configdat = std::make_shared<configf::ConfigTable>();
  a.configdat->set("setup", "linktree", dir + "/lt");
  return a;
}

// Counts the waits for a lock and waits as the default handler would.
int busy_handler(void* hits, int n) {
  ++*static_cast<long*>(hits);
  // SQLite passes in n how often it has already called for this lock, so the sleeps grow from 1 ms
  // at n = 0 to 10 ms at n = 9 and stay there. Returning 0 ends the wait with a busy error.
  if (n > 100000) return 0;
  ::usleep(static_cast<useconds_t>(1000 * std::min(n + 1, 10)));
  return 1;
}

// Runs in a process of its own. It prints one claimed id per line and then a "busy N" line, the
// format main parses, and writes nothing until its queue is empty.
int claimer(const std::string& dir) {
  zelvar::area area = area_in(dir);
  auto h = db::make_dbstruct(std::nullopt, true);
  auto main = db::get_db(*h, area, 0);
  long hits = 0;
  // A connection has one busy handler, so this replaces whichever was set before. SQLite keeps the
  // pointer to hits and hands it to each call.
  sqlite3_busy_handler(main.db->raw(), busy_handler, &hits);
  long met_busy = 0;
  std::string out;
  for (;;) {
    const long before = hits;
    auto t = tasks::snag_a_task(*h, area);
    // A claim counts once however often it waited: hits going from 5 to 15 adds 1.
    if (hits != before) ++met_busy;
    if (!t) break;
    out += std::to_string(t->id) + "\n";
  }
  fmt::print("{}busy {}\n", out, met_busy);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The benchmark starts its own binary again with "claim" and the directory, which leads here.
  if (argc == 3 && std::string(argv[1]) == "claim") return claimer(argv[2]);
  std::string tmpl = (fs::temp_directory_path() / "zvbench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  const std::string dir = tmpl;
  {
    zelvar::area area = area_in(dir);
    auto h = db::make_dbstruct(std::nullopt, true);
    auto& c = *db::get_db(*h, area, 0).db;
    zv::sqlite::Transaction tx(c);
    auto st =
        c.prepare("INSERT INTO tasks_queue (action,state,execution_time) VALUES ('run','new',0);");
    for (int i = 0; i < ntasks; ++i) {
      st.step();
      st.reset();
    }
    // The queue must be committed before the claimers start, or they would find it empty and stop
    // at once.
    tx.commit();
  }
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // Sized in advance so that each thread writes its own slot; no lock is needed, and the slots are
  // read only after the joins.
  std::vector<common::Captured> results(nclaimers);
  const auto t0 = std::chrono::steady_clock::now();
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < nclaimers; ++i)
      threads.emplace_back([&, i] { results[i] = common::run_argv_capture({self, "claim", dir}); });
    for (auto& t : threads) t.join();
  }
  // The time includes starting the claimer processes and collecting their output, not filling the
  // queue.
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::multiset<long> ids;
  long busy = 0;
  for (const auto& r : results)
    for (const auto& l : r.lines) {
      // "busy 12" yields 12 from position 5 on. Empty lines are skipped because stol throws on
      // them.
      if (l.rfind("busy ", 0) == 0)
        busy += std::stol(l.substr(5));
      else if (!l.empty())
        ids.insert(std::stol(l));
    }
  long dups = 0;
  // upper_bound jumps to the next distinct id, so ids 7, 7, 7, 9 give 2 duplicates.
  for (auto it = ids.begin(); it != ids.end(); it = ids.upper_bound(*it))
    dups += static_cast<long>(ids.count(*it)) - 1;
  fmt::print(
      "{} tasks, {} claimers: {:.2f} s, {:.0f} claims/s, {} claimed, {} duplicate claims, "
      "{} claims met a busy database\n",
      ntasks, nclaimers, secs, ids.size() / secs, ids.size(), dups, busy);
  std::error_code ec;
  fs::remove_all(dir, ec);
  // Both checks are needed: one lost task and one claimed twice would still add up to 10000 ids.
  return dups == 0 && static_cast<int>(ids.size()) == ntasks ? 0 : 1;
}
