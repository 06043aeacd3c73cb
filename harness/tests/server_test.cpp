// The HTTP server as a real process: `zelvar -server` for a scratch area,
// reached with an HTTP client on 127.0.0.1.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <unordered_map>

#include "common/config_table.hpp"
#include "common/spawn.hpp"
#include "common/state.hpp"
#include "db/encoding.hpp"
#include "db/files.hpp"
#include "platform/value.hpp"
#include "remote/api.hpp"
#include "remote/http_transport.hpp"
#include "remote/rmt.hpp"
#include "remote/wiring.hpp"
#include "server_fixture.hpp"
#include "stores/portlogger.hpp"

namespace fs = std::filesystem;
using srvtest::client_area;
using srvtest::completed;
using srvtest::make_run_with_tests;
using srvtest::ServerArea;
using srvtest::ServerProcess;
using zv::Value;

namespace {

httplib::Result api_post(httplib::Client& cli, const std::string& key, const std::string& cmd,
                         const std::string& params) {
  return cli.Post("/api", httplib::Params{{"key", key}, {"cmd", cmd}, {"params", params}});
}

std::optional<Value> decoded(const httplib::Result& r) {
  if (!r) return std::nullopt;
  return db::decode_text(r->body);
}

int status_of(const httplib::Result& r) { return r ? r->status : -1; }

// A connection to the server on 127.0.0.1, or an invalid descriptor.
common::UniqueFd connect_loopback(int port) {
  common::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  if (fd.get() < 0) return fd;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return common::UniqueFd();
  return fd;
}

}  // namespace

