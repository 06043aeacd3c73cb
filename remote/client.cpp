#include "remote/client.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <vector>

#include "common/debug.hpp"
#include "common/process.hpp"
#include "common/state.hpp"
#include "db/rundb.hpp"
#include "platform/clock.hpp"
#include "platform/fatal.hpp"
#include "remote/nmsg_transport.hpp"
#include "remote/rmt.hpp"
#include "remote/rmt_db.hpp"
#include "remote/rpc_transport.hpp"
#include "remote/server.hpp"
#include "remote/server_select.hpp"
#include "stores/identity.hpp"
#include "stores/monitor.hpp"
#include "stores/random.hpp"
#include "stores/stopping.hpp"

namespace client {

namespace {

int draw(int lo, int hi) { return lo + static_cast<int>(stores::random_below(hi - lo + 1)); }

bool login_ok(const zv::Value& answer) {
  return answer.is_proper_list() && !answer.items().empty() && answer[0].is_true();
}

// Over nanomsg the login gives the whole reply; its second position holds
// the answer.
bool login_ok(const zv::Value& answer, bool nmsg) {
  if (!nmsg) return login_ok(answer);
  return answer.is_vector() && answer.size() >= 2 && answer[0].is_true() && login_ok(answer[1]);
}

}  // namespace

namespace {

// A server of the run whose process lives on this host but does not answer
// the login: it is waited for (bounded, with a line) before it is taken for
// dead, since it holds writes that the run's file lacks.
http_transport::conn_ptr wait_for_stalled_server(int run_id, const tasks::hostinfo& rec,
                                                 const std::string& host, bool nmsg,
                                                 const zelvar::area& area) {
  debug::print(0, "WARNING: the server of run ", run_id, " (pid ", rec.pid,
               ") is alive but does not answer; waiting up to ",
               static_cast<int>(rmt::live_server_wait), " s for it");
  const double until = zv::clock::now() + rmt::live_server_wait;
  while (zv::clock::now() < until && is_server_of_run(static_cast<pid_t>(rec.pid), run_id)) {
    zv::clock::sleep(0.5);
    auto conn = nmsg ? nmsg_transport::client_connect(host, static_cast<int>(rec.port), area)
                     : http_transport::client_connect(host, static_cast<int>(rec.port), area);
    try {
      if (login_ok(rmt::login_no_auto_client_setup(conn, run_id, area), nmsg)) return conn;
    } catch (const std::exception&) {
    }
    if (nmsg) nmsg_transport::close_socket(conn);
  }
  return nullptr;
}

// After its stop was asked for, a server of this host is given the time of
// its shutdown (which writes its copy back) before another takes the run.
// One stopped by a signal (SIGSTOP, a terminal's suspend) takes its stop
// only once it goes on: it is let go on, so that it ends now, its copy
// written back, rather than later beside the run's next server.
void wait_for_end(pid_t pid, int run_id) {
  if (!is_server_of_run(pid, run_id)) return;
  if (process::stopped(pid)) {
    debug::print(0, "WARNING: the server of run ", run_id, " (pid ", pid,
                 ") is stopped; letting it go on to take its stop");
    ::kill(pid, SIGCONT);
  }
  // The wait ends with the process.
  if (!process::wait_gone(pid, rmt::live_server_wait) && is_server_of_run(pid, run_id))
    debug::print(0, "WARNING: the server of run ", run_id, " (pid ", pid,
                 ") has not ended after its stop; going on without it");
}

}  // namespace

bool is_server_of_run(pid_t pid, int run_id) {
  if (pid <= 0) return false;
  const std::vector<std::string> words = process::command_words(pid);
  bool server = false, run = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "-server") server = true;
    if (words[i] == "-run-id" && i + 1 < words.size() && words[i + 1] == std::to_string(run_id))
      run = true;
  }
  return server && run;
}

std::string get_signature() {
  if (auto s = common::my_client_signature.get()) return *s;
  const std::string made = stores::host_name() + " " + std::to_string(::getpid());
  return common::my_client_signature.with([&](auto& s) {
    if (!s) s = made;
    return *s;
  });
}

http_transport::conn_ptr start(int /*run_id*/, const tasks::hostinfo& server,
                               const zelvar::area& area) {
  return http_transport::client_connect(server.interface, static_cast<int>(server.port), area);
}

