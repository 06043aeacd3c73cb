// A real server process for a scratch area (`zelvar -server - -run-id 0`),
// driven with /hey and /api get-keys from 1, 8 and 32 keep-alive client
// threads, each beside a bare handler of the same library in a process of
// its own that returns the same bytes, and through the client path
// (rmt::send_receive, the thread's kept connection) from one process and
// from 8. Prints requests/s
// and p50/p99 latency for each; every run is bounded in count and time.
//
//   bench_http_server                 the whole benchmark
//   bench_http_server --client AREA PORT N   (internal: one client process)
#include <fmt/format.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/config_table.hpp"
#include "common/spawn.hpp"
#include "common/state.hpp"
#include "db/encoding.hpp"
#include "platform/sqlite.hpp"
#include "remote/api.hpp"
#include "remote/http_transport.hpp"
#include "remote/rmt.hpp"
#include "remote/wiring.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The clock is tested before each request, so one already under way at the limit is still finished
// and counted.
constexpr double max_seconds = 3.0;
constexpr int max_requests = 60000;

// The latencies are in microseconds. The seconds are the wall time of the whole run, not a sum of
// latencies, so n / seconds is the combined rate of all threads.
struct Stats {
  std::size_t n = 0;
  double seconds = 0, p50_us = 0, p99_us = 0;
};

// Takes the samples by value because it sorts them. No samples leave p50 and p99 at 0, and the
// early return keeps size() - 1 from wrapping around.
Stats summarise(std::vector<double> lat, double seconds) {
  Stats s;
  s.n = lat.size();
  s.seconds = seconds;
  if (lat.empty()) return s;
  std::sort(lat.begin(), lat.end());
  s.p50_us = lat[lat.size() / 2];
  // With 1000 samples this picks index 990; with 50 it picks 50 * 99 / 100 = 49, the largest one.
  s.p99_us = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
  return s;
}

void report(const std::string& what, const Stats& s) {
  fmt::print("{:<44} {:>9.0f} req/s   p50 {:>8.1f} us   p99 {:>8.1f} us   ({} requests)\n", what,
             s.seconds > 0 ? static_cast<double>(s.n) / s.seconds : 0.0, s.p50_us, s.p99_us, s.n);
  std::fflush(stdout);
}

// Keep-alive clients, one per thread, each sending until the common bound.
Stats drive(int threads, int port, const std::function<httplib::Result(httplib::Client&)>& send) {
  // One budget for all threads of this call. fetch_sub returns the value before the subtraction,
  // so max_requests requests at most get through however the threads interleave; the refused tries
  // only push the signed counter below zero.
  std::atomic<int> budget{max_requests};
  std::mutex m;
  std::vector<double> all;
  const auto t0 = Clock::now();
  const auto until = t0 + std::chrono::duration<double>(max_seconds);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    // The lambda holds references to this function's locals, which is why every thread must be
    // joined before the function returns.
    pool.emplace_back([&] {
      httplib::Client cli("127.0.0.1", port);
      cli.set_keep_alive(true);
      cli.set_tcp_nodelay(true);
      // Kept per thread and merged once at the end, so that the mutex is not taken between timed
      // requests.
      std::vector<double> lat;
      while (budget.fetch_sub(1) > 0 && Clock::now() < until) {
        const auto s = Clock::now();
        auto r = send(cli);
        // A failed request or a status other than 200 ends only this thread and is not recorded;
        // the others go on with the remaining budget.
        if (!r || r->status != 200) break;
        lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
      }
      std::lock_guard lock(m);
      all.insert(all.end(), lat.begin(), lat.end());
    });
  }
  for (auto& t : pool) t.join();
  return summarise(std::move(all), std::chrono::duration<double>(Clock::now() - t0).count());
}

// Builds in memory the settings that main writes to zelvar.config for the server. The linktree has
// to stay the same in both places, since the clients and the server meet through it.
zelvar::area area_record(const fs::path& top) {
  zelvar::area area;
  area.name = "default";
  area.path = top.string();
  area.linktree = (top / "lt").string();
  area.configdat = std::make_shared<configf::ConfigTable>();
  area.configdat->set("setup", "linktree", area.linktree);
  area.configdat->ensure_section("fields");
  area.configdat->set("fields", "release", "TEXT");
  area.denoise = std::make_shared<std::unordered_map<std::string, zv::Value>>();
  return area;
}

// One client process: n get-keys through the client path; prints the
// latencies' count, duration, p50 and p99.
int client_main(const std::string& top, int port, int n) {
  wiring::wire_remote_call_path();
  zelvar::area area = area_record(top);
  std::vector<double> lat;
  const auto t0 = Clock::now();
  const auto until = t0 + std::chrono::duration<double>(max_seconds);
  for (int i = 0; i < n && Clock::now() < until; ++i) {
    // Connecting and setting the remote are repeated for each request but happen before the
    // latency clock starts. They do count in the total duration, so the rate comes out lower than
    // the latencies alone suggest.
    auto conn = http_transport::client_connect("127.0.0.1", port, area);
    http_transport::server_dat_update_last_access(conn);
    common::set_remote(nullptr, 0, conn);
    const auto s = Clock::now();
    rmt::send_receive("get-keys", 0, {}, area);
    lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
  }
  const Stats st = summarise(lat, std::chrono::duration<double>(Clock::now() - t0).count());
  // The parent reads these four fields back in this order, separated by blanks. Other output on
  // stdout ahead of them would break its parsing.
  fmt::print("{} {} {} {}\n", st.n, st.seconds, st.p50_us, st.p99_us);
  return 0;
}