TEST(HttpServer, ServesItsRoutesAndFilesRefusesBadInputAndEndsWhenIdle) {
  ServerArea a;
  const auto start = std::chrono::steady_clock::now();
  ServerProcess server(a, srvtest::server_args(0));
  const auto row = srvtest::wait_for_state(a, 0, "running", 20);
  ASSERT_TRUE(row) << server.err();
  EXPECT_EQ(row->interface, "127.0.0.1");
  EXPECT_GE(row->port, 40000);
  EXPECT_LT(row->port, 64000);
  // [server] hostname unset: every interface.
  EXPECT_TRUE(srvtest::listening_on("00000000", static_cast<int>(row->port)));
  const std::string key = a.key();
  ASSERT_EQ(key.size(), 64u);

  httplib::Client cli("127.0.0.1", static_cast<int>(row->port));
  cli.set_tcp_nodelay(true);
  cli.set_read_timeout(10);

  auto hey = cli.Get("/hey");
  ASSERT_TRUE(hey);
  EXPECT_EQ(hey->status, 200);
  EXPECT_EQ(hey->body, "hey there!\n");
  EXPECT_EQ(hey->get_header_value("Content-Type"), "text/plain");
  EXPECT_EQ(status_of(cli.Get("/hey/")), 404);

  const std::string no_params = db::encode_text(Value::list());
  auto keys = decoded(api_post(cli, key, "get-keys", no_params));
  ASSERT_TRUE(keys);
  EXPECT_NE(keys->display().find("release"), std::string::npos) << keys->display();
  auto multipart = cli.Post("/api", httplib::MultipartFormDataItems{{"key", key, "", ""},
                                                                    {"cmd", "get-keys", "", ""},
                                                                    {"params", no_params, "", ""}});
  ASSERT_TRUE(multipart);
  EXPECT_EQ(multipart->status, 200);
  EXPECT_EQ(db::decode_text(multipart->body), keys);

  for (const std::string& bad_key : {std::string("0123"), std::string()}) {
    auto refused = api_post(cli, bad_key, "get-keys", no_params);
    EXPECT_EQ(status_of(refused), 403);
    EXPECT_EQ(decoded(refused), Value(false));
  }

  zvtest::write_file(a.lt / "<b>&\"x", "");
  auto root = cli.Get("/");
  auto runs = cli.Get("/runs");
  ASSERT_TRUE(root && runs);
  EXPECT_EQ(root->get_header_value("Content-Type"), "text/html");
  const std::string begins = "<head><h1>area</h1></head><body>Run area: " + a.area.string() +
                             "<h2>Server Stats</h2><table><tr><td>Max cached queries</td>        "
                             "<td>0</td></tr>";
  EXPECT_EQ(root->body.rfind(begins, 0), 0u) << root->body;
  EXPECT_EQ(runs->body.substr(0, begins.size()), begins);
  EXPECT_NE(root->body.find("&lt;b&gt;&amp;&quot;x"), std::string::npos) << root->body;
  EXPECT_EQ(root->body.find("<b>&\"x"), std::string::npos);

  // A test's log reached through the link tree's link to its work area.
  zvtest::write_file(a.disk / "r1" / "t1" / "log.txt", "logged\n");
  fs::create_directories(a.lt / "r1");
  fs::create_directory_symlink(a.disk / "r1" / "t1", a.lt / "r1" / "t1");
  fs::create_directory_symlink("/etc", a.lt / "etc");
  auto log = cli.Get("/r1/t1/log.txt");
  ASSERT_TRUE(log);
  EXPECT_EQ(log->status, 200);
  EXPECT_EQ(log->body, "logged\n");
  for (const char* path :
       {"/..%2f..%2fetc/passwd", "/%2e%2e/x", "/.db/main.db", "/.db/.server-key", "/etc/passwd"})
    EXPECT_EQ(status_of(cli.Get(path)), 404) << path;
  // What the owner keeps to itself is not served: the saved environment, a
  // private log, and the databases through a link the test left.
  const fs::path wa = a.disk / "r1" / "t1";
  zvtest::write_file(wa / "zelvar.sh", "export SECRET=1\n");
  zvtest::write_file(wa / "zelvar.csh", "setenv SECRET 1\n");
  zvtest::write_file(wa / "private.log", "mine\n");
  fs::permissions(wa / "zelvar.sh", fs::perms::owner_read | fs::perms::owner_write |
                                        fs::perms::group_read | fs::perms::others_read);
  fs::permissions(wa / "private.log", fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(wa / "log.txt", fs::perms::owner_read | fs::perms::owner_write |
                                      fs::perms::group_read | fs::perms::others_read);
  fs::create_directories(a.lt / ".db");
  fs::create_directory_symlink(a.lt / ".db", wa / "dbs");
  for (const char* path : {"/r1/t1/zelvar.sh", "/r1/t1/zelvar.csh", "/r1/t1/private.log",
                           "/r1/t1/dbs/main.db", "/r1/t1/dbs/"})
    EXPECT_EQ(status_of(cli.Get(path)), 404) << path;
  EXPECT_EQ(cli.Get("/r1/t1/log.txt")->body, "logged\n");
  auto work = cli.Get("/r1/t1/");
  ASSERT_TRUE(work);
  EXPECT_EQ(work->status, 200);
  EXPECT_NE(work->body.find("log.txt"), std::string::npos) << work->body;
  for (const char* hidden : {"zelvar.sh", "zelvar.csh", "private.log", "dbs"})
    EXPECT_EQ(work->body.find(hidden), std::string::npos) << hidden << "\n" << work->body;

  // Bad input; after each the next good request is answered.
  const std::string big(api::max_body_bytes + 1, 'a');
  const std::string inflating = db::encode_text(Value(std::string(65u << 20, 'a')));
  const std::vector<std::pair<int, std::function<httplib::Result()>>> bad{
      {413, [&] { return cli.Post("/api", big, "application/octet-stream"); }},
      // Multipart: the library refuses URL-encoded bodies past 8 KiB itself (413).
      {400,
       [&] {
         return cli.Post("/api", httplib::MultipartFormDataItems{{"key", key, "", ""},
                                                                 {"cmd", "get-keys", "", ""},
                                                                 {"params", inflating, "", ""}});
       }},
      {400, [&] { return api_post(cli, key, "get-keys", "(("); }},
      {403, [&] { return api_post(cli, "wrong", "get-keys", no_params); }},
  };
  for (const auto& [want, send] : bad) {
    EXPECT_EQ(status_of(send()), want);
    EXPECT_EQ(decoded(api_post(cli, key, "get-keys", no_params)), keys) << want;
  }

  // Idle: the first check 18 s or more after the start ends it.
  const auto ended = server.wait_exit(60);
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, 0) << server.err();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(18));
  const std::string err = server.err();
  EXPECT_NE(err.find("Starting to shutdown the server."), std::string::npos);
  for (const char* line :
       {"Max cached queries was    0\n", "Number of cached writes   0\n",
        "Average cached write time n/a (no writes) ms\n", "Number non-cached queries 0\n",
        "Average non-cached time   n/a (no queries) ms\n"})
    EXPECT_NE(err.find(line), std::string::npos) << line;
  EXPECT_EQ(srvtest::server_rows(a, 0).back().state,
            "defunct http-transport:keep-running complete");
  const auto port_rows = srvtest::query(a.portlogger_db(), "SELECT state FROM ports WHERE port=?;",
                                        {std::int64_t(row->port)});
  ASSERT_EQ(port_rows.size(), 1u);
  EXPECT_EQ(zv::sqlite::to_text(port_rows[0][0]), "released");
}

