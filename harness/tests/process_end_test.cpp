// How the harness program's processes end when users and batch systems stop
// them: TERM to a server while clients write, TERM and INT to a run and to a
// run-wait, TERM to a launched test. Real processes on scratch run areas,
// each case repeated where a race can hide.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/process.hpp"
#include "db/encoding.hpp"
#include "platform/nn_socket.hpp"
#include "platform/value.hpp"
#include "remote/nmsg_transport.hpp"
#include "server_fixture.hpp"

using srvtest::ServerArea;
using srvtest::ServerProcess;
using zv::Value;
using zvtest::shell_quote;

namespace {

using Clock = std::chrono::steady_clock;

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::set<std::int64_t> completed_set(const ServerArea& a, int run_id = 1) {
  std::set<std::int64_t> out;
  for (const auto& r : srvtest::query(a.dbdir() + "/" + std::to_string(run_id) + ".db",
                                      "SELECT id FROM tests WHERE state='COMPLETED';"))
    out.insert(std::get<std::int64_t>(r[0]));
  return out;
}

// A write of one test's state through a transport; true when the server
// answered it with success.
using Write = std::function<bool(std::int64_t id)>;

// Eight clients write until the server stops answering; TERM goes to the
// server while they do. Returns the ids whose writes were answered.
std::set<std::int64_t> write_while_terminated(ServerProcess& server,
                                              const std::vector<std::int64_t>& ids,
                                              const Write& write) {
  // The server closes its connections as it ends, while clients still send.
  zvtest::ignore_broken_pipes();
  std::mutex m;
  std::set<std::int64_t> answered;
  std::atomic<bool> stop{false};
  std::atomic<int> writes{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c)
    clients.emplace_back([&, c] {
      for (std::size_t i = static_cast<std::size_t>(c); i < ids.size() && !stop; i += 8) {
        const bool ok = write(ids[i]);
        ++writes;
        if (ok) {
          std::lock_guard lock(m);
          answered.insert(ids[i]);
        }
      }
    });
  std::vector<std::thread*> running;
  for (auto& t : clients) running.push_back(&t);
  std::optional<zvtest::ThreadsEnd> clients_end;
  clients_end.emplace([&] { stop = true; }, running);
  // Some writes served first, then the signal in the middle of the others.
  for (int i = 0; i < 400 && writes < 40; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::kill(server.pid(), SIGTERM);
  server.wait_exit(60);
  clients_end.reset();
  return answered;
}

void expect_clean_end(ServerArea& a, ServerProcess& server, int port, int run_id) {
  EXPECT_EQ(server.wait_exit(0), 0) << server.err();
  const std::string printed = server.out() + server.err();
  EXPECT_TRUE(has(printed, "ERROR: Received signal 15 exiting promptly")) << printed;
  const auto rows = srvtest::server_rows(a, run_id);
  ASSERT_FALSE(rows.empty());
  EXPECT_NE(rows.back().state, "running") << rows.back().state;
  EXPECT_FALSE(srvtest::listening_on("00000000", port));
  EXPECT_FALSE(srvtest::listening_on("0100007F", port));
}

}  // namespace

// TERM to an HTTP server while eight clients write: status 0, no core, and
// every write it answered with success is in the run's file.
TEST(ServerTerm, HttpKeepsEveryAnsweredWrite) {
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    ServerArea a;
    const zelvar::area area = srvtest::client_area(a);
    const auto ids = srvtest::make_run_with_tests(area, 4000);
    ServerProcess server(a, srvtest::server_args(1));
    const auto row = srvtest::wait_for_state(a, 1, "running", 30);
    ASSERT_TRUE(row) << server.err();
    const int port = static_cast<int>(row->port);
    const std::string key = a.key();
    const auto answered = write_while_terminated(server, ids, [&](std::int64_t id) {
      httplib::Client cli("127.0.0.1", port);
      cli.set_connection_timeout(2);
      cli.set_read_timeout(20);
      const std::string params =
          db::encode_text(Value::list({Value(std::int64_t(1)), Value(id), Value("PASS"),
                                       Value("COMPLETED"), Value("written")}));
      auto r = cli.Post(
          "/api",
          httplib::Params{{"key", key}, {"cmd", "test-set-status-state"}, {"params", params}});
      // 200 is a command that succeeded; a failed one is 422, a refusal 503.
      return r && r->status == 200;
    });
    ASSERT_TRUE(server.wait_exit(0)) << "the server did not end within 60 s\n" << server.err();
    EXPECT_GT(answered.size(), 0u);
    const auto in_file = completed_set(a);
    for (const auto id : answered) EXPECT_TRUE(in_file.count(id)) << "lost write of test " << id;
    expect_clean_end(a, server, port, 1);
  }
}