// Made for polling while the server starts: a missing file, a table not yet created, a lock that
// outlasts the timeout or a port that is not an integer all give nullopt, and the caller tries
// again.
std::optional<int> running_port(const std::string& monitor) {
  try {
    if (!fs::exists(monitor)) return std::nullopt;
    auto c = zv::sqlite::Connection::open(monitor, false);
    c->busy_timeout(2000);
    auto rows = c->query("SELECT port FROM servers WHERE state='running' AND run_id=0;");
    if (rows.empty()) return std::nullopt;
    return static_cast<int>(std::get<std::int64_t>(rows[0][0]));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// The baseline server: a bare handler of the same library in a process of
// its own, answering /hey and /api with the given bytes; prints its port.
int bare_main(const std::string& hey_file, const std::string& api_file, const std::string& type) {
  auto slurp = [](const std::string& f) {
    std::ifstream in(f, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  // Read once before serving, so the handlers do no file access. They capture these strings by
  // reference, which holds because listen_after_bind blocks inside this function.
  const std::string hey = slurp(hey_file), api = slurp(api_file);
  httplib::Server bare;
  // The real server's connection settings, so only the handlers differ.
  bare.set_tcp_nodelay(true);
  bare.set_keep_alive_max_count(10000);
  bare.set_keep_alive_timeout(5);
  // The library takes ownership of the pool. A keep-alive connection occupies a worker for as long
  // as it is open, so the pool has to be larger than the 32 clients of the biggest round.
  bare.new_task_queue = [] { return new httplib::ThreadPool(64); };
  bare.Get("/hey", [&](const httplib::Request&, httplib::Response& r) {
    r.set_content(hey, "text/plain");
  });
  bare.Post("/api", [&](const httplib::Request&, httplib::Response& r) {
    r.set_content(api, type.c_str());
  });
  const int port = bare.bind_to_any_port("127.0.0.1");
  fmt::print("{}\n", port);
  // Stdout is a pipe here and therefore fully buffered. Without the flush the parent would wait
  // for the port line while this process sits in listen_after_bind.
  std::fflush(stdout);
  bare.listen_after_bind();
  return 0;
}

// The executable starts itself again for its child roles, each recognised by its flag and exactly
// three values after it. Any other command line runs the whole benchmark: start the real server,
// copy its replies into a bare server, compare the two under load, then measure the client
// processes.
int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--bare") return bare_main(argv[2], argv[3], argv[4]);
  if (argc == 5 && std::string(argv[1]) == "--client")
    return client_main(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));

  // mkdtemp writes the final name over the X's, so this must be a writable array and not a pointer
  // to a literal.
  char tmpl[] = "/tmp/zvbench-http-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl, top = dir / "area", tmp = dir / "tmp";
  fs::create_directories(top / "tests" / "t1");
  fs::create_directories(tmp);
  std::ofstream(top / "tests" / "t1" / "testconfig") << "[setup]\n";
  // The unnamed stream is closed at the end of the statement, so the file is complete before the
  // server is spawned.
  std::ofstream(top / "zelvar.config")
      << "[fields]\nrelease TEXT\n\n[setup]\nlinktree " << (top / "lt").string()
      << "\n\n[server]\ntimeout 1\nhostname 127.0.0.1\n";

  common::SpawnRequest req;
  req.argv = {ZV_ZELVAR_EXE, "-server", "127.0.0.1", "-run-id", "0", "testsuite:bench"};
  req.env = {{"TMPDIR", tmp.string()}, {"ZV_RUN_AREA_HOME", std::nullopt}};
  req.cwd = top.string();
  req.out = req.err = common::Stream::null;
  const pid_t server = common::spawn(req).pid;

  std::optional<int> port;
  // Up to 400 tries with 50 ms between them, which is about 20 s of sleeping plus the time of the
  // queries.
  for (int i = 0; i < 400 && !port; ++i) {
    port = running_port((top / "lt" / ".db" / "monitor.db").string());
    if (!port) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  int status = 0;
  if (!port) {
    fmt::print(stderr, "the server did not come up\n");
    status = 1;
  } else {
    wiring::wire_remote_call_path();
    const zelvar::area area = area_record(top);
    const std::string key = api::server_key(area).value_or("");
    const std::string no_params = db::encode_text(zv::Value::list());
    const httplib::Params api_params{{"key", key}, {"cmd", "get-keys"}, {"params", no_params}};
    // The baseline: a bare server of the same library in this process,
    // answering /hey and /api with the bytes the real server gives.
    httplib::Client probe("127.0.0.1", *port);
    // These replies become the bodies of the bare server. If a probe fails its body is empty, and
    // the bare server is still started.
    auto hey_reply = probe.Get("/hey");
    auto api_reply = probe.Post("/api", api_params);
    const std::string hey_body = hey_reply ? hey_reply->body : std::string();
    const std::string api_body = api_reply ? api_reply->body : std::string();
    const std::string api_type =
        api_reply ? api_reply->get_header_value("Content-Type") : std::string("text/plain");
    // The bodies travel through files because a command-line argument ends at its first zero byte
    // and is limited in length.
    const fs::path hey_file = dir / "hey.reply", api_file = dir / "api.reply";
    std::ofstream(hey_file, std::ios::binary) << hey_body;
    std::ofstream(api_file, std::ios::binary) << api_body;
    common::SpawnRequest bare_req;
    bare_req.argv = {argv[0], "--bare", hey_file.string(), api_file.string(), api_type};
    bare_req.out = common::Stream::pipe;
    bare_req.err = common::Stream::null;
    common::Spawned bare = common::spawn(bare_req);
    // Reading up to the newline also waits until the child has bound its port. If the child exits
    // early, read reports the end of the pipe, the text stays empty and the port becomes 0.
    std::string port_text;
    char ch;
    while (::read(bare.out.get(), &ch, 1) == 1 && ch != '\n') port_text += ch;
    const int bare_port = std::atoi(port_text.c_str());
    auto rate = [](const Stats& st) { return st.seconds > 0 ? st.n / st.seconds : 0.0; };
    // At each thread count the real server's run is followed directly by the bare one's, so the
    // ratio compares neighbouring runs with equal load.
    for (int threads : {1, 8, 32}) {
      const Stats hey = drive(threads, *port, [](httplib::Client& c) { return c.Get("/hey"); });
      report(fmt::format("/hey, {} keep-alive clients", threads), hey);
      const Stats hey_bare =
          drive(threads, bare_port, [](httplib::Client& c) { return c.Get("/hey"); });
      report(fmt::format("  bare handler, /hey"), hey_bare);
      const Stats api =
          drive(threads, *port, [&](httplib::Client& c) { return c.Post("/api", api_params); });
      report(fmt::format("/api get-keys, {} keep-alive clients", threads), api);
      const Stats api_bare =
          drive(threads, bare_port, [&](httplib::Client& c) { return c.Post("/api", api_params); });
      report(fmt::format("  bare handler, same reply"), api_bare);
      // A bare rate of 0 prints 0.00x instead of dividing by zero. For example, 8000 req/s against
      // 10000 gives 0.80x.
      fmt::print("  ratio to the bare handler: /hey {:.2f}x, /api {:.2f}x{}\n",
                 rate(hey_bare) > 0 ? rate(hey) / rate(hey_bare) : 0.0,
                 rate(api_bare) > 0 ? rate(api) / rate(api_bare) : 0.0,
                 threads == 8 ? " (goal for /api: at least 0.80x)" : "");
    }
    ::kill(bare.pid, SIGKILL);
    // Waiting collects the killed child, which would otherwise remain as a zombie while the next
    // rounds run.
    common::wait_status(bare.pid);
    for (int procs : {1, 8}) {
      std::vector<common::Spawned> kids;
      // Taken before the spawns, so the rate of this part includes starting the processes, while
      // the latencies come from inside them.
      const auto t0 = Clock::now();
      for (int p = 0; p < procs; ++p) {
        common::SpawnRequest c;
        // The count is per process: 8 processes send up to 24000 requests together.
        c.argv = {argv[0], "--client", top.string(), std::to_string(*port), "3000"};
        c.out = common::Stream::pipe;
        c.err = common::Stream::null;
        kids.push_back(common::spawn(c));
      }
      std::size_t n = 0;
      double p50 = 0, p99 = 0;
      // The children run at the same time though their pipes are read in turn. Each writes one
      // short line, which fits in the pipe's buffer, so none is held up while an earlier one is
      // read.
      for (auto& k : kids) {
        std::string text;
        char buf[256];
        ssize_t got;
        while ((got = ::read(k.out.get(), buf, sizeof buf)) > 0)
          text.append(buf, static_cast<std::size_t>(got));
        common::wait_status(k.pid);
        std::istringstream in(text);
        std::size_t kn = 0;
        double secs = 0, k50 = 0, k99 = 0;
        in >> kn >> secs >> k50 >> k99;
        // A child that printed nothing leaves its values at 0 and so adds nothing to the sum or
        // the maxima.
        n += kn;
        // The single latencies stay in the children, so joint percentiles cannot be computed. The
        // worst process stands for all: medians of 90 and 120 us are reported as 120.
        p50 = std::max(p50, k50);
        p99 = std::max(p99, k99);
      }
      Stats s;
      s.n = n;
      s.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
      s.p50_us = p50;
      s.p99_us = p99;
      report(fmt::format("rmt::send_receive get-keys, {} process(es)", procs), s);
    }
  }
  ::kill(server, SIGKILL);
  // The server must be gone before its directory is removed, or it could still create files there.
  common::wait_status(server);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return status;
}
