/*
 * Stops processes by two routes: direct signals for a launcher on this host, and the oprelay
 * program for servers and for launchers elsewhere. Stopping a server starts from its registry row,
 * which is marked, then the process is relayed a kill, then the row is retired. Stopping a run's
 * launchers reads host and pid from the end of each task's params. A failed signal is logged and
 * not returned, so the loop goes on to the next launcher.
 */
#include "stores/stopping.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include "common/debug.hpp"
#include "common/helper_program.hpp"
#include "common/process.hpp"
#include "db/files.hpp"
#include "db/rundb.hpp"
#include "db/state.hpp"
#include "platform/clock.hpp"
#include "platform/regex.hpp"
#include "stores/identity.hpp"
#include "stores/monitor.hpp"
#include "stores/servers.hpp"

namespace tasks {

namespace {

std::mutex find_mutex;
FindTaskQueueRecords find_fn;

// The oprelay call. The variables go into the child's environment only, so
// that no other thread's children see them and the process's own
// environment stays as it was. Its outcome is not examined.
void run_oprelay(const std::string& host, long long pid) {
  // A relay that can't be started is only logged, so the caller still goes on to its next step,
  // such as retiring the server's record or trying the next launcher.
  common::SpawnRequest req;
  req.argv = {common::helper_program("oprelay"), "kill", std::to_string(pid)};
  req.env = {{"TARGETHOST", host}, {"TARGETHOST_LOGF", std::string("server-kills.log")}};
  req.out = common::Stream::pipe;
  req.err = common::Stream::pipe;
  try {
    common::run_capture(req);
  } catch (const std::system_error& e) {
    debug::print(1, "oprelay could not be started: ", e.what());
  }
}

std::vector<queue_record> find_in_process(const std::string& target, const std::string& run_name,
                                          const std::string& test_patt,
                                          const std::string& state_patt,
                                          const std::string& action_patt,
                                          const zelvar::area& area) {
  std::shared_ptr<db::dbstruct> h = db::dbstruct_db_of(area);
  return find_task_queue_records(*h, area, target, run_name, test_patt, state_patt, action_patt);
}

// Why this host's process may not be signalled, empty when it may.
std::string refusal(long long pid) {
  // To kill(2), 0 means the caller's whole process group and a negative number means a group or
  // every process it may signal; 1 is init. None of them names one ordinary process.
  if (pid <= 1) return "refusing to signal process " + std::to_string(pid);
  if (pid == ::getpid()) return "refusing to signal this process";
  if (pid == ::getpgrp()) return "refusing to signal this process's group";
  struct stat st {};
  // A process that ended since the alive check has no /proc directory and is refused as well.
  if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0)
    return "cannot find the owner of the process";
  if (st.st_uid != ::geteuid()) return "the process belongs to another user";
  return "";
}

void signal_local(long long pid, const std::string& host) {
  const pid_t p = static_cast<pid_t>(pid);
  if (!process::alive(p)) return;
  std::string why = refusal(pid);
  if (why.empty() && ::kill(p, SIGINT) != 0) why = std::strerror(errno);
  // ESRCH from the KILL means that the process ended just after the wait, which is the wanted
  // result and no failure.
  if (why.empty()) {
    // KILL only when it has not ended 5 s after the INT.
    if (!process::wait_gone(p, 5) && ::kill(p, SIGKILL) != 0 && errno != ESRCH) why = std::strerror(errno);
  }
  if (!why.empty()) {
    debug::print(1, "Kill of process ", pid, " on host ", host, " failed.");
    debug::print(1, " message: ", why);
  }
}

}  // namespace

void kill_server(const std::string& hostname, long long pid) {
  debug::print_info(1, "Attempting to kill server process ", pid, " on host ", hostname);
  run_oprelay(hostname, pid);
}

void kill_server_run_id(int run_id, const zelvar::area& area, const std::string& tag) {
  db::dbdat tdb = open_db(area);
  auto mdb = db::delay_if_busy(tdb, area);
  if (!mdb) return;
  auto server = get_server(*mdb, run_id);
  if (!server) {
    debug::print_info(1, "No server found for run-id ", run_id, ", nothing to kill");
    return;
  }
  kill_server_of_row(*server, run_id, area, tag);
}

void kill_server_of_row(const hostinfo& server, int run_id, const zelvar::area& area,
                        const std::string& tag) {
  db::dbdat tdb = open_db(area);
  auto mdb = db::delay_if_busy(tdb, area);
  if (!mdb) return;
  // The row says "killed" before the process is stopped and is retired only after the relay call
  // returns. kill_server hands back no result, so these steps don't depend on how the relay fared.
  server_set_state(*mdb, server.id, "killed");
  debug::print_info(1, "Killing server ", server.id, " for run-id ", run_id, " on host ",
                    server.hostname, " with pid ", server.pid);
  kill_server(server.hostname, server.pid);
  server_delete_record(*db::delay_if_busy(tdb, area), server.id, tag);
}

void set_find_task_queue_records(FindTaskQueueRecords find) {
  std::lock_guard g(find_mutex);
  find_fn = std::move(find);
}

void kill_runner(const std::string& target, const std::string& run_name, const zelvar::area& area) {
  // The finder is copied out so that the mutex isn't held during the query. An empty one selects
  // the in-process default.
  FindTaskQueueRecords find;
  {
    std::lock_guard g(find_mutex);
    find = find_fn;
  }
  if (!find) find = find_in_process;
  const auto records = find(target, run_name, "%", "running", "run-tests", area);
  if (records.empty()) {
    debug::print(1, "No run launching processes found for ", target, " / ", run_name);
    return;
  }
  debug::print(1, "Found ", records.size(), " run(s) to kill.");
  // The host: a name of letters, digits, ".", "_" and "-", never one that
  // an ssh could take for an option.
  static const auto launcher =
      zv::regex::Pattern::get(R"(\s+([A-Za-z0-9._][A-Za-z0-9._-]*)\s+(\d+)$)");
  const std::string here = stores::host_name();
  for (const auto& rec : records) {
    // Params ending in " node1 0123" give the host node1 and the digits 0123. White space must
    // also come before the host, so params of just "node1 0123" don't match.
    auto m = launcher.search(rec.params);
    const std::string digits = m ? m->str(2) : "";
    // For "0123" this is 1, so three digits count and the pid is 123. For "000" it is npos, the
    // count is 0 and the pid becomes 0, which refusal turns down on this host. The limit of nine
    // digits keeps the number within 32 bits, so neither stoll nor the cast to pid_t can overflow.
    const auto nonzero = digits.find_first_not_of('0');
    // Leading zeros name the same process; more digits than a pid can have
    // name none.
    if (!m || digits.size() - std::min(nonzero, digits.size()) > 9) {
      debug::print(1, "ERROR: no record or improper record for ", target, "/", run_name,
                   " in tasks_queue in main.db");
      continue;
    }
    const long long pid = nonzero == std::string::npos ? 0 : std::stoll(digits.substr(nonzero));
    const std::string host = m->str(1);
    debug::print(1, "Sending SIGINT to process ", pid, " on host ", host);
    if (host == here)
      signal_local(pid, host);
    else
      run_oprelay(host, pid);
  }
}

}  // namespace tasks
