// Times the regeneration of an iterated test's roll-up page for 200 and 2000
// items: the whole summarize_items (item records through the in-process
// remote path, the page, its lock, the final log) and the page writer alone,
// beside writing the same page's bytes to a file directly, as a ratio.
#include <fcntl.h>
#include <fmt/core.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>

#include "common/debug.hpp"
#include "common/state.hpp"
#include "db/files.hpp"
#include "db/runs.hpp"
#include "launch/summaries.hpp"
#include "platform/clock.hpp"
#include "remote/rmt.hpp"
#include "remote/rmt_db.hpp"
#include "remote/wiring.hpp"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Creates a run with one parent test and many items, then measures three ways of producing the
// roll-up page. The order matters: the page writer leaves its file on disk, bench reads that file
// back, and the raw write uses those bytes as the baseline for both ratios. mean_ms does the
// timing for all three. main repeats the whole for each size in a new directory.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes the callable by its own type, so no std::function call is added to each round. rounds must
// be above zero, since it is the divisor.
template <class F>
double mean_ms(int rounds, F&& body) {
  const auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) body();
  return seconds_since(start) * 1000.0 / rounds;
}

void raw_write(const std::string& path, const std::string& bytes) {
  // Every round truncates the file and writes it anew. There is no fsync, so the baseline is the
  // cost of handing the bytes to the kernel, not of reaching the disk.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return;
  if (::write(fd, bytes.data(), bytes.size()) < 0) std::perror("write");
  ::close(fd);
}

// The lengths 4 and 5 are repeated as the moduli in bench and must change with them. As they share
// no factor, 20 consecutive items cover every pairing; item 6 is NOT_STARTED with FAIL.
const char* const states[] = {"COMPLETED", "RUNNING", "NOT_STARTED", "KILLED"};
const char* const statuses[] = {"PASS", "FAIL", "WARN", "n/a", "ABORT"};

void bench(const std::string& root, int items) {
  zelvar::area area;
  area.path = root + "/area";
  area.configdat = std::make_shared<configf::ConfigTable>();
  area.configdat->set("setup", "linktree", root + "/links");
  area.configdat->set("fields", "SYSTEM", "TEXT");
  area.configdat->set("fields", "RELEASE", "TEXT");
  fs::create_directories(area.path);
  const std::string top = root + "/top";
  fs::create_directories(top);
  auto h = db::make_dbstruct(db::dbfile_path(std::nullopt, area), true);
  const int run = static_cast<int>(
      db::register_run(*h, area, {{"SYSTEM", "a"}, {"RELEASE", "b"}}, "r1", "new", "n/a", "me")
          .value_or(0));
  // This handle only serves to register the run; it is closed before the calls through the remote
  // path begin.
  db::close_all(*h, area);
  // Registers a test, looks up its id and, for items only, sets state and status. The parent, with
  // its empty item, keeps what registration gave it. Two of three items carry a comment with
  // markup characters, such as "comment <4> & more", and the rest an empty one.
  const auto add = [&](const std::string& item, int k) {
    rmt::general_call(zv::Value::symbol("register-test"), run, area, {run, "t1", item});
    const int id = static_cast<int>(rmt::get_test_id(run, "t1", item, area).as_integer());
    if (!item.empty())
      rmt::test_set_status_state(
          run, id, statuses[k % 5], states[k % 4],
          k % 3 ? zv::Value(fmt::format("comment <{}> & more", k)) : zv::Value(""), area);
    return id;
  };
  const int top_id = add("", 0);
  rmt::general_call(zv::Value::symbol("test-set-rundir-shortdir"), run, area, {top, top, "t1", ""});
  for (int k = 0; k < items; ++k) add(fmt::format("item{:04}/sub", k), k);

  const std::string page = top + "/zelvar-rollup-t1.html";
  // The 2000-item page gets 10 rounds and the 200-item page 40.
  const int rounds = items > 1000 ? 10 : 40;
  // The lock's settling pause is the clock's; the figure is the work.
  double whole = 0;
  {
    // The fake starts at the present time and ends with this block. mean_ms reads
    // std::chrono::steady_clock itself, so the measurement still runs on real time.
    zv::clock::ScopedFake clock(static_cast<double>(std::time(nullptr)));
    // Its "Obtained lock" line, once per round, is not the figure.
    std::ostringstream quiet;
    std::streambuf* const saved = std::cout.rdbuf(quiet.rdbuf());
    whole = mean_ms(rounds, [&] { tests::summarize_items(run, top_id, "t1", false, area); });
    // cout must get its own buffer back before quiet is destroyed at the end of the block, or
    // later output would go through a dangling pointer.
    std::cout.rdbuf(saved);
  }
  const double writer = mean_ms(rounds, [&] {
    tests::generate_html_summary_for_iterated_test(run, top_id, "t1", page, area);
  });
  // Read only after the writer's rounds, so bytes holds the page the last of them left. If the
  // file cannot be opened, bytes stays empty.
  std::string bytes;
  {
    std::FILE* f = std::fopen(page.c_str(), "rb");
    if (f) {
      char buf[65536];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) bytes.append(buf, n);
      std::fclose(f);
    }
  }
  const std::string raw_path = top + "/raw.html";
  const double raw = mean_ms(rounds, [&] { raw_write(raw_path, bytes); });
  fmt::print(
      "{:5} items ({} KB page): summarize_items {:.2f} ms, page writer {:.2f} ms, raw write of "
      "the same bytes {:.3f} ms; writer/raw {:.1f}x, whole/raw {:.1f}x\n",
      items, bytes.size() / 1024, whole, writer, raw, writer / raw, whole / raw);
}

}  // namespace

int main() {
  wiring::wire_remote_call_path();
  debug::set_verbosity(0);
  for (const int items : {200, 2000}) {
    char tmpl[] = "/tmp/zvbench-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    // Called before each size, so that the second measurement starts from the same point as the
    // first.
    common::clear_caches();
    bench(tmpl, items);
    fs::remove_all(tmpl);
  }
  return 0;
}