// The same for the nanomsg server (writes through raw REQ sockets) and the
// RPC server (no write commands of its own: it ends, frees its port and
// leaves the registry).
TEST(ServerTerm, NmsgAndRpcEndThroughTheirShutdown) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ServerArea a("transport nmsg\n");
    const zelvar::area area = srvtest::client_area(a, "nmsg");
    const auto ids = srvtest::make_run_with_tests(area, 2000);
    ServerProcess server(a, srvtest::server_args(1));
    const auto row = srvtest::wait_for_state(a, 1, "running", 30);
    ASSERT_TRUE(row) << server.err();
    const int port = static_cast<int>(row->port);
    const std::string key = a.key();
    const auto answered = write_while_terminated(server, ids, [&](std::int64_t id) {
      try {
        zv::nn::Socket s = nmsg_transport::req_socket("127.0.0.1", port);
        s.set_receive_timeout(std::chrono::milliseconds(5000));
        const Value params = Value::list({Value(std::int64_t(1)), Value(id), Value("PASS"),
                                          Value("COMPLETED"), Value("written")});
        s.send(db::encode_text(Value::vector({"test-set-status-state", params, key}), "nmsg"));
        auto got = s.receive();
        if (!got) return false;
        const auto v = db::decode_text(*got, "nmsg");
        return v && v->is_vector() && v->size() >= 1 && (*v)[0].is_true();
      } catch (const std::exception&) {
        return false;
      }
    });
    ASSERT_TRUE(server.wait_exit(0)) << server.err();
    EXPECT_GT(answered.size(), 0u);
    const auto in_file = completed_set(a);
    for (const auto id : answered) EXPECT_TRUE(in_file.count(id)) << "lost write of test " << id;
    expect_clean_end(a, server, port, 1);
  }
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ServerArea a("transport rpc\n");
    ServerProcess server(a, srvtest::server_args(0));
    const auto row = srvtest::wait_for_state(a, 0, "running", 30);
    ASSERT_TRUE(row) << server.err();
    ::kill(server.pid(), SIGTERM);
    ASSERT_TRUE(server.wait_exit(30)) << server.err();
    expect_clean_end(a, server, static_cast<int>(row->port), 0);
  }
}

namespace {

// A run area in a temporary directory: keys SYSTEM and RELEASE, no server,
// launches through nohup that do not wait.
struct RunArea {
  zvtest::TempDir dir;
  std::string top = (dir.path / "area").string();

  explicit RunArea(const std::string& jobtools = "launcher nohup\n") {
    zvtest::write_file(top + "/zelvar.config",
                       "[fields]\nSYSTEM\nRELEASE\n\n[setup]\nlinktree " + top +
                           "/links\nlaunchwait no\n\n[server]\nrequired no\n\n[jobtools]\n" +
                           jobtools + "\n[disks]\ndisk0 " + top + "/runs\n");
    zvtest::write_file(top + "/runconfigs.config", "[a/b]\nGREETING hi\n");
    std::filesystem::create_directories(top + "/runs");
  }
  void test(const std::string& name, const std::string& testconfig) {
    zvtest::write_file(top + "/tests/" + name + "/testconfig", testconfig);
  }
  // Variables added to the harness's environment.
  std::string extra_env;
  std::string zelvar_line(const std::string& args) const {
    return "cd " + shell_quote(top) + " && exec env -u ZV_RUN_AREA_HOME -u ZV_TARGET " + extra_env +
           shell_quote(ZV_ZELVAR_EXE) + " " + args + " < /dev/null";
  }
  // Nothing before the run has made the file: sqlite3 would make an empty one.
  std::string sql(const std::string& db, const std::string& query) const {
    if (!std::filesystem::exists(top + "/links/.db/" + db)) return "";
    return zvtest::sqlite3(top + "/links/.db/" + db, query).out;
  }
};

std::string proc_stat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool gone(pid_t pid) {
  const std::string text = proc_stat(pid);
  return text.empty() || has(text, ") Z ") || has(text, ") X ");
}

}  // namespace