http_transport::conn_ptr setup(int run_id, zelvar::area& area, int remaining_tries,
                               const std::shared_ptr<common::RemoteTable>& remote) {
  const std::string t = server::get_transport(area);
  if (t == "http" || t == "nmsg") return setup_http(run_id, area, remaining_tries, remote);
  return rpc_transport::client_setup(run_id, area, remaining_tries);
}

http_transport::conn_ptr setup_http(int run_id, zelvar::area& area, int remaining_tries,
                                    const std::shared_ptr<common::RemoteTable>& remote) {
  for (int n = remaining_tries;; --n) {
    debug::print_info(2, "client:setup remaining-tries=", n);
    const db::dbdat mdb = tasks::open_db(area);
    if (n <= 0) {
      const std::string line =
          "ERROR: failed to start or connect to server for run-id " + std::to_string(run_id);
      debug::print(0, line);
      throw zv::Fatal(line, 1);
    }
    const auto handle = mdb ? db::delay_if_busy(mdb, area) : nullptr;
    const auto rec = handle ? tasks::get_server(*handle, run_id) : std::nullopt;
    debug::print_info(4, "client:setup server-dat=", rec ? rec->to_value() : zv::Value(false),
                      ", remaining-tries=", n);
    if (rec) {
      // A nanomsg server is reached by its registered host name.
      const bool nmsg = area.transport == "nmsg";
      const std::string& host = nmsg ? rec->hostname : rec->interface;
      http_transport::conn_ptr conn;
      bool ok = false;
      if (server::usable_host(host) && rec->port > 0 && rec->port <= 65535) {
        conn = nmsg ? nmsg_transport::client_connect(host, static_cast<int>(rec->port), area)
                    : start(run_id, *rec, area);
        try {
          ok = login_ok(rmt::login_no_auto_client_setup(conn, run_id, area), nmsg);
        } catch (const std::exception&) {
          ok = false;
        }
      }
      const bool here = rec->hostname == stores::host_name();
      const bool alive_here = here && is_server_of_run(static_cast<pid_t>(rec->pid), run_id);
      if (!ok && alive_here && server::usable_host(host) && rec->port > 0 && rec->port <= 65535) {
        if (nmsg) nmsg_transport::close_socket(conn);
        conn = wait_for_stalled_server(run_id, *rec, host, nmsg, area);
        ok = conn != nullptr;
      }
      if (ok) {
        http_transport::server_dat_update_last_access(conn);
        common::set_remote(remote, run_id, conn);
        debug::print_info(2, "connected to ",
                          http_transport::server_dat_make_url(*conn).value_or(""));
        return conn;
      }
      debug::print_info(0,
                        "client:setup, login failed, will attempt to start server ... start-res=",
                        conn ? http_transport::server_dat_make_url(*conn).value_or("#f") : "#f",
                        ", run-id=", run_id, ", server-dat=", rec->to_value());
      if (nmsg && conn)
        nmsg_transport::close_socket(conn);
      else
        http_transport::close_connections(run_id);
      common::del_remote(remote, run_id);
      // Any process of the area can write the registry: a pid on this host
      // is signalled only when it is a server of this run. The server of
      // this row, read before the waits above: another process may have
      // started the run's next server meanwhile, which is not to be touched.
      if (!here || alive_here) tasks::kill_server_of_row(*rec, run_id, area);
      if (alive_here) wait_for_end(static_cast<pid_t>(rec->pid), run_id);
      if (auto h = mdb ? db::delay_if_busy(mdb, area) : nullptr)
        tasks::server_force_clean_run_record(*h, run_id, rec->interface, rec->port,
                                             " client:setup (server-dat = #t)");
      zv::clock::sleep(n > 8 ? 1 + draw(0, 4) : 15 + draw(0, 19));
      server::try_running(run_id, area);
      zv::clock::sleep(5);
      continue;
    }
    const int count = mdb ? tasks::num_in_available_state(*mdb.db, run_id) : 0;
    debug::print_info(0, "client:setup, no server registered, remaining-tries=", n,
                      " num-available=", count);
    if (count < 2) server::try_running(run_id, area);
    zv::clock::sleep(5 + draw(0, std::max(0, 19 - n)));
  }
}

}  // namespace client
