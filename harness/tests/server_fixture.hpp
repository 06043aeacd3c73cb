// A scratch run area for a real server process, the server started as
// `zelvar -server ...` with its output kept in files, looks at the server
// registry and the port registry, and this test process as a client of the
// area.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/config_table.hpp"
#include "common/state.hpp"
#include "common/spawn.hpp"
#include "common/zelvar.hpp"
#include "db/files.hpp"
#include "db/records.hpp"
#include "platform/sqlite.hpp"
#include "remote/api.hpp"
#include "remote/client.hpp"
#include "remote/http_transport.hpp"
#include "remote/nmsg_transport.hpp"
#include "remote/rmt.hpp"
#include "remote/server_select.hpp"
#include "remote/wiring.hpp"
#include "testing/support.hpp"

namespace srvtest {

namespace fs = std::filesystem;

struct ServerArea {
  zvtest::TempDir dir;
  fs::path area = dir.path / "area";
  fs::path tmp = dir.path / "tmp";
  fs::path lt = area / "lt";
  fs::path disk = area / "disk0";

  explicit ServerArea(const std::string& server_extra = "") {
    fs::create_directories(tmp);
    fs::create_directories(disk);
    zvtest::write_file(area / "tests" / "t1" / "testconfig", "[setup]\n");
    zvtest::write_file(area / "zelvar.config",
                       "[fields]\nrelease TEXT\nplatform TEXT\n\n"
                       "[setup]\nlinktree " +
                           lt.string() +
                           "\n\n"
                           "[server]\ntimeout 0.005\nlowport 40000\n" +
                           server_extra + "\n[disks]\ndisk0 " + disk.string() + "\n");
  }
  std::string dbdir() const { return (lt / ".db").string(); }
  std::string key() const {
    std::string k = zvtest::read_file(lt / ".db" / ".server-key");
    while (!k.empty() && (k.back() == '\n' || k.back() == ' ')) k.pop_back();
    return k;
  }
  std::string portlogger_db() const {
    for (const auto& e : fs::directory_iterator(tmp))
      if (e.path().filename().string().find("-portlogger.db") != std::string::npos)
        return e.path().string();
    return "";
  }
};

// Rows of an SQLite file; empty when it cannot be read yet.
inline std::vector<zv::sqlite::Row> query(const std::string& file, const std::string& sql,
                                          const zv::sqlite::Row& params = {}) {
  try {
    if (!fs::exists(file)) return {};
    auto c = zv::sqlite::Connection::open(file, false);
    c->busy_timeout(5000);
    return c->query(sql, params);
  } catch (const std::exception&) {
    return {};
  }
}

struct ServerRow {
  std::int64_t id = 0, pid = 0, port = -1;
  std::string interface, state;
};

inline std::vector<ServerRow> server_rows(const ServerArea& a, int run_id) {
  std::vector<ServerRow> out;
  for (const auto& r :
       query(a.dbdir() + "/monitor.db",
             "SELECT id,pid,interface,port,state FROM servers WHERE run_id=? ORDER BY id;",
             {std::int64_t(run_id)})) {
    ServerRow s;
    s.id = std::get<std::int64_t>(r[0]);
    s.pid = std::get<std::int64_t>(r[1]);
    s.interface = zv::sqlite::to_text(r[2]);
    s.port = std::get<std::int64_t>(r[3]);
    s.state = zv::sqlite::to_text(r[4]);
    out.push_back(s);
  }
  return out;
}

// Waits (bounded) for the run's newest row to reach the state.
inline std::optional<ServerRow> wait_for_state(const ServerArea& a, int run_id,
                                               const std::string& state, double seconds = 20) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    auto rows = server_rows(a, run_id);
    if (!rows.empty() && rows.back().state == state) return rows.back();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

// The harness program started in the area with its output in files.
class ServerProcess {
 public:
  ServerProcess(const ServerArea& a, const std::vector<std::string>& args,
                const std::string& name = "server")
      : out_(a.dir / (name + ".out")), err_(a.dir / (name + ".err")) {
    std::string cmd = "exec " + zvtest::shell_quote(ZV_ZELVAR_EXE);
    for (const auto& w : args) cmd += " " + zvtest::shell_quote(w);
    cmd += " >" + zvtest::shell_quote(out_) + " 2>" + zvtest::shell_quote(err_);
    common::SpawnRequest req;
    req.argv = common::shell_argv(cmd);
    req.env = {{"TMPDIR", a.tmp.string()}, {"ZV_RUN_AREA_HOME", std::nullopt}};
    req.cwd = a.area.string();
    pid_ = common::spawn(req).pid;
  }
  ~ServerProcess() {
    if (!status_ && pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The exit status once it has ended within `seconds`; -1 after a signal.
  std::optional<int> wait_exit(double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!status_) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        break;
      }
      if (std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_;
  }
  std::string out() const { return zvtest::read_file(out_); }
  std::string err() const { return zvtest::read_file(err_); }

 private:
  std::string out_, err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

inline std::vector<std::string> server_args(int run_id,
                                            const std::vector<std::string>& extra = {}) {
  std::vector<std::string> a{"-server", "-", "-run-id", std::to_string(run_id), "-debug", "4"};
  a.insert(a.end(), extra.begin(), extra.end());
  a.push_back("testsuite:t1");
  return a;
}

// Whether /proc/net/tcp shows a listener on the address (hex, as the file
// writes it) and port.
inline bool listening_on(const std::string& hex_addr, int port) {
  char want[32];
  std::snprintf(want, sizeof want, "%s:%04X", hex_addr.c_str(), port);
  for (const auto& line : zvtest::split_lines(zvtest::read_file("/proc/net/tcp"))) {
    std::istringstream in(line);
    std::string sl, local, remote, st;
    in >> sl >> local >> remote >> st;
    if (local == want && st == "0A") return true;
  }
  return false;
}

// The area as a client process of it sees it (what the run-area set-up
// would give), with the area's transport.
inline zelvar::area client_area(const ServerArea& a, const std::string& transport = "http") {
  zelvar::area area;
  area.name = "default";
  area.path = a.area.string();
  area.linktree = a.lt.string();
  area.transport = transport;
  area.configdat = std::make_shared<configf::ConfigTable>();
  area.configdat->set("setup", "linktree", a.lt.string());
  area.configdat->ensure_section("fields");
  area.configdat->set("fields", "release", "TEXT");
  area.configdat->set("fields", "platform", "TEXT");
  area.configdat->set("server", "transport", transport);
  area.denoise = std::make_shared<std::unordered_map<std::string, zv::Value>>();
  return area;
}

// The run's file with tests t0 ... t(n-1), made before any server runs.
inline std::vector<std::int64_t> make_run_with_tests(const zelvar::area& area, int n,
                                                     int run_id = 1) {
  auto h = db::make_dbstruct(std::nullopt, true);
  const db::dbdat d = db::get_db(*h, area, run_id);
  std::vector<std::int64_t> ids;
  d.db->run("BEGIN;");
  for (int i = 0; i < n; ++i) {
    d.db->run(
        "INSERT INTO tests (run_id,testname,item_path,state,status) VALUES "
        "(?,?,'','NOT_STARTED','n/a');",
        {std::int64_t(run_id), "t" + std::to_string(i)});
    ids.push_back(d.db->last_insert_rowid());
  }
  d.db->run("COMMIT;");
  db::close_all(*h, area);
  return ids;
}

// The run's tests in state COMPLETED in its file; -1 when it cannot be read.
inline int completed(const ServerArea& a, int run_id = 1) {
  auto rows = query(a.dbdir() + "/" + std::to_string(run_id) + ".db",
                    "SELECT count(*) FROM tests WHERE state='COMPLETED';");
  return rows.empty() ? -1 : static_cast<int>(std::get<std::int64_t>(rows[0][0]));
}

// This process as a client of the area. The servers it asks for start
// through our oprelay, as the built zelvar, in the area.
struct ClientOf {
  zvtest::ScopedEnv env;
  zelvar::area area;
  ClientOf(const ServerArea& a, const std::string& transport)
      : area(srvtest::client_area(a, transport)) {
    env.set("PATH", fs::path(ZV_OPRELAY_EXE).parent_path().string() + ":" +
                        zvtest::env("PATH").value_or("/usr/bin:/bin"));
    env.set("ZV_ZELVAR", ZV_ZELVAR_EXE);
    env.set("TMPDIR", a.tmp.string());
    env.set("ZV_RUN_AREA_HOME", a.area.string());
    env.set("TARGETHOST", std::nullopt);
    env.set("TARGETHOST_LOGF", std::nullopt);
    wiring::wire_remote_layer();
    forget();
  }
  ~ClientOf() { forget(); }
  ClientOf(const ClientOf&) = delete;
  ClientOf& operator=(const ClientOf&) = delete;

  static void forget() {
    for (int run : common::get_remote_all(nullptr)) {
      auto c = http_transport::get_conn(nullptr, run);
      if (c && c->kind == http_transport::transport_kind::nmsg) nmsg_transport::close_socket(c);
      common::del_remote(nullptr, run);
    }
    common::server_kind_run.with([](auto& t) { t.clear(); });
    api::forget_server_keys();
  }
};

// Whether the process has ended (gone, or a zombie nobody reaped yet).
inline bool ended(std::int64_t pid) {
  const std::string stat = zvtest::read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
}

// The servers started through oprelay run detached: at the end, every
// registered process that is still a server of its run in this area ends.
struct Reaper {
  const ServerArea& a;
  ~Reaper() {
    std::error_code ec;
    const fs::path top = fs::canonical(a.area, ec);
    for (int run : {0, 1, 2})
      for (const auto& r : srvtest::server_rows(a, run)) {
        if (r.pid <= 1 || ended(r.pid) || !client::is_server_of_run(r.pid, run)) continue;
        if (fs::read_symlink("/proc/" + std::to_string(r.pid) + "/cwd", ec) != top) continue;
        ::kill(static_cast<pid_t>(r.pid), SIGKILL);
      }
  }
};

template <class F>
bool eventually(double seconds, F&& done,
                std::chrono::milliseconds step = std::chrono::milliseconds(100)) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace srvtest