namespace {

// The record of a scratch area as a client process of it holds it.
}  // namespace

TEST(HttpServer, WritesReachTheFileAndNoneIsLostAtTheShutdown) {
  ServerArea a;
  wiring::wire_remote_call_path();
  // No server is started or waited for here: a write the server refuses
  // runs in this process at once.
  rmt::Seams seams;
  seams.start_and_wait_for_server = [](int, int, const zelvar::area&) {};
  seams.kind_run = [](int, const zelvar::area&) {};
  rmt::ScopedSeams scoped(seams);
  zelvar::area area = client_area(a);
  const auto ids = make_run_with_tests(area, 300);
  ServerProcess server(a, srvtest::server_args(1));
  const auto row = srvtest::wait_for_state(a, 1, "running", 20);
  ASSERT_TRUE(row) << server.err();
  api::forget_server_keys();
  auto conn = http_transport::client_connect("127.0.0.1", static_cast<int>(row->port), area);
  http_transport::server_dat_update_last_access(conn);
  common::set_remote(nullptr, 1, conn);
  const auto write = [&](int i) {
    rmt::send_receive("test-set-status-state", 1,
                      {Value(std::int64_t(1)), Value(ids[i]), Value("PASS"), Value("COMPLETED"),
                       Value("w" + std::to_string(i))},
                      area);
  };
  // Served, and in the file at the next write-back.
  write(0);
  bool seen = false;
  for (int i = 0; i < 100 && !seen; ++i) {
    seen = completed(a) == 1;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(seen) << "not written back within 5 s";

  httplib::Client probe("127.0.0.1", static_cast<int>(row->port));
  probe.set_connection_timeout(2);
  const std::string no_params = db::encode_text(Value::list());
  rmt::send_receive("kill-server", 1, {}, area);
  const auto killed = std::chrono::steady_clock::now();
  int written = 1;
  std::vector<int> statuses;
  std::optional<std::chrono::steady_clock::duration> ended_after;
  int after_end = 0;
  while (written < 300 && std::chrono::steady_clock::now() - killed < std::chrono::seconds(25)) {
    write(written++);
    statuses.push_back(status_of(api_post(probe, a.key(), "get-keys", no_params)));
    if (!ended_after && server.wait_exit(0))
      ended_after = std::chrono::steady_clock::now() - killed;
    // A few writes more once it has gone: they run in this process.
    if (ended_after && ++after_end >= 5) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(ended_after) << server.err();
  EXPECT_EQ(server.wait_exit(0), 0);
  // The stop is taken at once: the server ends within moments, not at its
  // next look.
  EXPECT_LT(*ended_after, std::chrono::seconds(5));
  // Once the shutdown began, nothing more was served: requests were
  // answered 503, then no longer taken (-1).
  const auto first_refused =
      std::find_if(statuses.begin(), statuses.end(), [](int s) { return s == 503 || s == -1; });
  EXPECT_NE(first_refused, statuses.end());
  EXPECT_EQ(std::find(first_refused, statuses.end(), 200), statuses.end());
  common::del_remote(nullptr, 1);
  EXPECT_EQ(completed(a), written);
}

namespace {

// A socket listening on every interface at a port from lowport up.
struct PortHolder {
  int fd = -1;
  int port = 0;
  PortHolder() {
    for (int p = 40000 + (::getpid() % 20000); p < 64000 && port == 0; p += 7) {
      fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<std::uint16_t>(p));
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 4) == 0)
        port = p;
      else
        ::close(fd);
    }
  }
  ~PortHolder() {
    if (port) ::close(fd);
  }
};

zvtest::CommandResult zelvar_in(const ServerArea& a, const std::string& args) {
  return zvtest::run_command("cd " + zvtest::shell_quote(a.area.string()) +
                             " && TMPDIR=" + zvtest::shell_quote(a.tmp.string()) +
                             " ZV_ZELVAR=" + zvtest::shell_quote(ZV_ZELVAR_EXE) + " " +
                             zvtest::shell_quote(ZV_ZELVAR_EXE) + " " + args);
}

}  // namespace

