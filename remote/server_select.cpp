/*
 * Decides how an area's runs are served, and starts, checks and stops their server processes. A
 * start goes through kind_run, which limits the tries per run, or for run 0 through try_running,
 * to run, which claims a registry row, builds the command and spawns it through oprelay.
 * check_if_running reads the row back and probes the server as the transport demands; stop_servers
 * works from the same registry, first by request and then by signal. The identity source, the
 * per-run locks and the list of runs started here are shared by all threads under mutexes. Most
 * functions read area.transport as it stands, so the field has to be filled in first, as
 * get_transport does.
 */
#include "remote/server_select.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "common/args.hpp"
#include "common/config_table.hpp"
#include "common/debug.hpp"
#include "common/helper_program.hpp"
#include "common/process.hpp"
#include "common/spawn.hpp"
#include "common/state.hpp"
#include "db/rundb.hpp"
#include "platform/clock.hpp"
#include "platform/file_watch.hpp"
#include "platform/machine.hpp"
#include "remote/api.hpp"
#include "remote/client.hpp"
#include "remote/http_server.hpp"
#include "remote/nmsg_server.hpp"
#include "remote/nmsg_transport.hpp"
#include "remote/rmt.hpp"
#include "remote/rmt_db.hpp"
#include "remote/rpc_transport.hpp"
#include "remote/server.hpp"
#include "stores/identity.hpp"
#include "stores/monitor.hpp"
#include "stores/servers.hpp"

