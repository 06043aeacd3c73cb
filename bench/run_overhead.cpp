// What the harness adds to the tests it runs: a whole `zelvar -runtests %` of
// N trivial tests (one step each that exits 0) beside `xargs -P<CPUs>` running the
// same N commands, in the same process. A step runs as `/bin/bash -c STEP`, so the
// step is written `sh -c 'exit 0'`, the very command xargs runs.
//
//   bench_run_overhead [N] [wal] [server]          (N default 10000)
//   bench_run_overhead chain L [wal] [server]
//
// ZV_BENCH_ZELVAR=PATH runs that zelvar instead of this build's, for the run
// and for its launched tests.
//
// The run area: [setup] max_concurrent_jobs the number of CPUs, run-wait yes,
// the tests started directly without waiting (launchwait no); no run server
// (no oprelay) unless `server` is given, when the run starts one as it does
// from the build tree. Prints tests per second for both and the ratio of the
// two times, and the span from the first test leaving NOT_STARTED to the
// last one COMPLETED (seen by polling the run's database every 0.1 s). With
// the rollback journal it also prints the commits on the run's file per test
// (the file's change counter) and the floor they make: that many bare
// commits on the same disk, measured in the same run.
//
// Both modes also print the floor the design sets: for each test one start of
// the zelvar program and the step's own `/bin/bash -c`, with nothing around
// them, the same number at a time.
//
// The chain mode runs L trivial tests each waiting on the one before, beside
// `ctest` running the same chain as DEPENDS (when ctest is on PATH) and
// `xargs -P1`.
#include <fmt/core.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/process.hpp"
#include "common/spawn.hpp"
#include "platform/clock.hpp"
#include "platform/sqlite.hpp"

namespace fs = std::filesystem;

namespace {

using steady = std::chrono::steady_clock;

double since(steady::time_point t) {
  return std::chrono::duration<double>(steady::now() - t).count();
}

// The first output line of a query through the sqlite3 command; empty when
// the file is not there yet or the query fails (busy, say).
std::string query(const std::string& db, const std::string& sql) {
  if (!fs::exists(db)) return "";
  auto r = common::run_argv_capture({"sqlite3", "-separator", "|", db, sql});
  if (r.status != 0 || r.lines.empty()) return "";
  return r.lines.front();
}

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

void make_area(const fs::path& area, int n, unsigned cpus, bool wal, bool chain) {
  write(area / "zelvar.config",
        fmt::format("[fields]\nSYSTEM\nRELEASE\n\n"
                    "[setup]\nlinktree {0}/links\nmax_concurrent_jobs {1}\nrun-wait yes\n"
                    "launchwait no\n{2}\n"
                    "[server]\nrequired no\n\n"
                    "[disks]\ndisk0 {0}/runs\n",
                    area.string(), cpus, wal ? "journal wal\n" : ""));
  write(area / "runconfigs.config", "");
  fs::create_directories(area / "runs");
  for (int i = 0; i < n; ++i)
    write(area / "tests" / fmt::format("t{:05}", i) / "testconfig",
          (chain && i > 0 ? fmt::format("[requirements]\nwaiton t{:05}\n\n", i - 1) : "") +
              "[ezsteps]\nstep sh -c 'exit 0'\n");
}

// The same chain as a test file of ctest, each test depending on the one
// before.
void make_ctest_chain(const fs::path& dir, int n) {
  std::string text;
  for (int i = 0; i < n; ++i) {
    text += fmt::format("add_test(t{:05} \"sh\" \"-c\" \"exit 0\")\n", i);
    if (i > 0)
      text += fmt::format("set_tests_properties(t{:05} PROPERTIES DEPENDS \"t{:05}\")\n", i, i - 1);
  }
  write(dir / "CTestTestfile.cmake", text);
}

bool on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  std::size_t from = 0;
  for (;;) {
    const std::size_t colon = p.find(':', from);
    const std::string dir = p.substr(from, colon == std::string::npos ? colon : colon - from);
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    if (colon == std::string::npos) return false;
    from = colon + 1;
  }
}