TEST(HttpServer, OccupiedPortIsMarkedFailedAndTheNextOneServes) {
  ServerArea a;
  PortHolder held;
  ASSERT_GT(held.port, 0);
  portlogger::set_registry_dir(a.tmp.string());
  portlogger::open_run_close(
      "portlogger:set-port",
      [](portlogger::Connection& c, int p) {
        portlogger::take_port(c, p);
        portlogger::set_port(c, p, "released");
      },
      nullptr, held.port);
  portlogger::set_registry_dir(std::nullopt);

  ServerProcess server(a, srvtest::server_args(0));
  const auto row = srvtest::wait_for_state(a, 0, "running", 20);
  ASSERT_TRUE(row) << server.err();
  EXPECT_NE(row->port, held.port);
  const std::string err = server.err();
  EXPECT_NE(err.find("WARNING: attempt to start server failed. Trying again ..."),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("WARNING: failed to start on portnum: " + std::to_string(held.port) +
                     ", trying next port"),
            std::string::npos)
      << err;
  const auto ports =
      srvtest::query(a.portlogger_db(), "SELECT state, fail_count FROM ports WHERE port=?;",
                     {std::int64_t(held.port)});
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_EQ(zv::sqlite::to_text(ports[0][0]), "failed");
  EXPECT_EQ(zv::sqlite::to_text(ports[0][1]), "1");
  EXPECT_EQ(row->interface, "127.0.0.1");
}

TEST(HttpServer, GivesUpOnAnAddressNotOfThisMachine) {
  ServerArea a("hostname 192.0.2.1\n");
  ServerProcess server(a, srvtest::server_args(0));
  const auto status = server.wait_exit(60);
  ASSERT_TRUE(status) << server.err();
  EXPECT_EQ(*status, 1);
  EXPECT_NE(server.out().find("ERROR: Tried and tried but could not start the server\n"),
            std::string::npos)
      << server.out();
  const std::string err = server.err();
  std::size_t n = 0;
  for (auto p = err.find("WARNING: failed to start on portnum: "); p != std::string::npos;
       p = err.find("WARNING: failed to start on portnum: ", p + 1))
    ++n;
  EXPECT_EQ(n, 19u) << "twenty attempts, the last one gives up";
  const auto rows = srvtest::server_rows(a, 0);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back().state, "defunct http-transport:try-start-server");
}

TEST(HttpServer, AdvertisedAddressOnlyAndThePing) {
  ServerArea a("hostname -\n");
  auto server = std::make_unique<ServerProcess>(a, srvtest::server_args(0));
  const auto row = srvtest::wait_for_state(a, 0, "running", 20);
  ASSERT_TRUE(row) << server->err();
  const int port = static_cast<int>(row->port);
  EXPECT_TRUE(srvtest::listening_on("0100007F", port));
  EXPECT_FALSE(srvtest::listening_on("00000000", port));
  // A request without the right key changes nothing either way.
  httplib::Client cli("127.0.0.1", port);
  EXPECT_EQ(status_of(api_post(cli, "nokey", "kill-server", db::encode_text(Value::list()))), 403);

  // A second server for the run finds this one answering.
  const std::size_t rows_before = srvtest::server_rows(a, 0).size();
  auto second = zelvar_in(a, "-server - -run-id 0 testsuite:t1 2>&1");
  EXPECT_EQ(second.code, 0) << second.out;
  EXPECT_NE(second.out.find("INFO: Server for run-id 0 already running"), std::string::npos)
      << second.out;
  EXPECT_EQ(srvtest::server_rows(a, 0).size(), rows_before);

  const std::string hp = "127.0.0.1:" + std::to_string(port);
  auto ok = zelvar_in(a, "-run-id 0 -ping " + hp);
  EXPECT_EQ(ok.code, 0) << ok.out;
  EXPECT_EQ(zvtest::split_lines(ok.out).back(), "LOGIN_OK") << ok.out;
  // An address that is none: the run's server, found in the registry, is
  // pinged in its place, and the note on standard error says so.
  const std::string at = row->interface + ":" + std::to_string(port);
  for (const std::string& bad :
       std::vector<std::string>{"garbage", "127.0.0.1", "127.0.0.1:x", "127.0.0.1:0",
                                "127.0.0.1:" + std::to_string(port) + ":1"}) {
    auto r = zelvar_in(a, "-run-id 0 -ping " + zvtest::shell_quote(bad) + " 2>&1");
    EXPECT_EQ(r.code, 0) << bad << ": " << r.out;
    EXPECT_EQ(zvtest::split_lines(r.out).back(), "LOGIN_OK") << bad << ": " << r.out;
    EXPECT_NE(
        r.out.find("NOTE: " + bad + " is not HOST:PORT; pinging the run's server at " + at + "\n"),
        std::string::npos)
        << r.out;
  }
  // No server of run 1 is registered.
  auto none = zelvar_in(a, "-run-id 1 -ping garbage 2>/dev/null");
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(zvtest::split_lines(none.out).back(), "ERROR: bad host:port") << none.out;
  auto no_run = zelvar_in(a, "-ping " + hp + " 2>/dev/null");
  EXPECT_EQ(no_run.code, 1);
  EXPECT_EQ(zvtest::split_lines(no_run.out).back(), "ERROR: No run-id") << no_run.out;

  server.reset();  // killed
  auto failed = zelvar_in(a, "-run-id 0 -ping " + hp + " 2>/dev/null");
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(zvtest::split_lines(failed.out).back(), "LOGIN_FAILED") << failed.out;
}