// TERM and INT in the middle of a run and of a run-wait: status 0 and the
// line, never an abort or a crash, and the run's task not left running.
TEST(RunTerm, RunAndRunWaitEndWithStatusZero) {
  RunArea a;
  // Each round edits the run's file, which a run server holding the run
  // would not see: the runs write their files themselves.
  a.extra_env = "ZV_PROGRAM_OPRELAY=/nonexistent ";
  a.test("pre", "[ezsteps]\ns1 true\n");
  a.test("a", "[requirements]\nwaiton pre\n\n[ezsteps]\ns1 true\n");
  ASSERT_EQ(zvtest::run_command(a.zelvar_line("-runtests pre -target a/b -runname r1")).code, 0);
  const std::string out = (a.dir.path / "out").string();
  // Waits (bounded) for a line in the output, then signals and reports.
  const auto signalled = [&](const std::string& args, const std::string& ready, int sig) {
    const std::string script = "( " + a.zelvar_line(args) + " ) > " + shell_quote(out) +
                               " 2>&1 &\npid=$!\nfor i in $(seq 300); do grep -q " +
                               shell_quote(ready) + " " + shell_quote(out) +
                               " && break; sleep 0.05; done\nsleep 0.3\nkill -" +
                               std::to_string(sig) + " $pid\nwait $pid\necho rc=$?\n";
    return zvtest::run_command(script).out;
  };
  for (int sig : {SIGTERM, SIGINT}) {
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(std::to_string(sig) + " round " + std::to_string(round));
      a.sql("1.db",
            "UPDATE tests SET state='RUNNING', status='n/a', event_time=strftime('%s','now') "
            "WHERE testname='pre';");
      // Without the record of its (ended) process the test counts as running
      // until its heartbeat is old, so the run and the run-wait wait on it.
      zvtest::run_command("find " + shell_quote(a.top) + " -name zelvar.process -delete");
      a.sql("main.db", "DELETE FROM tasks_queue;");
      const std::string run = signalled("-runtests a -target a/b -runname r1", "Adding", sig);
      const std::string printed = zvtest::read_file(out);
      EXPECT_TRUE(has(run, "rc=0\n")) << run << printed;
      EXPECT_TRUE(has(printed, "Killed by signal " + std::to_string(sig) + ". Exiting")) << printed;
      EXPECT_EQ(a.sql("main.db", "SELECT count(*) FROM tasks_queue WHERE state='running';"), "0\n")
          << printed;

      const std::string wait =
          signalled("-run-wait -target a/b -runname r1 -testpatt pre", "", sig);
      const std::string waited = zvtest::read_file(out);
      EXPECT_TRUE(has(wait, "rc=0\n")) << wait << waited;
      EXPECT_TRUE(
          has(waited, "ERROR: Received signal " + std::to_string(sig) + " exiting promptly"))
          << waited;
    }
  }
}