// The file change counter of an SQLite file (bytes 24-27 of its header): one
// more for every transaction that changed the file in rollback-journal mode.
std::optional<std::uint32_t> change_counter(const std::string& db) {
  std::ifstream in(db, std::ios::binary);
  unsigned char h[28];
  if (!in.read(reinterpret_cast<char*>(h), sizeof h)) return std::nullopt;
  return (std::uint32_t{h[24]} << 24) | (std::uint32_t{h[25]} << 16) | (std::uint32_t{h[26]} << 8) |
         std::uint32_t{h[27]};
}

// Seconds of one bare commit (a one-row update in its own transaction) on
// the disk of dir, with the run's file's settings.
double bare_commit(const fs::path& dir, bool wal) {
  const std::string db = (dir / "bare.db").string();
  auto c = zv::sqlite::Connection::open(db);
  if (wal) c->exec("PRAGMA journal_mode = WAL;");
  c->exec("PRAGMA synchronous = 1; CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (0);");
  const int reps = 300;
  const auto start = steady::now();
  for (int i = 0; i < reps; ++i) c->exec("BEGIN IMMEDIATE; UPDATE t SET v = v + 1; COMMIT;");
  const double s = since(start) / reps;
  c.reset();
  std::error_code ec;
  for (const char* ext : {"", "-wal", "-shm", "-journal"}) fs::remove(db + ext, ec);
  return s;
}

// CPU seconds (user and system) of a process and every descendant it waited
// for, and the peak resident size among them.
struct Usage {
  double cpu = 0;
  long max_rss_kb = 0;
};

Usage usage_of(const struct rusage& ru) {
  const auto secs = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return {secs(ru.ru_utime) + secs(ru.ru_stime), ru.ru_maxrss};
}

struct RunTimes {
  Usage usage;
  double total = 0;
  std::optional<double> first_launched, last_completed;
  int status = -1;
};

RunTimes time_run(const fs::path& area, int n, double limit, bool server) {
  common::SpawnRequest req;
  // ZV_BENCH_ZELVAR names another build's program, to time a version before
  // beside this one.
  const char* other = std::getenv("ZV_BENCH_ZELVAR");
  req.argv = {other && *other ? other : ZV_ZELVAR_EXE, "-runtests", "%", "-target", "linux/1.0",
              "-runname", "bench"};
  req.cwd = area.string();
  // The launched tests start that program too, not the one beside it.
  if (other && *other) req.env.emplace_back("ZV_ZELVAR", other);
  req.env.emplace_back("ZV_RUN_AREA_HOME", std::nullopt);
  // No run server: the helper that starts one is not found, so every
  // database call is made in the process that needs it.
  if (!server) req.env.emplace_back("ZV_PROGRAM_OPRELAY", "/nonexistent/oprelay");
  req.out = req.err = common::Stream::file;
  req.out_file = req.err_file = (area / "run.log").string();
  const std::string main_db = (area / "links/.db/main.db").string();
  std::string run_db;

  RunTimes t;
  const auto start = steady::now();
  common::Spawned child = common::spawn(req);
  for (;;) {
    int ws = 0;
    struct rusage ru {};
    const pid_t done = ::wait4(child.pid, &ws, WNOHANG, &ru);
    if (done == child.pid) {
      t.total = since(start);
      t.usage = usage_of(ru);
      t.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
      break;
    }
    if (since(start) > limit) {
      ::kill(child.pid, SIGTERM);
      ::waitpid(child.pid, &ws, 0);
      t.total = since(start);
      fmt::print("zelvar did not end within {:.0f} s: stopped\n", limit);
      break;
    }
    if (run_db.empty()) {
      const std::string id = query(main_db, "SELECT id FROM runs WHERE runname='bench';");
      if (!id.empty()) run_db = (area / "links/.db" / (id + ".db")).string();
    }
    if (!run_db.empty() && !t.last_completed) {
      const std::string counts =
          query(run_db,
                "SELECT sum(state NOT IN ('NOT_STARTED','DELETED')), sum(state='COMPLETED') "
                "FROM tests WHERE item_path='' AND state != 'DELETED';");
      const auto bar = counts.find('|');
      if (bar != std::string::npos) {
        const long started = std::atol(counts.substr(0, bar).c_str());
        const long completed = std::atol(counts.substr(bar + 1).c_str());
        if (started > 0 && !t.first_launched) t.first_launched = since(start);
        if (completed >= n) t.last_completed = since(start);
      }
    }
    zv::clock::sleep(0.1);
  }
  return t;
}