TEST(HttpServer, ServerOptionsAreChecked) {
  ServerArea a;
  auto r = zelvar_in(a, "-server - testsuite:t1 2>&1");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("ERROR: -server needs -run-id N"), std::string::npos) << r.out;
  r = zelvar_in(a, "-server - -run-id x 2>&1");
  EXPECT_EQ(r.code, 1);
  auto missing = zelvar_in(a, "-server - -run-id 0 -daemonize -log /nonexistent/dir/s.log 2>&1");
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.out.find("ERROR: cannot open the log file /nonexistent/dir/s.log"),
            std::string::npos)
      << missing.out;
  EXPECT_TRUE(srvtest::server_rows(a, 0).empty());
}

namespace {

std::string link_of(const std::string& path) {
  std::error_code ec;
  return fs::read_symlink(path, ec).string();
}

std::int64_t parent_of(std::int64_t pid) {
  std::istringstream in(zvtest::read_file("/proc/" + std::to_string(pid) + "/stat"));
  std::string pid_s, comm, state;
  std::int64_t ppid = -1;
  in >> pid_s >> comm >> state >> ppid;
  return ppid;
}

}  // namespace

TEST(HttpServer, DaemonisedServerRunsDetached) {
  ServerArea a;
  const auto t0 = std::chrono::steady_clock::now();
  ServerProcess first(a, srvtest::server_args(0, {"-daemonize"}));
  EXPECT_EQ(first.wait_exit(10), 0) << first.err();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  const auto row = srvtest::wait_for_state(a, 0, "running", 20);
  ASSERT_TRUE(row);
  const std::string proc = "/proc/" + std::to_string(row->pid);
  EXPECT_NE(row->pid, first.pid());
  EXPECT_EQ(link_of(proc + "/cwd"), "/");
  for (int fd = 0; fd < 3; ++fd)
    EXPECT_EQ(link_of(proc + "/fd/" + std::to_string(fd)), "/dev/null") << fd;
  EXPECT_EQ(::getsid(static_cast<pid_t>(row->pid)), row->pid);
  EXPECT_NE(parent_of(row->pid), first.pid());
  ::kill(static_cast<pid_t>(row->pid), SIGKILL);

  // With -log its lines land in the file.
  const std::string log = a.dir / "s2.log";
  ServerProcess logged(a, srvtest::server_args(2, {"-daemonize", "-log", log}));
  EXPECT_EQ(logged.wait_exit(10), 0);
  const auto row2 = srvtest::wait_for_state(a, 2, "running", 20);
  ASSERT_TRUE(row2);
  EXPECT_NE(zvtest::read_file(log).find("Server run thread started"), std::string::npos);
  const std::string proc2 = "/proc/" + std::to_string(row2->pid);
  EXPECT_EQ(link_of(proc2 + "/fd/1"), log);
  EXPECT_EQ(link_of(proc2 + "/fd/2"), log);
  ::kill(static_cast<pid_t>(row2->pid), SIGKILL);
}

