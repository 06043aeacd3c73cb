// A small HTTP listener for the tests: serves /api of a scratch area through
// the dispatcher on that area's local handle set, bound to 127.0.0.1 on a
// port the system picks.
//
//   zv_test_listener MODE AREA LINKTREE [--key HEX] [--run N] [--field NAME]...
//
// MODE: serve; slow (each request takes 100 ms more); status503 (every
// request answers 503); silent (accepts connections and never answers).
// --key makes the listener expect HEX instead of the area's key; --run
// makes it the server of run N (for logins).
//
// It prints "port N pid P" once it listens, then "req START END PEERPORT"
// (times in milliseconds) after each /api request, and ends on SIGTERM or SIGINT, or
// after five minutes in any case.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/config_table.hpp"
#include "common/state.hpp"
#include "db/files.hpp"
#include "db/records.hpp"
#include "remote/api.hpp"
#include "remote/http_transport.hpp"
#include "remote/rmt.hpp"
#include "remote/wiring.hpp"

namespace {

std::mutex out_mutex;

void say(const std::string& line) {
  std::lock_guard lock(out_mutex);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int wait_for_signal(const sigset_t& set) {
  int sig = 0;
  sigwait(&set, &sig);
  return sig;
}

int silent(const sigset_t& set) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 16) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return 2;
  say("port " + std::to_string(ntohs(addr.sin_port)) + " pid " + std::to_string(::getpid()));
  wait_for_signal(set);
  ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s MODE AREA LINKTREE [--key HEX] [--field NAME]...\n", argv[0]);
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::alarm(300);

  const std::string mode = argv[1];
  zelvar::area area;
  area.path = argv[2];
  area.configdat = std::make_shared<configf::ConfigTable>();
  area.configdat->set("setup", "linktree", argv[3]);
  std::optional<std::string> expected_key;
  for (int i = 4; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--key") {
      expected_key = argv[i + 1];
    } else if (opt == "--run") {
      common::run_id.set(std::stoi(argv[i + 1]));
    } else if (opt == "--field") {
      area.configdat->ensure_section("fields");
      area.configdat->set("fields", argv[i + 1], "TEXT");
    }
  }
  if (mode == "silent") return silent(set);

  wiring::wire_remote_call_path();
  auto h = db::make_dbstruct(db::dbfile_path(std::nullopt, area), true);
  const std::string area_key = api::server_key(area).value_or("");

  httplib::Server svr;
  svr.set_tcp_nodelay(true);
  svr.set_payload_max_length(api::max_body_bytes);
  svr.Post("/api", [&](const httplib::Request& req, httplib::Response& res) {
    const std::int64_t start = now_ms();
    if (mode == "status503") {
      res.status = 503;
    } else {
      const api::response r = api::process_request(
          *h, area, [&](const std::string& name) -> std::optional<std::string> {
            std::optional<std::string> v;
            if (req.has_param(name))
              v = req.get_param_value(name);
            else if (req.has_file(name))
              v = req.get_file_value(name).content;
            // Expecting another key: only that one passes, as the area's.
            if (name == "key" && expected_key && v)
              return api::keys_equal(*v, *expected_key) ? area_key : std::string("refused");
            return v;
          });
      if (mode == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(100));
      res.status = r.status;
      res.set_content(r.body, "text/plain");
    }
    say("req " + std::to_string(start) + " " + std::to_string(now_ms()) + " " +
        std::to_string(req.remote_port));
  });

  const int port = svr.bind_to_any_port("127.0.0.1");
  if (port <= 0) return 2;
  say("port " + std::to_string(port) + " pid " + std::to_string(::getpid()));
  std::thread stopper([&] {
    wait_for_signal(set);
    svr.stop();
  });
  svr.listen_after_bind();
  stopper.join();
  db::close_all(*h, area);
  return 0;
}