// A command run to its end with its output thrown away; its wall time.
double time_command(const std::vector<std::string>& argv, const fs::path& cwd, Usage& usage,
                    const std::string& in_file = "") {
  common::SpawnRequest req;
  req.argv = argv;
  req.cwd = cwd.string();
  req.out = req.err = common::Stream::null;
  if (!in_file.empty()) {
    req.in = common::Stream::file;
    req.in_file = in_file;
  }
  const auto start = steady::now();
  common::Spawned child = common::spawn(req);
  int ws = 0;
  struct rusage ru {};
  while (::wait4(child.pid, &ws, 0, &ru) < 0 && errno == EINTR) {
  }
  const double s = since(start);
  usage = usage_of(ru);
  if (ws != 0) fmt::print("{} ended with wait status {}\n", argv.front(), ws);
  return s;
}

// xargs running the n commands, `jobs` at a time.
double time_xargs(const fs::path& dir, int n, unsigned jobs, Usage& usage) {
  std::string lines;
  for (int i = 0; i < n; ++i) lines += "exit 0\n";
  write(dir / "commands", lines);
  return time_command({"xargs", "-d", "\n", "-n", "1", "-P", std::to_string(jobs), "sh", "-c"},
                      dir, usage, (dir / "commands").string());
}

// The floor the design sets, whatever the harness does around it: for each
// test one start of this zelvar (`zelvar -h`, its start and end and nothing
// else) and the step as it is run (`/bin/bash -c "sh -c 'exit 0'"`), `jobs`
// tests at a time. Its wall time.
double time_floor(int n, unsigned jobs) {
  const char* other = std::getenv("ZV_BENCH_ZELVAR");
  const std::string zelvar = other && *other ? other : ZV_ZELVAR_EXE;
  std::atomic<int> next{0};
  const auto one = [](std::vector<std::string> argv) {
    common::SpawnRequest req;
    req.argv = std::move(argv);
    req.out = req.err = common::Stream::null;
    common::Spawned child = common::spawn(req);
    int ws = 0;
    while (::waitpid(child.pid, &ws, 0) < 0 && errno == EINTR) {
    }
  };
  const auto start = steady::now();
  std::vector<std::thread> threads;
  for (unsigned j = 0; j < jobs; ++j)
    threads.emplace_back([&] {
      while (next.fetch_add(1) < n) {
        one({zelvar, "-h"});
        one({"/bin/bash", "-c", "sh -c 'exit 0'"});
      }
    });
  for (auto& t : threads) t.join();
  return since(start);
}

}  // namespace