// Connections that send a request line and then nothing hold no worker
// that others need: a keyed ping answers while 200 of them are held (the
// address's cap raised above them), and the held ones are closed once their
// head's deadline has passed.
TEST(HttpServer, HalfOpenConnectionsDoNotStallTheServer) {
  ServerArea a("keyless-connections 256\n");
  ServerProcess server(a, srvtest::server_args(0));
  const auto row = srvtest::wait_for_state(a, 0, "running", 20);
  ASSERT_TRUE(row) << server.err();
  const int port = static_cast<int>(row->port);
  std::vector<common::UniqueFd> held;
  for (int i = 0; i < 200; ++i) {
    held.push_back(connect_loopback(port));
    const int fd = held.back().get();
    ASSERT_GE(fd, 0);
    const std::string line = "GET /hey HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    ASSERT_EQ(::send(fd, line.data(), line.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(line.size()));
  }
  const auto start = std::chrono::steady_clock::now();
  auto ok = zelvar_in(a, "-run-id 0 -ping 127.0.0.1:" + std::to_string(port));
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(zvtest::split_lines(ok.out).back(), "LOGIN_OK") << ok.out;
  EXPECT_LT(took, 5.0);
  // The held connections are closed by the server: a read sees their end.
  for (auto& fd : held) {
    timeval tv{20, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[256];
    ssize_t n;
    while ((n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0) {
    }
    EXPECT_EQ(n, 0) << "a held connection was not closed";
    if (n != 0) break;
  }
}

// 1,100 keyless connections from 127.0.0.2 that send a byte now and then
// do not hold up a keyed request from 127.0.0.1: the address's cap (64)
// closes the rest at once, and those kept hold no thread while they send.
TEST(HttpServer, SlowKeylessConnectionsDoNotHoldUpAKeyedRequest) {
  constexpr int strangers = 1100;
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  const rlim_t want = strangers + 256;
  if (lim.rlim_cur < want) {
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < want)
      GTEST_SKIP() << "the descriptor limit's hard bound (" << lim.rlim_max << ") is below "
                   << want;
    rlimit raised = lim;
    raised.rlim_cur = want;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  }
  ServerArea a;
  ServerProcess server(a, srvtest::server_args(0));
  const auto row = srvtest::wait_for_state(a, 0, "running", 20);
  ASSERT_TRUE(row) << server.err();
  const int port = static_cast<int>(row->port);
  std::vector<common::UniqueFd> slow;
  for (int i = 0; i < strangers; ++i) {
    common::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_GE(fd.get(), 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    src.sin_addr.s_addr = htonl(0x7f000002);
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&src), sizeof src), 0);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<uint16_t>(port));
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) continue;
    ::send(fd.get(), "G", 1, MSG_NOSIGNAL);
    slow.push_back(std::move(fd));
  }
  ASSERT_GE(slow.size(), 64u);
  // One more byte on each, as a slow client sends them.
  for (auto& fd : slow) ::send(fd.get(), "E", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  httplib::Client cli("127.0.0.1", port);
  cli.set_connection_timeout(1);
  cli.set_read_timeout(1);
  cli.set_write_timeout(1);
  const auto answer = api_post(cli, a.key(), "get-keys", db::encode_text(Value::list()));
  ASSERT_TRUE(answer) << "no answer within 1 s: " << httplib::to_string(answer.error());
  EXPECT_EQ(answer->status, 200);
  EXPECT_FALSE(server.wait_exit(0)) << server.err();
}

// Clients that ask for a large file and go away before its reply is read:
// the server's writes meet a closed connection, which fails that reply only,
// and the server goes on answering.
TEST(HttpServer, AClientGoneBeforeItsReplyLeavesTheServerRunning) {
  ServerArea a;
  ServerProcess server(a, srvtest::server_args(0));
  const auto row = srvtest::wait_for_state(a, 0, "running", 20);
  ASSERT_TRUE(row) << server.err();
  const int port = static_cast<int>(row->port);
  fs::create_directories(a.lt / "big");
  zvtest::write_file(a.lt / "big" / "log.txt", std::string(8 << 20, 'x'));
  fs::permissions(a.lt / "big" / "log.txt", fs::perms(0644));
  for (int i = 0; i < 20; ++i) {
    const common::UniqueFd held = connect_loopback(port);
    const int fd = held.get();
    ASSERT_GE(fd, 0);
    const std::string request = "GET /big/log.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    // The first bytes of the reply, then a reset instead of reading on.
    char buf[4096];
    ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(10);
  auto hey = cli.Get("/hey");
  ASSERT_TRUE(hey) << "the server no longer answers\n" << server.err();
  EXPECT_EQ(hey->status, 200);
  EXPECT_FALSE(server.wait_exit(0)) << "the server ended\n" << server.err();
}
