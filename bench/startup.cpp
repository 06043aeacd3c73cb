// What a start of zelvar costs, which every launched test pays (its
// `zelvar ... -execute`) and so does every zelvar helper a step calls:
// `zelvar -version` started and waited for N times, beside a bare C++
// program linked against SQLite as the harness's programs are, and /bin/true,
// in the same run. Prints the wall time and the CPU time (user + system) of
// one start, and the ratios to the baseline.
//
//   bench_startup [N [OTHER]]   (N default 500)
//
// OTHER: another zelvar (the version before, another build) started beside
// this build's in the same rounds, for a figure beside it.
#include <fmt/core.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/spawn.hpp"

namespace {

using steady = std::chrono::steady_clock;

struct Cost {
  double wall_ms = 0;  // the median start
  double cpu_ms = 0;   // the mean user + system time of one start
  int failures = 0;
};

double seconds(const struct timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; }

// Starts argv n times, one after the other, each with its output discarded.
Cost time_starts(const std::vector<std::string>& argv, int n) {
  std::vector<double> walls;
  walls.reserve(static_cast<std::size_t>(n));
  double cpu = 0;
  Cost c;
  for (int i = 0; i < n; ++i) {
    common::SpawnRequest req;
    req.argv = argv;
    req.out = req.err = common::Stream::null;
    const auto t0 = steady::now();
    common::Spawned child = common::spawn(req);
    int ws = 0;
    struct rusage ru {};
    while (::wait4(child.pid, &ws, 0, &ru) < 0 && errno == EINTR) {
    }
    walls.push_back(std::chrono::duration<double, std::milli>(steady::now() - t0).count());
    cpu += seconds(ru.ru_utime) + seconds(ru.ru_stime);
    if (!WIFEXITED(ws) || WEXITSTATUS(ws) != 0) ++c.failures;
  }
  std::sort(walls.begin(), walls.end());
  c.wall_ms = walls[walls.size() / 2];
  c.cpu_ms = cpu * 1000 / n;
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  int n = 500;
  if (argc > 1) {
    char* end = nullptr;
    const long v = std::strtol(argv[1], &end, 10);
    if (*end != '\0' || v < 1 || v > 100000) {
      fmt::print(stderr,
                 "usage: {} [N [OTHER-ZELVAR]]  (starts of each program, 1 to 100000, "
                 "default 500)\n",
                 argv[0]);
      return 2;
    }
    n = static_cast<int>(v);
  }
  // Interleaved rounds, so that a change of the machine's load falls on all
  // three alike.
  const int rounds = 5;
  const int per_round = std::max(1, n / rounds);
  const std::string other_exe = argc > 2 ? argv[2] : "";
  Cost zelvar, baseline, truth, other;
  for (int r = 0; r < rounds; ++r) {
    const Cost z = time_starts({ZV_ZELVAR_EXE, "-version"}, per_round);
    if (!other_exe.empty()) {
      const Cost o = time_starts({other_exe, "-version"}, per_round);
      other.wall_ms += o.wall_ms / rounds;
      other.cpu_ms += o.cpu_ms / rounds;
      other.failures += o.failures;
    }
    const Cost b = time_starts({ZV_BASELINE_EXE}, per_round);
    const Cost t = time_starts({"/bin/true"}, per_round);
    zelvar.wall_ms += z.wall_ms / rounds;
    zelvar.cpu_ms += z.cpu_ms / rounds;
    zelvar.failures += z.failures;
    baseline.wall_ms += b.wall_ms / rounds;
    baseline.cpu_ms += b.cpu_ms / rounds;
    baseline.failures += b.failures;
    truth.wall_ms += t.wall_ms / rounds;
    truth.cpu_ms += t.cpu_ms / rounds;
    truth.failures += t.failures;
  }
  const int starts = per_round * rounds;
  fmt::print("{} starts of each program (median wall time of a start, mean CPU time)\n", starts);
  fmt::print("zelvar -version:           {:6.2f} ms wall, {:6.2f} ms CPU\n", zelvar.wall_ms,
             zelvar.cpu_ms);
  if (!other_exe.empty())
    fmt::print(
        "other zelvar -version:     {:6.2f} ms wall, {:6.2f} ms CPU ({}); this build "
        "{:.2f}x wall, {:.2f}x CPU of it\n",
        other.wall_ms, other.cpu_ms, other_exe, zelvar.wall_ms / other.wall_ms,
        zelvar.cpu_ms / other.cpu_ms);
  fmt::print("bare C++ + SQLite program: {:6.2f} ms wall, {:6.2f} ms CPU\n", baseline.wall_ms,
             baseline.cpu_ms);
  fmt::print("/bin/true:                 {:6.2f} ms wall, {:6.2f} ms CPU\n", truth.wall_ms,
             truth.cpu_ms);
  fmt::print(
      "ratio zelvar / bare program: {:.2f}x wall, {:.2f}x CPU; zelvar adds {:.2f} ms wall "
      "(goal: zelvar -version in at most 5 ms)\n",
      zelvar.wall_ms / baseline.wall_ms, zelvar.cpu_ms / baseline.cpu_ms,
      zelvar.wall_ms - baseline.wall_ms);
  if (zelvar.failures + baseline.failures + truth.failures + other.failures > 0) {
    fmt::print("failed starts: zelvar {}, baseline {}, /bin/true {}\n", zelvar.failures,
               baseline.failures, truth.failures);
    return 1;
  }
  return 0;
}