int main(int argc, char** argv) {
  int n = 10000;
  bool wal = false, server = false, chain = false;
  bool bad = false;
  std::vector<std::string> words(argv + 1, argv + argc);
  std::size_t at = 0;
  if (at < words.size() && words[at] == "chain") {
    chain = true;
    ++at;
    n = 500;
  }
  if (at < words.size() && !words[at].empty() && std::isdigit(static_cast<unsigned char>(words[at][0]))) {
    char* end = nullptr;
    const long v = std::strtol(words[at].c_str(), &end, 10);
    if (*end != '\0' || v < 1 || v > 1000000) bad = true;
    n = static_cast<int>(v);
    ++at;
  }
  for (; at < words.size(); ++at) {
    if (words[at] == "wal")
      wal = true;
    else if (words[at] == "server")
      server = true;
    else
      bad = true;
  }
  if (bad) {
    fmt::print(stderr,
               "usage: {0} [N] [wal] [server]  (N tests, 1 to 1000000, default 10000)\n"
               "       {0} chain [L] [wal] [server]  (L tests each waiting on the one before, "
               "default 500)\n"
               "  wal: [setup] journal wal; server: the run starts its server (oprelay found)\n",
               argv[0]);
    return 2;
  }
  // The CPUs this process may use, as nproc counts them.
  cpu_set_t set;
  CPU_ZERO(&set);
  const unsigned cpus = ::sched_getaffinity(0, sizeof set, &set) == 0
                            ? static_cast<unsigned>(CPU_COUNT(&set))
                            : std::max(1u, std::thread::hardware_concurrency());
  char tmpl[] = "/tmp/zvbench-run-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path root = tmpl;
  const fs::path area = root / "area";
  make_area(area, n, cpus, wal, chain);
  fmt::print("{} tests of one step \"sh -c 'exit 0'\"{}, {} at a time, {} journal, {}\n", n,
             chain ? ", each waiting on the one before" : "", cpus,
             wal ? "write-ahead log" : "rollback",
             server ? "with a run server" : "no server ([server] required no, no oprelay)");

  const RunTimes run = time_run(area, n, 60.0 + n * 0.5, server);
  const std::string db_id =
      query((area / "links/.db/main.db").string(), "SELECT id FROM runs WHERE runname='bench';");
  const std::string run_db =
      db_id.empty() ? std::string() : (area / "links/.db" / (db_id + ".db")).string();
  const std::string passed =
      run_db.empty() ? ""
                     : query(run_db,
                             "SELECT count(*) FROM tests WHERE item_path='' AND state='COMPLETED' "
                             "AND status='PASS';");
  std::int64_t commits = -1;  // not counted
  if (!run_db.empty() && !wal)
    if (const auto c = change_counter(run_db)) commits = *c;

  bool ok = run.status == 0 && passed == std::to_string(n);
  fmt::print("zelvar -runtests %: {:.2f} s, {:.1f} tests/s (status {}, {} of {} COMPLETED/PASS)\n",
             run.total, n / run.total, run.status, passed.empty() ? "0" : passed, n);
  if (run.first_launched && run.last_completed)
    fmt::print("  first launched to last completed: {:.2f} s, {:.1f} tests/s\n",
               *run.last_completed - *run.first_launched,
               n / (*run.last_completed - *run.first_launched));

  {
    const double floor = time_floor(n, chain ? 1 : cpus);
    fmt::print("the floor of the design (for each test one `zelvar -h` and the step's `/bin/bash -c`, "
               "{} at a time): {:.2f} s; ratio zelvar / floor: {:.1f}x\n",
               chain ? 1 : cpus, floor, run.total / floor);
  }
  if (chain) {
    Usage u1;
    const double xargs1 = time_xargs(root, n, 1, u1);
    fmt::print("xargs -P1: {:.2f} s; ratio zelvar / xargs: {:.1f}x\n", xargs1,
               run.total / xargs1);
    if (on_path("ctest")) {
      make_ctest_chain(root / "ctest", n);
      Usage uc;
      const double ct = time_command({"ctest", "-j", std::to_string(cpus), "-Q"}, root / "ctest", uc);
      fmt::print("ctest -j{} with the chain as DEPENDS: {:.2f} s; ratio zelvar / ctest: {:.1f}x "
                 "(goal: at most 3x at L=500)\n",
                 cpus, ct, run.total / ct);
    } else {
      fmt::print("ctest: not on PATH, not run\n");
    }
  } else {
    Usage xargs_usage;
    const double xargs = time_xargs(root, n, cpus, xargs_usage);
    fmt::print("xargs -P{}: {:.2f} s, {:.1f} tests/s\n", cpus, xargs, n / xargs);
    fmt::print("ratio zelvar / xargs: {:.1f}x\n", run.total / xargs);
    fmt::print(
        "CPU per test, whole process tree: zelvar {:.2f} ms, xargs {:.2f} ms; the harness adds "
        "{:.2f} ms\n",
        run.usage.cpu * 1000 / n, xargs_usage.cpu * 1000 / n,
        (run.usage.cpu - xargs_usage.cpu) * 1000 / n);
  }
  if (commits >= 0) {
    const double per_test = static_cast<double>(commits) / n;
    const double commit = bare_commit(area / "runs", wal);
    const double floor = static_cast<double>(commits) * commit;
    fmt::print(
        "commits on the run's file: {} ({:.2f} per test); a bare commit {:.2f} ms; the floor "
        "they make: {:.2f} s; ratio zelvar / floor: {:.2f}x\n",
        commits, per_test, commit * 1000, floor, floor > 0 ? run.total / floor : 0.0);
  } else if (wal) {
    fmt::print("commits on the run's file: not counted (the write-ahead log keeps no count)\n");
  }
  fmt::print("peak resident size among the run's processes: {:.1f} MB\n",
             run.usage.max_rss_kb / 1024.0);
  if (!ok) {
    fmt::print("the run did not complete every test: its output is in {}\n",
               (area / "run.log").string());
    return 1;
  }
  fs::remove_all(root);
  return 0;
}
