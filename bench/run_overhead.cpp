// What the harness adds to the tests it runs: a whole `zelvar -runtests %` of
// N trivial tests (one step each that exits 0) beside `xargs -P<CPUs>` running the
// same N commands, in the same process. A step runs as `/bin/bash -c STEP`, so the
// step is written `sh -c 'exit 0'`, the very command xargs runs.
//
//   bench_run_overhead [N [wal] [server]]     (default 10000)
//
// wal: [setup] journal wal. server: the run's server is started (oprelay
// is found beside zelvar) and the tests' calls go to it. ZV_BENCH_ZELVAR
// names another zelvar to time (the program before a change, say).
//
// The run area: [setup] max_concurrent_jobs the number of CPUs, run-wait yes,
// the tests started directly without waiting (launchwait no), no server.
// Prints tests per second for both and the ratio of the two times, and the
// span from the first test leaving NOT_STARTED to the last one COMPLETED
// (seen by polling the run's database every 0.1 s).
#include <fmt/core.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

void make_area(const fs::path& area, int n, unsigned cpus, bool wal) {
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
          "[ezsteps]\nstep sh -c 'exit 0'\n");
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

std::string zelvar_exe() {
  const char* other = std::getenv("ZV_BENCH_ZELVAR");
  return other && *other ? other : ZV_ZELVAR_EXE;
}

RunTimes time_run(const fs::path& area, int n, double limit, bool server) {
  common::SpawnRequest req;
  req.argv = {zelvar_exe(), "-runtests", "%", "-target", "linux/1.0", "-runname", "bench"};
  req.cwd = area.string();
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

double time_xargs(const fs::path& dir, int n, unsigned cpus, Usage& usage) {
  std::string lines;
  for (int i = 0; i < n; ++i) lines += "exit 0\n";
  write(dir / "commands", lines);
  common::SpawnRequest req;
  req.argv = {"xargs", "-d", "\n", "-n", "1", "-P", std::to_string(cpus), "sh", "-c"};
  req.in = common::Stream::file;
  req.in_file = (dir / "commands").string();
  const auto start = steady::now();
  common::Spawned child = common::spawn(req);
  int ws = 0;
  struct rusage ru {};
  while (::wait4(child.pid, &ws, 0, &ru) < 0 && errno == EINTR) {
  }
  const double s = since(start);
  usage = usage_of(ru);
  if (ws != 0) fmt::print("xargs ended with wait status {}\n", ws);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  int n = 10000;
  bool wal = false, server = false;
  for (int i = 2; i < argc; ++i) {
    wal = wal || std::string(argv[i]) == "wal";
    server = server || std::string(argv[i]) == "server";
  }
  if (argc > 1) {
    char* end = nullptr;
    const long v = std::strtol(argv[1], &end, 10);
    if (*end != '\0' || v < 1 || v > 1000000) {
      fmt::print(stderr,
                 "usage: {} [N [wal] [server]]  (N tests, 1 to 1000000, default 10000; wal: "
                 "[setup] journal wal; server: with the run's server)\n",
                 argv[0]);
      return 2;
    }
    n = static_cast<int>(v);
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
  make_area(area, n, cpus, wal);
  fmt::print(
      "{} tests of one step \"sh -c 'exit 0'\", {} at a time, {} journal, {} ({})\n", n, cpus,
      wal ? "write-ahead log" : "rollback",
      server ? "with the run's server" : "no server ([server] required no, no oprelay)",
      zelvar_exe());

  const RunTimes run = time_run(area, n, 60.0 + n * 0.5, server);
  const std::string db_id =
      query((area / "links/.db/main.db").string(), "SELECT id FROM runs WHERE runname='bench';");
  const std::string passed =
      db_id.empty()
          ? ""
          : query((area / "links/.db" / (db_id + ".db")).string(),
                  "SELECT count(*) FROM tests WHERE item_path='' AND state='COMPLETED' AND "
                  "status='PASS';");
  Usage xargs_usage;
  const double xargs = time_xargs(root, n, cpus, xargs_usage);

  bool ok = run.status == 0 && passed == std::to_string(n);
  fmt::print("zelvar -runtests %: {:.2f} s, {:.1f} tests/s (status {}, {} of {} COMPLETED/PASS)\n",
             run.total, n / run.total, run.status, passed.empty() ? "0" : passed, n);
  if (run.first_launched && run.last_completed)
    fmt::print("  first launched to last completed: {:.2f} s, {:.1f} tests/s\n",
               *run.last_completed - *run.first_launched,
               n / (*run.last_completed - *run.first_launched));
  fmt::print("xargs -P{}: {:.2f} s, {:.1f} tests/s\n", cpus, xargs, n / xargs);
  fmt::print("ratio zelvar / xargs: {:.1f}x (goal: at most 5x at N=1000, on the way to 2x)\n",
             run.total / xargs);
  fmt::print(
      "CPU per test, whole process tree: zelvar {:.2f} ms, xargs {:.2f} ms; the harness adds "
      "{:.2f} ms (goal: at most 5)\n",
      run.usage.cpu * 1000 / n, xargs_usage.cpu * 1000 / n,
      (run.usage.cpu - xargs_usage.cpu) * 1000 / n);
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
