// The wire cost of a remote call: encoding and decoding get-tests-for-run
// results of 100, 1000 and 10000 rows for the http and nmsg encodings (time
// and size on the wire), and the latency of the local call path (p50, p99)
// for get-keys and get-test-info-by-id.
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/config_table.hpp"
#include "common/zelvar.hpp"
#include "db/encoding.hpp"
#include "db/files.hpp"
#include "db/records.hpp"
#include "platform/procedures.hpp"
#include "remote/rmt.hpp"
#include "remote/wiring.hpp"

namespace fs = std::filesystem;
using zv::Value;

namespace {

// Measures two separate things: the codec on rows built in memory, and the local call path on a
// small temporary area. codec_table takes its input from rows(), encodes and decodes it for each
// transport and size, and prints a mean with the text's length. latency times each call on its
// own, because percentiles need the single samples. main wires the remote call path before either
// part runs.
double us_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

Value rows(int n) {
  zv::ValueList out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    db::test t;
    t.id = 30000 + i;
    t.run_id = 1;
    // Test names repeat after 500 rows while item paths and run directories stay distinct: row 503
    // is test3 with item503. Every seventh row, starting with row 0, is a FAIL.
    t.testname = fmt::format("test{}", i % 500);
    t.state = "COMPLETED";
    t.status = i % 7 ? "PASS" : "FAIL";
    t.event_time = 1700000000 + i;
    t.host = "host1";
    t.cpuload = 0.25;
    t.diskfree = 123456789;
    t.uname = "Linux 6.1";
    t.rundir = fmt::format("/work/runs/linux/1.0/test{}/item{}", i % 500, i);
    t.item_path = fmt::format("item{}", i);
    t.run_duration = 42;
    t.final_logf = "logs/final.log";
    t.comment = "";
    t.shortdir = fmt::format("/work/runs/s{}", i);
    out.push_back(t.to_value());
  }
  return Value::list(std::move(out));
}

void codec_table() {
  fmt::print("{:<8}{:>8}{:>14}{:>14}\n", "enc", "rows", "enc+dec ms", "wire bytes");
  for (const char* transport : {"http", "nmsg"}) {
    for (int n : {100, 1000, 10000}) {
      const Value v = rows(n);
      // The largest size gets fewer repetitions to keep the run short; the division by reps below
      // makes the figures comparable.
      const int reps = n >= 10000 ? 3 : 20;
      std::size_t size = 0;
      const auto t0 = std::chrono::steady_clock::now();
      for (int r = 0; r < reps; ++r) {
        const std::string text = db::encode_text(v, transport);
        size = text.size();
        auto back = db::decode_text(text, transport);
        // A decode that fails or differs is reported, and the table goes on. The comparison runs
        // inside the timed loop, so its cost is part of the printed time.
        if (!back || *back != v) fmt::print("round trip failed for {} rows\n", n);
      }
      // us_since gives microseconds for all repetitions; dividing by reps and by 1000 yields
      // milliseconds per round trip.
      fmt::print("{:<8}{:>8}{:>14.2f}{:>14}\n", transport, n, us_since(t0) / reps / 1000.0, size);
    }
  }
}

void latency(const zelvar::area& area, const std::string& cmd, const zv::ValueList& params) {
  constexpr int n = 2000;
  std::vector<double> us;
  // Reserving up front keeps the vector from reallocating between samples.
  us.reserve(n);
  for (int i = 0; i < n; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    rmt::send_receive(cmd, 1, params, area);
    us.push_back(us_since(t0));
  }
  std::sort(us.begin(), us.end());
  // The indexes only mean percentiles after the sort. With n = 2000 they are 1000 and 1980, so 19
  // samples lie above the p99 one.
  fmt::print("{:<22}{:>10.1f}{:>10.1f}\n", cmd, us[n / 2], us[n * 99 / 100]);
}

}  // namespace

int main() {
  wiring::wire_remote_call_path();
  codec_table();

  char tmpl[] = "/tmp/zv-bench-remote-XXXXXX";
  // The codec table needs no directory and is already printed when this fails.
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  {
    // The area lives in its own block, so it is destroyed before the directory is removed below.
    zelvar::area area;
    area.path = dir.string();
    area.configdat = std::make_shared<configf::ConfigTable>();
    area.configdat->set("setup", "linktree", (dir / "lt").string());
    area.configdat->ensure_section("fields");
    area.configdat->set("fields", "release", "TEXT");
    area.configdat->set("fields", "platform", "TEXT");
    // Registers a test in run 1 before the timings, so this first call's cost is not among the
    // samples.
    rmt::send_receive("general-call", 1, {Value::symbol("register-test"), 1, 1, "t1", ""}, area);

    fmt::print("\nlocal call path       p50 us    p99 us\n");
    latency(area, "get-keys", {});
    // The procedure is looked up by name first; when it is not registered, the table gets a
    // placeholder row instead of a call.
    if (zv::procs::find("db:get-test-info-by-id"))
      latency(area, "get-test-info-by-id", {1, 30001});
    else
      fmt::print("{:<22}{:>20}\n", "get-test-info-by-id", "not available yet");
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
