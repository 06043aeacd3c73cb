/*
 * Runs a per-run server that answers logins over RPC, and connects clients to it through the
 * monitor database. On the server side, launch claims a start slot, then run opens a port, serves
 * it from a second thread, records the address and holds the main thread in keep_alive until no
 * login has come for a while. On the client side, client_setup reads that address, proves it with
 * a login and stores the connection, asking for a server start between tries. The exit action
 * keeps its own copy of the row's identity, so that the row can be marked stopped however the
 * process exits normally.
 */
#include "remote/rpc_transport.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>

#include "common/args.hpp"
#include "common/config_table.hpp"
#include "common/debug.hpp"
#include "common/spawn.hpp"
#include "common/state.hpp"
#include "db/files.hpp"
#include "db/rundb.hpp"
#include "db/state.hpp"
#include "platform/clock.hpp"
#include "platform/fatal.hpp"
#include "platform/sqlite.hpp"
#include "platform/thread_name.hpp"
#include "remote/api.hpp"
#include "remote/daemon.hpp"
#include "remote/rmt.hpp"
#include "remote/server.hpp"
#include "remote/server_end.hpp"
#include "stores/identity.hpp"
#include "stores/monitor.hpp"
#include "stores/servers.hpp"

namespace rpc_transport {

using zv::Value;

namespace {

std::mutex seams_mutex;
Seams current_seams;

// A registry call through open_run_close, with the monitor database as the
// opener.
template <class F>
Value registry(const zelvar::area& area, const std::string& name, F&& body) {
  // The lambdas hold body and area by reference, which is enough because proc and source live only
  // for this call.
  db::DbProc proc{name, [&body](db::Connection& c, const zv::ValueList&) { return body(c); }};
  db::DbSource source(std::function<db::dbdat()>([&area] { return tasks::open_db(area); }));
  return db::open_run_close(proc, source, {});
}

// A lost slot travels through the registry call as false, so the integer test is what tells a
// server id from a refusal.
std::optional<std::int64_t> claim_slot(int run_id, const zelvar::area& area) {
  const Value id = registry(area, "tasks:server-lock-slot", [&](db::Connection& c) {
    auto got = tasks::server_lock_slot(c, run_id, area);
    return got ? Value(*got) : Value(false);
  });
  if (id.is_integer()) return id.as_integer();
  return std::nullopt;
}

void delete_record(std::int64_t server_id, const std::string& tag, const zelvar::area& area) {
  registry(area, "tasks:server-delete-record", [&](db::Connection& c) {
    tasks::server_delete_record(c, server_id, tag);
    return Value(true);
  });
}

std::string key_of(const zelvar::area& area) { return api::server_key(area).value_or(""); }

// The exit action's own copy of what it needs, made when it is armed.
struct ExitAction {
  // Readers do not take this mutex; they rely on armed being set after the fields are filled.
  std::mutex m;  // taken only while arming
  std::string monitor_path;
  std::int64_t server_id = 0;
  std::atomic<bool> armed{false};
  std::atomic<bool> ran{false};
};

// The object is built on first use, which register_exit_action makes happen before it calls
// std::atexit. Exit handlers and static destructors run in reverse order, so the action still
// finds its strings alive.
ExitAction& exit_action() {
  static ExitAction a;
  return a;
}

void exit_action_at_exit() { run_exit_action(); }

}  // namespace

// Hands out a copy, so callers invoke the functions without holding the mutex, and a seam may
// itself call set_seams without a deadlock.
Seams seams() {
  std::lock_guard g(seams_mutex);
  return current_seams;
}

void set_seams(Seams s) {
  std::lock_guard g(seams_mutex);
  current_seams = std::move(s);
}

// ------------------------------------------------------------ server side

void publish_procedures(const zelvar::area& area) {
  // The published procedure outlives this call, so it shares ownership of a copy instead of
  // referring to the caller's area.
  auto served = std::make_shared<const zelvar::area>(area);
  zv::rpc::publish("server:login", [served](const zv::ValueList& args) {
    if (args.size() != 1 || !args[0].is_text())
      throw std::runtime_error("server:login takes the caller's area path");
    return Value(server::login(args[0].as_text(), *served));
  });
  zv::rpc::publish("testing", [](const zv::ValueList&) { return Value("Just testing"); });
}

std::optional<std::string> bind_address(const zelvar::area& area, const std::string& advertised) {
  const auto hostname = configf::lookup(area.configdat.get(), "server", "hostname");
  if (!hostname) return std::nullopt;
  if (*hostname == "-") return advertised;
  return *hostname;
}

// The port rises by one after each failure. Starting at 5000 the last candidate is 5099; starting
// at 65530 only six ports are tried, because the range ends at 65535.
std::optional<zv::rpc::Listener> find_free_port_and_open(
    int port, const std::optional<std::string>& address) {
  for (int attempt = 0; attempt < max_port_attempts && port <= 65535; ++attempt, ++port) {
    try {
      // Set before the bind, so on success the default port is already the bound one; run reads it
      // back from there to build the address it registers.
      zv::rpc::set_default_server_port(port);
      return zv::rpc::Listener::open(zv::rpc::default_server_port(), address, listen_backlog);
    } catch (const std::exception&) {
      std::cout << "Failed to bind to port " << zv::rpc::default_server_port()
                << ", trying next port" << std::endl;
    }
  }
  return std::nullopt;
}

void register_exit_action(std::int64_t server_id, const zelvar::area& area) {
  auto& a = exit_action();
  {
    std::lock_guard g(a.m);
    a.monitor_path = tasks::get_task_db_path(area) + "/monitor.db";
    a.server_id = server_id;
  }
  // Armed comes after the path and id are stored, so whoever sees it true finds both filled in.
  // The exchange also keeps a second registration from adding another exit handler.
  if (!a.armed.exchange(true)) std::atexit(exit_action_at_exit);
}

void run_exit_action() {
  auto& a = exit_action();
  // The order of the two tests matters: a call before arming stops at the first and does not use
  // up the single run.
  if (!a.armed || a.ran.exchange(true)) return;
  // Our own connection with a bounded busy wait: an exit never hangs on the
  // registry, and no lock of another thread is waited for.
  try {
    auto c = zv::sqlite::Connection::open(a.monitor_path, false);
    c->busy_timeout(10000);
    // The exception must not leave this function, since one that escapes a std::atexit handler
    // terminates the process.
    tasks::server_set_state(*c, a.server_id, "stopped");
  } catch (const std::exception& e) {
    std::string line = "ERROR: could not mark server " + std::to_string(a.server_id) +
                       " stopped: " + e.what() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

// Wakes every keep_alive_period seconds and compares the clock with common::last_db_access, which
// server::login sets. With a last login at 1000 and a limit of 60, a check at 1059 continues and
// one at 1060 shuts down.
void keep_alive(std::int64_t server_id, const zelvar::area& area) {
  server::keeper_started();
  for (;;) {
    // INT or TERM ends the pause and goes straight to the shutdown.
    const bool stop = server::pause_unless_stopped(keep_alive_period);
    const std::int64_t now = zv::clock::now_seconds();
    const std::int64_t last = common::last_db_access;
    if (!stop && last + idle_limit_seconds > now) {
      debug::print_info(0, "Server continuing, tests running: ", -1,
                        ", seconds since last db access: ", now - last);
      continue;
    }
    debug::print_info(0, "Starting to shutdown the server side");
    // The row is retired before the pause, while the server thread has not yet been stopped and
    // can still answer clients that already hold the address.
    delete_record(server_id, " rpc-transport:try-start-server stop", area);
    zv::clock::sleep(shutdown_pause_seconds);
    debug::print_info(0, "Max cached queries was ", common::max_cache_size.load());
    debug::print_info(0, "Server shutdown complete. Exiting");
    return;
  }
}

// The order carries the start-up: procedures are published before the port opens, the port is
// bound before it is registered, and the state becomes "running" only after the address is in the
// row.
void run(const std::string& host, int run_id, std::int64_t server_id, const zelvar::area& area) {
  debug::print(2, "Attempting to start the rpc server ...");
  publish_procedures(area);
  // With "-" the address is worked out from this machine's own name; any other value is advertised
  // as given.
  const std::string host_name = host == "-" ? stores::host_name() : host;
  const std::string iface = host == "-" ? server::get_best_guess_address(host_name) : host;

  auto listener =
      find_free_port_and_open(zv::rpc::default_server_port(), bind_address(area, iface));
  if (!listener) {
    debug::print(0, "ERROR: could not find a port to start the rpc server on. Giving up");
    // The slot was claimed by launch, so it is given back before the failure is raised.
    delete_record(server_id, " rpc-transport:find-free-port-and-open", area);
    throw zv::Fatal("could not find a port to start the rpc server on", 1);
  }
  zv::rpc::ServerOptions options;
  options.key = key_of(area);
  options.read_timeout_ms = read_timeout_ms;
  zv::rpc::Server rpc_server(std::move(*listener), std::move(options));
  const int port = zv::rpc::default_server_port();
  const std::string contact = iface + ":" + std::to_string(port);

  const db::dbdat mdb = tasks::open_db(area);
  // No exception may leave the thread function, or the process would terminate. A Fatal is
  // therefore turned into a process end with its own status, and anything else is only logged.
  std::thread server_thread([&rpc_server] {
    zv::name_thread("rpc:server");
    try {
      rpc_server.run();
    } catch (const zv::Fatal& f) {
      server::end_process(f.status());
    } catch (...) {
      debug::print(0, "ERROR: the rpc server stopped");
    }
  });
  // The server thread ends with the process; a test that runs this in its
  // own process gets it stopped here.
  struct Join {
    zv::rpc::Server& s;
    std::thread& t;
    // Runs on exceptions from the steps below as well: destroying a thread that is still joinable
    // would terminate the process. Declared after the server and the thread, this object is
    // destroyed before both.
    ~Join() {
      s.stop();
      t.join();
    }
  } join{rpc_server, server_thread};

  registry(area, "tasks:server-set-interface-port", [&](db::Connection& c) {
    tasks::server_set_interface_port(c, server_id, iface, port);
    return Value(true);
  });
  debug::print(0, "Server started on ", contact);
  // Armed before the state turns "running", so a row that says so has an exit action behind it.
  register_exit_action(server_id, area);
  if (!mdb) throw std::runtime_error("cannot open the monitor database");
  tasks::server_set_state(*mdb.db, server_id, "running");
  rmt::set_served_here(run_id, area);
  db::inmemdb.set(db::setup(run_id, area));
  // Blocks until the idle shutdown or a stop request; returning then stops and joins the server
  // thread.
  keep_alive(server_id, area);
}

std::optional<int> launch(int run_id, zelvar::area& area) {
  common::run_id.set(run_id);
  if (args::has_arg("-daemonize")) {
    daemon_::ize();
    if (const auto log_path = common::alt_log_file.get()) {
      // The duplicates on 1 and 2 do not inherit close-on-exec, so programs started later still
      // write to the log. If the file cannot be opened, both stay as they were.
      common::UniqueFd log(
          ::open(log_path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
      if (log) {
        ::dup2(log.get(), 1);
        ::dup2(log.get(), 2);
      }
    }
  }
  // Tested before a slot is claimed, so an unusable key leaves no row behind.
  if (!api::server_key(area)) throw zv::Fatal("ERROR: the area key cannot be used", 1);
  const auto check = seams().check_if_running;
  if (check && check(run_id, area)) {
    debug::print(0, "INFO: Server for run-id ", run_id, " already running");
    return 0;
  }
  // The first claim is made at once and counts as one of max_claims. Five claims have four pauses
  // of 2 seconds between them, so a loser gives up after about 8 seconds.
  std::optional<std::int64_t> server_id = claim_slot(run_id, area);
  for (int claims = 1; !server_id && claims < max_claims; ++claims) {
    zv::clock::sleep(claim_pause_seconds);
    server_id = claim_slot(run_id, area);
  }
  if (!server_id) {
    debug::print_info(2, "INFO: server pid=", ::getpid(), ", hostname=", stores::host_name(),
                      " not starting due to other candidates ahead in start queue");
    // Clears what the failed claims may have left in the registry for this process, since it goes
    // on without serving.
    registry(area, "tasks:server-delete-records-for-this-pid", [](db::Connection& c) {
      tasks::server_delete_records_for_this_pid(c, " rpc-transport:launch");
      return Value(true);
    });
    return std::nullopt;
  }
  run(args::get_arg("-server", "-"), run_id, *server_id, area);
  // Marks the row stopped now; a later call from the exit handler finds the action already run and
  // does nothing.
  run_exit_action();
  server::end_process(0);
  server::await_end();
}

// ------------------------------------------------------------ client side

void ping(int run_id, const std::string& host, int port, const zelvar::area& area) {
  (void)run_id;
  // The verdict for every failure other than a refused key, such as a closed port or a broken
  // call.
  std::string verdict = "SERVER_NOT_FOUND";
  try {
    const Value answer =
        zv::rpc::call(host, port, "server:login", {Value(area.path)}, key_of(area));
    verdict = answer.is_true() ? "LOGIN_OK" : "LOGIN_FAILED";
  } catch (const zv::rpc::error& e) {
    // Our key refused: the server belongs to another area.
    if (e.kind() == zv::rpc::error::Kind::refused) verdict = "LOGIN_FAILED";
  } catch (const std::exception&) {
  }
  std::cout << verdict << std::endl;
  // Thrown on success too: the status inside it, 0 or 1, is the result of the ping.
  throw zv::Fatal(verdict, verdict == "LOGIN_OK" ? 0 : 1);
}

// Each round reads the registry, tries a login and, failing that, asks for a start and pauses.
// With the default 10 tries the fatal error comes after 10 pauses of 2 seconds, about 20 seconds
// plus the time of the calls.
http_transport::conn_ptr client_setup(int run_id, const zelvar::area& area, int remtries) {
  if (http_transport::get_conn(nullptr, run_id)) {
    debug::print(0, "ERROR: Attempt to connect to server but already connected");
    return nullptr;
  }
  const std::string path = area.path;
  for (int n = remtries;; --n) {
    if (n <= 0) {
      debug::fatal("ERROR: failed to start or connect to server for run-id ", run_id);
    }
    // Read again in every round, because the server asked for in the previous one may have
    // registered since.
    const Value contact = registry(area, "tasks:get-server", [&](db::Connection& c) {
      auto h = tasks::get_server(c, run_id);
      return h ? h->to_value() : Value(false);
    });
    debug::print_info(0, "client:setup server-dat=", contact, ", remaining-tries=", n);
    if (contact.is_true()) {
      const tasks::hostinfo h = tasks::hostinfo::from_value(contact);
      const std::string iface = tasks::hostinfo_get_interface(h);
      const int port = static_cast<int>(tasks::hostinfo_get_port(h));
      bool ok = false;
      try {
        // A row alone proves little, as its server may be gone or serve another area; only a
        // successful login makes the connection count.
        ok = zv::rpc::call(iface, port, "server:login", {Value(path)}, key_of(area)).is_true();
      } catch (const std::exception&) {
        // Nothing listening, a broken call or a refused key: a refused login.
      }
      if (ok) {
        auto conn = http_transport::make_server_dat();
        conn->kind = http_transport::transport_kind::rpc;
        conn->iface = iface;
        conn->port = port;
        common::set_remote(nullptr, run_id, conn);
        return conn;
      }
    }
    if (auto t = seams().try_running) t(run_id, area);
    zv::clock::sleep(retry_pause_seconds);
  }
}

// The procedure can run twice, the second time from the start, so anything it did before failing
// is repeated. An unknown name fails both lookups, and the second error reaches the caller.
Value autoremote(const std::string& name, const zv::ValueList& args) {
  // Looked up for each attempt, so the second call uses whatever is published under the name by
  // then.
  auto find = [&name] {
    auto p = zv::rpc::published(name);
    if (!p) throw std::runtime_error("no procedure " + name + " is published");
    return *p;
  };
  try {
    return find()(args);
  } catch (const std::exception&) {
    debug::print(1, "Remote failed for ", name, " ", Value::list(args));
  }
  return find()(args);
}

}  // namespace rpc_transport