namespace server {

namespace {

std::mutex identity_mutex;
HostIdentitySource identity_source;

// One lock per run, so that two threads asking for the same run start one
// server.
std::mutex kind_run_locks_mutex;
std::map<int, std::shared_ptr<std::mutex>> kind_run_locks;

std::shared_ptr<std::mutex> run_lock(int run_id) {
  // This lock covers the lookup alone; the caller locks the returned mutex afterwards, so a slow
  // start of one run does not hold up another. Entries are not erased, which keeps one mutex per
  // run id.
  std::lock_guard lock(kind_run_locks_mutex);
  auto& m = kind_run_locks[run_id];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

std::mutex started_mutex;
std::vector<int> started;

std::string command_text(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

}  // namespace

std::string get_transport(zelvar::area& area) {
  if (!area.transport.empty()) return area.transport;
  std::string t =
      args::get_arg("-transport")
          .value_or(configf::lookup(area.configdat.get(), "server", "transport").value_or("rpc"));
  area.transport = t;
  return t;
}

std::optional<int> launch(int run_id, zelvar::area& area) {
  const std::string t = area.transport;
  // A launcher that gives no status counts as 0, which leaves an empty result to mean an unknown
  // transport.
  if (t == "http") return http_transport::launch(run_id, area).value_or(0);
  if (t == "nmsg") return nmsg_transport::launch(run_id, area).value_or(0);
  if (t == "rpc") return rpc_transport::launch(run_id, area).value_or(0);
  debug::print(0, "ERROR: unknown server type ", t.empty() ? "#f" : t);
  return std::nullopt;
}

void set_host_identity_source(HostIdentitySource source) {
  std::lock_guard lock(identity_mutex);
  identity_source = std::move(source);
}

HostIdentity host_identity() {
  {
    std::lock_guard lock(identity_mutex);
    // The source runs while identity_mutex is held, so it must not call host_identity or
    // set_host_identity_source itself: the mutex is not recursive.
    if (identity_source) return identity_source();
  }
  HostIdentity id;
  id.name = stores::host_name();
  // A failed lookup leaves the address empty, and is_this_machine does not compare an empty
  // address.
  try {
    id.address = get_best_guess_address(id.name);
  } catch (const std::exception&) {
  }
  return id;
}

bool is_this_machine(const std::string& host) {
  const HostIdentity id = host_identity();
  if (host == id.name) return true;
  // With the name "node1", "node1.lab" matches, while "node10" fails on the dot and "node1." on
  // the length, since something must follow the dot.
  if (!id.name.empty() && host.size() > id.name.size() + 1 &&
      host.compare(0, id.name.size(), id.name) == 0 && host[id.name.size()] == '.')
    return true;
  return !id.address.empty() && host == id.address;
}

std::string server_log_path(int run_id, const zelvar::area& area) {
  return area.path + "/logs/" + std::to_string(run_id) + ".log";
}

std::vector<std::string> server_command(int run_id, const zelvar::area& area) {
  const auto homehost = configf::lookup(area.configdat.get(), "server", "homehost");
  const auto daemonize = configf::lookup(area.configdat.get(), "server", "daemonize");
  // For run 7 with neither setting present this gives the program, then -server - -run-id 7 -debug
  // 4 testsuite:NAME. The log path is passed only together with -daemonize.
  std::vector<std::string> words{common::helper_program("zelvar"), "-server",
                                 homehost.value_or("-"), "-run-id", std::to_string(run_id)};
  if (daemonize && *daemonize == "yes") {
    words.push_back("-daemonize");
    words.push_back("-log");
    words.push_back(server_log_path(run_id, area));
  }
  words.push_back("-debug");
  words.push_back("4");
  words.push_back("testsuite:" + common::get_testsuite_name(area));
  return words;
}

namespace {

// The start is claimed in the registry first, so that of all the processes
// of a run asking at once one starts the server. Without a registry to
// claim in, the server is started all the same: its own race still leaves
// one serving.
enum class claim_result { claimed, taken, no_registry };

// The id is written only when the result is claimed, so a caller must check for that before it
// passes the id to drop_claim.
claim_result claim_start(int run_id, const zelvar::area& area, std::int64_t& id) {
  try {
    const db::dbdat mdb = tasks::open_db(area);
    const auto handle = mdb ? db::delay_if_busy(mdb, area) : nullptr;
    if (!handle) return claim_result::no_registry;
    const auto claim = tasks::server_claim_start(*handle, run_id, area);
    if (!claim) return claim_result::taken;
    id = *claim;
    return claim_result::claimed;
  } catch (const std::exception& e) {
    debug::print(0, "WARNING: cannot claim the server start of run ", run_id,
                 " in the registry: ", e.what());
    return claim_result::no_registry;
  }
}

void drop_claim(std::int64_t id, const zelvar::area& area) {
  try {
    const db::dbdat mdb = tasks::open_db(area);
    if (const auto handle = mdb ? db::delay_if_busy(mdb, area) : nullptr)
      tasks::server_delete_record(*handle, id, " server:run (not started)");
  } catch (const std::exception&) {
    // The claim ages out by itself.
  }
}

}  // namespace

bool can_start_servers() {
  const auto relay = common::find_helper_program("oprelay");
  // A bare name without a slash is accepted as found, because access() would look for it in the
  // current directory. Only a path is tested for execute permission.
  return relay && (relay->find('/') == std::string::npos || ::access(relay->c_str(), X_OK) == 0);
}

void run(int run_id, const zelvar::area& area) {
  // Without oprelay no server can be started: the claim on the registry
  // (two commits on monitor.db) would only be dropped again.
  const auto relay = common::find_helper_program("oprelay");
  if (!relay || !can_start_servers()) {
    debug::print_info(2, "No oprelay found: no server is started for run ", run_id);
    return;
  }
  std::int64_t claim = 0;
  const claim_result claimed = claim_start(run_id, area, claim);
  if (claimed == claim_result::taken) {
    debug::print_info(2, "A server for run ", run_id, " is running or starting already");
    return;
  }
  const std::vector<std::string> words = server_command(run_id, area);
  const std::string logf = server_log_path(run_id, area);
  debug::print(0, "INFO: Starting server (", command_text(words), ") as none running ...");
  const std::string logs = area.path + "/logs";
  if (::mkdir(logs.c_str(), 0777) != 0 && errno != EEXIST) {
    // The claim goes before the throw; left behind, it would make the next attempt believe that a
    // start is under way.
    if (claimed == claim_result::claimed) drop_claim(claim, area);
    throw std::runtime_error("cannot create " + logs + ": " + std::strerror(errno));
  }

  common::SpawnRequest req;
  req.argv = {*relay};
  req.argv.insert(req.argv.end(), words.begin(), words.end());
  req.cwd = area.path;
  const auto homehost = configf::lookup(area.configdat.get(), "server", "homehost");
  std::optional<std::string> targethost;
  if (homehost && !is_this_machine(*homehost)) {
    debug::print_info(0, "Starting server on ", *homehost, ", logfile is ", logf);
    targethost = *homehost;
  }
  // The child's environment only: this process's stays as it is.
  req.env = {{"TARGETHOST", targethost}, {"TARGETHOST_LOGF", logf}};
  // A server that cannot be started is reported and the caller goes on: its
  // call runs in this process meanwhile.
  try {
    const common::Spawned child = common::spawn(req);
    // The child waited for is oprelay. Status 0 leaves the claim in the registry for the new
    // server to take over.
    const int status = common::wait_status(child.pid);
    if (status != 0) {
      // oprelay says why; the claim is given up at once, so that the next
      // call may try again.
      if (claimed == claim_result::claimed) drop_claim(claim, area);
      return;
    }
    rmt::forget_no_server(run_id, area);
    std::lock_guard lock(started_mutex);
    if (std::find(started.begin(), started.end(), run_id) == started.end())
      started.push_back(run_id);
  } catch (const std::system_error& e) {
    debug::print(0, "ERROR: could not start a server for run ", run_id, ": ", e.what());
    if (claimed == claim_result::claimed) drop_claim(claim, area);
  }
}

void kind_run(int run_id, const zelvar::area& area) {
  const auto lock = run_lock(run_id);
  // Held across the check and the start: a second thread asking for the same run waits here, then
  // finds the time recorded by the first and returns.
  std::lock_guard one_step(*lock);
  const auto last = common::server_kind_run.with([&](auto& t) -> std::optional<std::int64_t> {
    auto it = t.find(run_id);
    if (it == t.end()) return std::nullopt;
    return it->second;
  });
  // The bound is inclusive: 30 s after the last try nothing is started, at 31 s the next try is
  // made.
  if (last && zv::clock::now_seconds() - *last <= 30) return;
  run(run_id, area);
  // Recorded whenever run returns, also when a server was running already or the start failed, so
  // those cases too hold off the next try. If run throws, no time is recorded.
  common::server_kind_run.with([&](auto& t) { t[run_id] = zv::clock::now_seconds(); });
}

void try_running(int run_id, const zelvar::area& area) {
  // The other runs ask run 0's server for their start, so its own cannot be relayed. It also
  // bypasses the 30 s limit of kind_run.
  if (run_id == 0) {
    run(0, area);
    return;
  }
  rmt::start_server(run_id, area);
}

bool check_if_running(int run_id, const zelvar::area& area) {
  const db::dbdat mdb = tasks::open_db(area);
  const auto handle = mdb ? db::delay_if_busy(mdb, area) : nullptr;
  if (!handle) return false;
  const auto rec = tasks::get_server(*handle, run_id);
  if (!rec) return false;
  // Stays true for a transport without a probe below: there the registry row alone counts as
  // proof.
  bool alive = true;
  if (area.transport == "nmsg") {
    nmsg_transport::ping_options opts;
    opts.timeout = 2;
    opts.key = api::server_key(area).value_or("");
    // The range is checked before the cast to int, so that an oversized registry value cannot be
    // cut down to a valid port.
    alive = rec->port > 0 && rec->port <= 65535 && server::usable_host(rec->interface) &&
            nmsg_transport::ping(rec->interface, static_cast<int>(rec->port), opts);
  } else if (area.transport == "http") {
    // The probe checks the interface and port before it runs anything.
    alive = rec->port > 0 && rec->port <= 65535 &&
            ping_server(run_id, rec->interface, static_cast<int>(rec->port));
  }
  if (alive) return true;
  debug::print_info(0, "server at ", rec->to_value(), " not responding, removing record");
  const auto again = db::delay_if_busy(mdb, area);
  if (again)
    tasks::server_force_clean_running_records_for_run_id(*again, run_id,
                                                         " server:check-if-running");
  return false;
}

std::vector<int> started_here() {
  std::lock_guard lock(started_mutex);
  return started;
}

int stop_servers(const std::vector<int>& run_ids, const zelvar::area& area, double wait) {
  if (area.transport != "http") return 0;
  const db::dbdat mdb = tasks::open_db(area);
  const double until = zv::clock::now() + wait;
  // Made before the first look rather than just before the wait, since a row written in between
  // would not wake a watch made later.
  zv::FileWatch registry(tasks::get_task_db_path(area) + "/monitor.db");
  struct stopping {
    pid_t pid;
    int run_id;
  };
  std::vector<stopping> asked;
  // A server that is still shutting down can turn up again in the next round; this keeps it from
  // being asked, and counted, twice.
  auto known = [&asked](pid_t pid) {
    return std::any_of(asked.begin(), asked.end(),
                       [pid](const stopping& s) { return s.pid == pid; });
  };
  // Rounds until every server found has been asked and no start claimed
  // for the runs is still to be taken over by its server.
  for (;;) {
    bool claims_pending = false;
    for (const int run_id : run_ids) {
      const auto handle = mdb ? db::delay_if_busy(mdb, area) : nullptr;
      if (!handle) continue;
      std::vector<zv::sqlite::Row> rows;
      try {
        // The columns are read by position below. The fifth, r[4], is the row's age in seconds,
        // reckoned by SQLite at the time of the query.
        rows = handle->query(
            "SELECT pid,interface,port,state,CAST(strftime('%s','now') AS INTEGER) - start_time,"
            "machine FROM servers WHERE run_id=? AND hostname=? AND "
            "state IN ('launching','available','dbprep','running') ORDER BY id;",
            {std::int64_t(run_id), stores::host_name()});
      } catch (const std::exception& e) {
        debug::print(0, "WARNING: cannot read the server registry: ", e.what());
        continue;
      }
      for (const auto& r : rows) {
        const auto* pid = std::get_if<std::int64_t>(&r[0]);
        const auto* port = std::get_if<std::int64_t>(&r[2]);
        const std::string iface = zv::sqlite::to_text(r[1]);
        const std::string state = zv::sqlite::to_text(r[3]);
        const auto* age = std::get_if<std::int64_t>(&r[4]);
        // A launching row is a claim without a server to ask. While younger than claim_seconds it
        // keeps the rounds going; an older one is passed over.
        if (state == "launching") {
          // Its server has not registered yet: looked for again.
          if (age && *age < tasks::claim_seconds) claims_pending = true;
          continue;
        }
        // A pid means a process here only on this machine (boot and PID
        // namespace), not on another of the same host name.
        if (!pid || known(static_cast<pid_t>(*pid)) ||
            !zv::is_this_machine(stores::host_name(), zv::sqlite::to_text(r[5])) ||
            !client::is_server_of_run(static_cast<pid_t>(*pid), run_id))
          continue;
        debug::print_info(1, "Stopping the server of run ", run_id, " (pid ", *pid, ")");
        // Stays false when the address is unusable, the call throws or the reply does not begin
        // with true; each of these leads to TERM.
        bool taken = false;
        if (port && *port > 0 && *port <= 65535 && usable_host(iface)) {
          const auto conn = http_transport::client_connect(iface, static_cast<int>(*port), area);
          try {
            const zv::Value reply = http_transport::client_api_send_receive(
                run_id, conn, "kill-server", {zv::Value(run_id)});
            taken = reply.is_vector() && reply.size() >= 1 && reply[0].is_true();
          } catch (const std::exception&) {
          }
        }
        // Not listening yet, or not answering: TERM runs the same shutdown.
        if (!taken) {
          debug::print_info(1, "Sending TERM to the server of run ", run_id, " (pid ", *pid, ")");
          ::kill(static_cast<pid_t>(*pid), SIGTERM);
        }
        asked.push_back({static_cast<pid_t>(*pid), run_id});
      }
    }
    // Tested after the look, so a server found in the first round is asked even when wait is 0.
    if (!claims_pending || zv::clock::now() >= until) break;
    // A claimed start's server registers in the registry: that wakes the
    // look; a claim that runs out writes nothing, hence the bound.
    registry.wait(std::min(registry.watching() ? 0.5 : 0.1,
                           std::max(0.0, until - zv::clock::now())));
  }
  int ended = 0;
  // The servers share the one deadline: with wait 30, if the rounds and the first server use up 25
  // s, 5 s are left for the rest.
  for (const auto& s : asked) {
    if (!process::wait_gone(s.pid, std::max(0.0, until - zv::clock::now())))
      debug::print(0, "WARNING: the server with pid ", static_cast<long long>(s.pid),
                   " has not ended within ", wait, " s; it ends by its idle time-out");
    else
      ++ended;
  }
  return ended;
}

}  // namespace server
