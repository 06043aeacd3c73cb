// Real server processes for two scratch areas, one with [server] transport
// nmsg and one over HTTP, driven with get-keys from 1, 4 and 16 client
// threads: over nanomsg each thread has its own REQ socket and goes through
// the bounded exchange, over HTTP each has a keep-alive client. Prints
// requests/s and p50/p99 latency; every run is bounded in count and time.
#include <fmt/format.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/spawn.hpp"
#include "db/encoding.hpp"
#include "platform/sqlite.hpp"
#include "platform/value.hpp"
#include "remote/nmsg_transport.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using zv::Value;

namespace {

constexpr double max_seconds = 3.0;
// Shared by all threads of one drive call, not granted to each thread.
constexpr int max_requests = 60000;

// A server of -1 means no process and a port of 0 means not running; main checks both before it
// uses the area.
struct Area {
  fs::path top, tmp;
  pid_t server = -1;
  int port = 0;
  std::string key;
};

// Polled during start-up, so every failure, from a missing file to a locked or still empty
// database, simply means not yet.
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

// A scratch area with its server running; port 0 when it did not come up.
Area start(const fs::path& dir, const std::string& transport) {
  Area a;
  // Each transport gets its own tree, so the two servers keep separate monitor databases and keys.
  a.top = dir / transport / "area";
  a.tmp = dir / transport / "tmp";
  fs::create_directories(a.top / "tests" / "t1");
  fs::create_directories(a.tmp);
  std::ofstream(a.top / "tests" / "t1" / "testconfig") << "[setup]\n";
  std::ofstream(a.top / "zelvar.config")
      << "[fields]\nrelease TEXT\n\n[setup]\nlinktree " << (a.top / "lt").string()
      << "\n\n[server]\ntimeout 1\nhostname 127.0.0.1\ntransport " << transport << "\n";
  common::SpawnRequest req;
  req.argv = {ZV_ZELVAR_EXE, "-server", "127.0.0.1", "-run-id", "0", "testsuite:bench"};
  req.env = {{"TMPDIR", a.tmp.string()}, {"ZV_RUN_AREA_HOME", std::nullopt}};
  req.cwd = a.top.string();
  req.out = req.err = common::Stream::null;
  a.server = common::spawn(req).pid;
  // Port 0 doubles as the sign to keep waiting. With 400 tries 50 ms apart, this gives up after
  // about 20 s plus the query time.
  for (int i = 0; i < 400 && !a.port; ++i) {
    a.port = running_port((a.top / "lt" / ".db" / "monitor.db").string()).value_or(0);
    if (!a.port) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Read only after the wait for the server. The extraction stops at white space, so a trailing
  // newline does not end up in the key; a missing file leaves it empty.
  std::ifstream in(a.top / "lt" / ".db" / ".server-key");
  in >> a.key;
  return a;
}

// One sender per thread, each sending until the common bound; a sender
// answers false when a request failed.
using Sender = std::function<bool()>;
// Calls make once inside each thread, so no connection is shared between threads. Since all
// threads are joined before it returns, senders may refer to the caller's locals.
void drive(const std::string& what, int threads, const std::function<Sender()>& make) {
  std::atomic<int> budget{max_requests};
  std::mutex m;
  std::vector<double> all;
  const auto t0 = Clock::now();
  const auto until = t0 + std::chrono::duration<double>(max_seconds);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      // Declared outside the try block so that the samples taken before an exception are still
      // merged.
      std::vector<double> lat;
      // An exception that left the thread function would end the whole process through
      // std::terminate. Here it ends only this thread's share of the load.
      try {
        Sender send = make();
        while (budget.fetch_sub(1) > 0 && Clock::now() < until) {
          const auto s = Clock::now();
          if (!send()) break;
          lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
        }
      } catch (const std::exception&) {
      }
      std::lock_guard lock(m);
      all.insert(all.end(), lat.begin(), lat.end());
    });
  }
  for (auto& t : pool) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::sort(all.begin(), all.end());
  const double p50 = all.empty() ? 0 : all[all.size() / 2];
  // With 200 samples this is index 198; with 10 it is 9, the largest. The test for an empty list
  // comes first because size() - 1 would wrap around.
  const double p99 = all.empty() ? 0 : all[std::min(all.size() - 1, all.size() * 99 / 100)];
  fmt::print("{:<40} {:>9.0f} req/s   p50 {:>8.1f} us   p99 {:>8.1f} us   ({} requests)\n", what,
             secs > 0 ? static_cast<double>(all.size()) / secs : 0.0, p50, p99, all.size());
  std::fflush(stdout);
}

}  // namespace

// Both servers are started first and stay up throughout, so each thread count is measured over
// nmsg and then over HTTP under the same conditions. One missing server cancels the measurements,
// but the clean-up at the end still runs for both.
int main() {
  char tmpl[] = "/tmp/zvbench-nmsg-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  Area nmsg = start(dir, "nmsg"), http = start(dir, "http");
  int status = 0;
  if (!nmsg.port || !http.port) {
    fmt::print(stderr, "a server did not come up\n");
    status = 1;
  } else {
    // Built once and only read afterwards, so the client threads can share it by reference.
    const Value request = Value::vector({"get-keys", Value::nil(), nmsg.key});
    const std::string no_params = db::encode_text(Value::list());
    for (int threads : {1, 4, 16}) {
      drive(fmt::format("nmsg get-keys, {} client threads", threads), threads, [&]() -> Sender {
        // Held by shared_ptr because std::function needs a copyable callable; the socket stays
        // open as long as the sender exists.
        auto socket =
            std::make_shared<zv::nn::Socket>(nmsg_transport::req_socket("127.0.0.1", nmsg.port));
        return [socket, &request] {
          // Only the first element, the success flag, decides whether the request counts; the
          // payload is not looked at.
          return nmsg_transport::client_api_send_receive_raw(socket->fd(), request, 5)[0].is_true();
        };
      });
      drive(fmt::format("http get-keys, {} client threads", threads), threads, [&]() -> Sender {
        auto cli = std::make_shared<httplib::Client>("127.0.0.1", http.port);
        cli->set_keep_alive(true);
        cli->set_tcp_nodelay(true);
        return [cli, &http, &no_params] {
          // The parameters are assembled anew for each request, so this work is part of the
          // measured latency.
          auto r = cli->Post(
              "/api",
              httplib::Params{{"key", http.key}, {"cmd", "get-keys"}, {"params", no_params}});
          return r && r->status == 200;
        };
      });
    }
  }
  for (const Area* a : {&nmsg, &http}) {
    // The check matters: kill with a pid of -1 would signal every process the user is allowed to
    // signal.
    if (a->server > 0) {
      ::kill(a->server, SIGKILL);
      common::wait_status(a->server);
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return status;
}