// TERM to a launched test (as a batch system's cancel sends it): its kill
// sequence runs, no process of the test is left, the test is KILLED with
// the signal in its comment and its step's end is recorded.
TEST(RunTerm, LaunchedTestGoesThroughItsKillSequence) {
  RunArea a;
  a.test("t1", "[ezsteps]\ns1 sleep 300 & sleep 300\n");
  common::SpawnRequest req;
  req.argv = common::shell_argv(a.zelvar_line("-runtests t1 -target a/b -runname r1") + " > " +
                                shell_quote((a.dir.path / "run.out").string()) + " 2>&1");
  const pid_t run = common::spawn(req).pid;
  // The run ends once its test is killed; whatever happens here, it does
  // not outlive the test.
  std::vector<pid_t> tree;
  struct EndRun {
    pid_t pid;
    const std::vector<pid_t>& tree;
    ~EndRun() {
      for (const pid_t p : tree)
        if (p > 1 && !gone(p)) ::kill(p, SIGKILL);
      for (int i = 0; i < 600 && !gone(pid); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (!gone(pid)) ::kill(pid, SIGKILL);
      common::wait_status(pid);
    }
  } end_run{run, tree};
  // The step's shell records its pid as the test's top process; its parent
  // is the launched test's process.
  pid_t step = 0, execute = 0;
  for (int i = 0; i < 600 && tree.size() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string top =
        a.sql("1.db", "SELECT attemptnum FROM tests WHERE testname='t1' AND state='RUNNING';");
    try {
      step = std::stoi(top);
    } catch (const std::exception&) {
      continue;  // not there yet
    }
    if (step <= 1) continue;
    std::istringstream rest(proc_stat(step).substr(proc_stat(step).rfind(')') + 1));
    std::string state;
    rest >> state >> execute;
    if (execute > 1) tree = process::get_sub_pids(execute);
  }
  ASSERT_GE(tree.size(), 3u) << zvtest::read_file((a.dir.path / "run.out").string());
  ::kill(execute, SIGTERM);
  const auto from = Clock::now();
  bool all_gone = false;
  while (!all_gone && Clock::now() - from < std::chrono::seconds(30)) {
    all_gone = true;
    for (const pid_t p : tree) all_gone = all_gone && gone(p);
    if (!all_gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (const pid_t p : tree)
    if (!gone(p)) ::kill(p, SIGKILL);
  EXPECT_TRUE(all_gone);
  // The end may be held by the run's server until its next write-back: the
  // row is read until it changes, within a bound.
  const std::string want = "KILLED|KILLED|killed by signal 15\n";
  std::string row;
  for (int i = 0; i < 300; ++i) {
    row = a.sql("1.db", "SELECT state, status, comment FROM tests WHERE testname='t1';");
    if (row == want) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(row, want);
  EXPECT_EQ(a.sql("1.db", "SELECT state FROM test_steps WHERE stepname='s1' ORDER BY id;"),
            "start\nend\n");
}

// A write-back of 30,000 changed rows: a keyed /api ping sent while it
// writes is answered before it ends.
TEST(ServerWriteBack, RequestsAreAnsweredWhileItWrites) {
  ServerArea a;
  const zelvar::area area = srvtest::client_area(a);
  srvtest::make_run_with_tests(area, 30000);
  ServerProcess server(a, srvtest::server_args(1));
  const auto row = srvtest::wait_for_state(a, 1, "running", 30);
  ASSERT_TRUE(row) << server.err();
  httplib::Client cli("127.0.0.1", static_cast<int>(row->port));
  cli.set_connection_timeout(2);
  cli.set_read_timeout(60);
  const std::string key = a.key();
  const auto post = [&](const std::string& cmd, const Value& params) {
    return cli.Post(
        "/api", httplib::Params{{"key", key}, {"cmd", cmd}, {"params", db::encode_text(params)}});
  };
  auto changed = post("set-tests-state-status",
                      Value::list({Value(std::int64_t(1)), Value::list({Value("t%")}), Value(false),
                                   Value(false), Value("COMPLETED"), Value("PASS")}));
  ASSERT_TRUE(changed && changed->status == 200) << server.err();
  // The write-back has collected the rows and is writing them.
  const auto syncs_ended = [&] {
    const std::string text = server.err() + server.out();
    int n = 0;
    for (auto at = text.find("SYNC: time= "); at != std::string::npos;
         at = text.find("SYNC: time= ", at + 1))
      ++n;
    return n;
  };
  bool writing = false;
  int ended = 0;
  for (int i = 0; i < 2000 && !writing; ++i) {
    ended = syncs_ended();
    // The run's own bookkeeping row may come with them.
    writing = has(server.err() + server.out(), "found 3000");
    if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(writing) << server.err();
  const auto sent = Clock::now();
  auto pong = post("ping", Value::list());
  const double took = std::chrono::duration<double>(Clock::now() - sent).count();
  const bool ended_before = syncs_ended() > ended;
  ASSERT_TRUE(pong) << server.err();
  EXPECT_EQ(pong->status, 200);
  EXPECT_FALSE(ended_before) << "the write-back was too short to show anything";
  EXPECT_LT(took, 1.0);
  // And the rows reach the file.
  for (int i = 0; i < 1200 && srvtest::completed(a) != 30000; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(srvtest::completed(a), 30000);
  ::kill(server.pid(), SIGTERM);
  EXPECT_EQ(server.wait_exit(60), 0) << server.err();
}
