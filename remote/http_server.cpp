/*
 * Starts and runs the HTTP server of one run. launch claims a start slot in the monitor database,
 * then starts two detached threads, one for the listener and one for the keep-running loop, while
 * the calling thread waits in server::await_end. The listener thread goes through run and
 * try_start_server, which take a port from the port registry, write it to the server's row, bind
 * and serve the routes. Both ends of a listener's life meet in active_listener and
 * listener_stopped under listener_mutex: try_start_server publishes and clears the pointer,
 * stop_listener sets the flag and stops what it finds.
 */
#include "remote/http_server.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <thread>

#include "common/args.hpp"
#include "common/config_table.hpp"
#include "common/debug.hpp"
#include "common/spawn.hpp"
#include "common/state.hpp"
#include "db/rundb.hpp"
#include "db/state.hpp"
#include "platform/clock.hpp"
#include "platform/fatal.hpp"
#include "platform/thread_name.hpp"
#include "remote/api.hpp"
#include "remote/daemon.hpp"
#include "remote/http_transport.hpp"
#include "remote/rmt.hpp"
#include "remote/rmt_db.hpp"
#include "remote/server.hpp"
#include "remote/server_end.hpp"
#include "stores/identity.hpp"
#include "stores/monitor.hpp"
#include "stores/portlogger.hpp"
#include "stores/servers.hpp"

namespace http_transport {

namespace {

// Guards check_if_running, which may be replaced while a launch reads it.
std::mutex check_mutex;
CheckIfRunning check_if_running;

bool server_already_running(int run_id, const zelvar::area& area) {
  CheckIfRunning check;
  {
    // The function is copied under the lock and called outside it, so a slow check does not hold
    // up set_check_if_running, and a check may itself call that without a deadlock.
    std::lock_guard lock(check_mutex);
    check = check_if_running;
  }
  return check ? check(run_id, area) : false;
}

// Never returns an empty handle: a database that does not open, or gives no handle, raises
// instead, so the callers dereference the result without a test.
db::ConnPtr registry_handle(const zelvar::area& area) {
  const db::dbdat mdb = tasks::open_db(area);
  auto handle = mdb ? db::delay_if_busy(mdb, area) : nullptr;
  if (!handle) throw std::runtime_error("cannot open the monitor database");
  return handle;
}

// Empty when the registry has no port to give; both callers must test for that. The last argument
// is the one the lambda receives as its a.
std::optional<int> take_port(const zelvar::area& area) {
  return portlogger::open_run_close(
      "portlogger:find-port",
      [](portlogger::Connection& c, const zelvar::area* a) { return portlogger::find_port(c, a); },
      &area, &area);
}

// The -log file of a detached server: must open for appending.
common::UniqueFd open_log(const std::string& path) {
  // O_APPEND puts each write at the end of the file, so processes sharing the log do not overwrite
  // each other. O_CLOEXEC keeps this descriptor out of programs started later; the copies dup2
  // makes of it in launch do not carry that flag.
  return common::UniqueFd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
}

void send_text(http_conn::Reply& res, int status, const std::string& body,
               const char* type = "text/plain") {
  res.status = status;
  res.body = body;
  res.content_type = type;
}

// This process's listener while it accepts. Its stop comes from the
// shutdown on another thread.
std::mutex listener_mutex;
// Notified once active_listener has been cleared, which is what stop_listener waits for.
std::condition_variable listener_cv;
// Not an owner: the Listener belongs to the attempt running in try_start_server, which clears this
// pointer after serve returns and before it lets the Listener go.
http_conn::Listener* active_listener = nullptr;  // guarded by listener_mutex
// Set by stop_listener and not cleared again, so once a stop was asked for, a later attempt in
// this process ends before it serves.
bool listener_stopped = false;                   // guarded by listener_mutex

}  // namespace

bool listening() {
  std::lock_guard lock(listener_mutex);
  return active_listener != nullptr;
}

bool stop_listener(double bound) {
  std::unique_lock lock(listener_mutex);
  // Set before the pointer is looked at: a listener that is still binding finds the flag when it
  // comes to publish itself and does not serve.
  listener_stopped = true;
  const double until = zv::clock::now() + bound;
  while (active_listener) {
    // The pointer is published before serve is entered, so a stop may arrive ahead of it; the loop
    // therefore repeats the stop after each wait.
    active_listener->stop();
    const double left = until - zv::clock::now();
    if (left <= 0) return false;
    // The wait gives up listener_mutex, which try_start_server needs to clear the pointer. Each
    // wait lasts at most 0.05 s and never passes the deadline: with 0.02 s left it waits 0.02 s.
    // With a bound of 0 the listener is told to stop once and the answer is false.
    listener_cv.wait_for(lock, std::chrono::duration<double>(std::min(left, 0.05)));
  }
  return true;
}

std::shared_mutex& serving_gate() {
  // Made on the first call, which the language guards against concurrent first callers; all
  // callers share this one gate.
  static std::shared_mutex gate;
  return gate;
}

void set_check_if_running(CheckIfRunning check) {
  std::lock_guard lock(check_mutex);
  check_if_running = std::move(check);
}

http_conn::Options listener_options(const zelvar::area& area) {
  http_conn::Options o;
  o.payload_max_length = api::max_body_bytes;
  o.idle_close_s = server_keep_alive_seconds;
  o.keyless_per_peer = keyless_connections(area);
  return o;
}

std::size_t keyless_connections(const zelvar::area& area) {
  const auto text = configf::lookup(area.configdat.get(), "server", "keyless-connections");
  // Unset and empty both mean the default, without a warning.
  if (!text || text->empty()) return default_keyless_connections;
  std::size_t n = 0;
  const char* end = text->data() + text->size();
  const auto [p, ec] = std::from_chars(text->data(), end, n);
  // The whole text must be digits of a number that fits: "12x" stops at the x (p != end), "-1" and
  // " 8" do not parse, too large a value sets ec, and 0 is refused because it would let no new
  // connection in.
  if (ec != std::errc() || p != end || n == 0) {
    debug::print(0, "WARNING: [server] keyless-connections must be a positive number, not \"",
                 *text, "\"; using ", default_keyless_connections);
    return default_keyless_connections;
  }
  return n;
}

// The handlers keep a reference to area, so it must outlive each listener built from these routes.
// In launch the listener thread's shared copy sees to that.
std::vector<http_conn::Route> routes(const zelvar::area& area) {
  // The listener answers 500 "server error" for anything a handler raises,
  // so one request never ends the server.
  using http_conn::Reply;
  using http_conn::Request;
  auto api_handler = [&area](const Request& req, Reply& res) {
    api::response r;
    {
      // Held shared for the whole request: the shutdown takes it alone to
      // begin, so every request it lets through is in the last write-back
      // and none is served after it.
      std::shared_lock gate(serving_gate());
      auto h = db::inmemdb.get();
      // Tested under the gate, so time_to_exit cannot be set between this test and the end of
      // process_request. During a shutdown the answer is 503 even for a stop request.
      if (common::time_to_exit || !h) {
        // A server still starting takes the stop all the same.
        const auto stop =
            common::time_to_exit ? std::nullopt : api::process_stop_request(area, req.field);
        if (stop)
          send_text(res, stop->status, stop->body);
        else
          send_text(res, 503, "not serving");
        // Only an answered stop request marks the connection as keyed; a plain 503 leaves it
        // within the keyless limit of its address.
        res.keyed = stop.has_value();
        return;
      }
      r = api::process_request(*h, area, req.field);
    }
    // The gate is already released here: the reply is filled in from r, which no longer needs the
    // database.
    send_text(res, r.status, r.body);
    // A 403 neither marks the connection as keyed nor moves the "Last access" time that the status
    // page shows.
    res.keyed = r.status != 403;
    if (r.status != 403) common::last_db_access = zv::clock::now_seconds();
  };
  auto page = [&area](const Request&, Reply& res) {
    send_text(res, 200, main_page(area), "text/html");
  };
  auto hey = [](const Request&, Reply& res) { send_text(res, 200, "hey there!\n"); };
  auto files = [&area](const Request& req, Reply& res) {
    const file_answer a = serve_path(req.path, area);
    // For a status other than 200 the body and type from serve_path are dropped for a fixed text,
    // while its status goes out unchanged.
    send_text(res, a.status, a.status == 200 ? a.body : "not found\n",
              a.status == 200 ? a.content_type.c_str() : "text/plain");
  };
  // The ".*" pattern also covers the paths named before it, so it stands last, as the fallback to
  // the files.
  return {
      {true, "/api", api_handler}, {false, "/api", api_handler}, {false, "/", page},
      {true, "/", page},           {false, "/runs", page},       {true, "/runs", page},
      {false, "/hey", hey},        {true, "/hey", hey},          {false, ".*", files},
  };
}

// Each pass of the loop is one attempt with a new Listener and its own database handle. An
// exception from registry_handle is outside the try: it is not retried but leaves the function,
// and launch's listener thread ends the process with status 1.
int try_start_server(int run_id, const std::string& ipaddrstr, int portnum, std::int64_t server_id,
                     const zelvar::area& area) {
  int attempts = 0;
  int port = portnum;
  for (;;) {
    const auto config_hostname = configf::lookup(area.configdat.get(), "server", "hostname");
    const db::ConnPtr handle = registry_handle(area);
    debug::print_info(0, "http-transport:try-start-server run-id=", run_id,
                      " ipaddrsstr=", ipaddrstr, " portnum=", port, " server-id=", server_id,
                      " config-hostname=", config_hostname ? *config_hostname : "#f");
    try {
      // The address is advertised in the process and in the server's row before the port is bound.
      // After a failed bind the next pass overwrites both with the new port.
      common::server_info.set(common::ServerAddress{ipaddrstr, port});
      tasks::server_set_interface_port(*handle, server_id, ipaddrstr, port);
      debug::print(0, "INFO: Trying to start server on ", ipaddrstr, ":", port);
      const auto svr = std::make_unique<http_conn::Listener>(listener_options(area), routes(area));
      // Unset: every interface (tests launched on other hosts connect);
      // "-": the advertised address only.
      const std::string bind_to = !config_hostname          ? std::string("0.0.0.0")
                                  : *config_hostname == "-" ? ipaddrstr
                                                            : *config_hostname;
      if (!svr->bind(bind_to, port))
        throw std::runtime_error("cannot listen on " + bind_to + ":" + std::to_string(port) + ": " +
                                 std::strerror(errno));
      {
        std::lock_guard lock(listener_mutex);
        // Flag and pointer are handled under one lock, so a stop is not missed: either
        // stop_listener came first and the attempt ends here, or it comes later and finds the
        // pointer set.
        if (listener_stopped) return stopped_by_shutdown;
        active_listener = svr.get();
      }
      // Wakes the keep-running thread, which waits for listening() to turn true.
      zv::clock::post_event();
      // Blocks this thread for as long as the listener serves.
      svr->serve();
      bool by_shutdown = false;
      {
        std::lock_guard lock(listener_mutex);
        active_listener = nullptr;
        by_shutdown = listener_stopped;
      }
      // After the pointer is cleared, so that a woken stop_listener sees no listener and returns
      // true at once instead of sleeping out its interval.
      listener_cv.notify_all();
      zv::clock::post_event();
      // The shutdown that stopped it retires the row and ends the process.
      if (by_shutdown) return stopped_by_shutdown;
      tasks::server_force_clean_run_record(*handle, run_id, ipaddrstr, port,
                                           " http-transport:try-start-server");
      debug::print(1, "INFO: server has been stopped");
      return 0;
    } catch (const std::exception& e) {
      debug::print(0, e.what());
      // The port test comes first: from 64000 on a failure is final, whatever the count. Below
      // that, with max_listener_attempts at 20, failures 1 to 19 go on to another port and the
      // 20th gives up.
      if (port < 64000 && ++attempts < max_listener_attempts) {
        debug::print(0, "WARNING: attempt to start server failed. Trying again ...");
        debug::print(0, " message: ", e.what());
        debug::print(0, "exn=", "((exn message \"", e.what(), "\"))");
        // The failure is recorded before take_port asks the registry again, so the registry knows
        // of it when it picks the next port.
        portlogger::open_run_close(
            "portlogger:set-failed",
            [](portlogger::Connection& c, int p) { portlogger::set_failed(c, p); }, &area, port);
        debug::print(0, "WARNING: failed to start on portnum: ", port, ", trying next port");
        zv::clock::sleep(0.1);
        auto next = take_port(area);
        if (next) {
          port = *next;
          continue;
        }
        debug::print(0, "ERROR: the port registry gave no port");
      }
      tasks::server_force_clean_run_record(*handle, run_id, ipaddrstr, port,
                                           " http-transport:try-start-server");
      // A row that never got to running would otherwise look like a server
      // still starting to every client of the run.
      tasks::server_delete_record(*handle, server_id, " http-transport:try-start-server");
      std::cout << "ERROR: Tried and tried but could not start the server" << std::endl;
      return 1;
    }
  }
}

int run(const std::string& hostn, int run_id, std::int64_t server_id, const zelvar::area& area) {
  debug::print(2, "Attempting to start the server ...");
  // "-" means no address was named, so one is guessed from the host name; any other text is
  // advertised as given.
  const std::string ipaddrstr =
      hostn == "-" ? server::get_best_guess_address(stores::host_name()) : hostn;
  const auto start_port = take_port(area);
  if (!start_port) {
    debug::print(0, "ERROR: the port registry gave no port");
    std::cout << "ERROR: Tried and tried but could not start the server" << std::endl;
    return 1;
  }
  debug::print_info(0, "portlogger recommended port: ", *start_port);
  return try_start_server(run_id, ipaddrstr, *start_port, server_id, area);
}

std::optional<int> launch(int run_id, zelvar::area& area) {
  if (args::has_arg("-daemonize")) {
    // Checked while the terminal still sees the message.
    const auto log_path = common::alt_log_file.get();
    // The detached copy skips this test and opens the log itself below. The descriptor opened here
    // is closed again at once; only whether it opens matters.
    if (log_path && !daemon_::is_detached_copy() && !open_log(*log_path)) {
      const std::string line =
          "ERROR: cannot open the log file " + *log_path + ": " + std::strerror(errno);
      debug::print(0, line);
      throw zv::Fatal(line, 1);
    }
    daemon_::ize();
    if (log_path) {
      // log_fd closes at the end of this block, but standard output and error hold their own
      // copies by then and go on writing to the log.
      common::UniqueFd log_fd = open_log(*log_path);
      if (log_fd) {
        ::dup2(log_fd.get(), 2);
        ::dup2(log_fd.get(), 1);
      }
    }
  }
  const db::ConnPtr handle = registry_handle(area);
  common::run_id.set(run_id);
  // Only the copy that serves reads the area key.
  if (!api::server_key(area)) throw zv::Fatal("ERROR: the area key cannot be used", 1);

  // Asked before a slot is claimed, so a run that is already served gets no further row from this
  // process.
  if (server_already_running(run_id, area)) {
    debug::print(0, "INFO: Server for run-id ", run_id, " already running");
    return 0;
  }
  std::optional<std::int64_t> server_id = tasks::server_lock_slot(*handle, run_id, area);
  // The claim above counts as the first, so the loop adds at most four more: with a pause of 2 s
  // each, a launch gives up after about 8 s of waiting.
  for (int claims = 1; !server_id && claims < max_claims; ++claims) {
    zv::clock::sleep(claim_pause_seconds);
    server_id =
        tasks::server_lock_slot(*db::delay_if_busy(tasks::open_db(area), area), run_id, area);
  }
  if (!server_id) {
    debug::print_info(2, "INFO: server pid=", ::getpid(), ", hostname=", stores::host_name(),
                      " not starting due to other candidates ahead in start queue");
    // Removes the rows this process left behind while it queued; they would otherwise go on
    // standing for a candidate that has given up.
    tasks::server_delete_records_for_this_pid(*handle, " http-transport:launch");
    return std::nullopt;
  }

  const std::string hostn = args::get_arg("-server", "-");
  // The threads are detached, so they share a copy of the area object and do not depend on the
  // caller's.
  auto served = std::make_shared<const zelvar::area>(area);
  const std::int64_t id = *server_id;
  rmt::set_served_here(run_id, *served);
  // The listener answers a kill-server while the server still starts,
  // before the keep-running thread below is under way: the stop is that
  // thread's to run from here on, or it would be dropped.
  server::keeper_started();
  std::thread([served, hostn, run_id, id] {
    zv::name_thread("Server run");
    // Stays 1 unless run returns or a Fatal brings its own status, so a failure of any other kind
    // ends the process with 1.
    int status = 1;
    try {
      debug::print_info(0, "Server run thread started");
      status = run(hostn, run_id, id, *served);
      // The shutdown that stopped the listener ends the process itself; calling end_process here
      // as well would compete with it over the exit status.
      if (status == stopped_by_shutdown) return;
    } catch (const zv::Fatal& f) {
      status = f.status();
    } catch (const std::exception& e) {
      debug::print(0, "ERROR: the listener failed: ", e.what());
    } catch (...) {
      debug::print(0, "ERROR: the listener failed");
    }
    server::end_process(status);
  }).detach();
  // No pause between the two: the keep-running thread waits for the
  // listener to accept (its start posts an event) before it takes the run.
  std::thread([served, run_id, id] {
    zv::name_thread("Keep running");
    try {
      debug::print_info(0, "Server monitor thread started");
      // A normal return needs no end_process: keep_running has handed the status to ops.end by
      // then.
      keep_running(id, run_id, *served, default_keep_running_ops(id, run_id, *served));
    } catch (const zv::Fatal& f) {
      server::end_process(f.status());
    } catch (const std::exception& e) {
      debug::print(0, "ERROR: the keep-running thread failed: ", e.what());
      server::end_process(1);
    } catch (...) {
      server::end_process(1);
    }
  }).detach();
  // The function has no return after this call: the process ends from in here, with the status one
  // of the threads passed to end_process.
  server::await_end();
}

}  // namespace http_transport

namespace http {

void ping(int run_id, const std::string& host, int port, zelvar::area& area) {
  const auto conn = http_transport::client_connect(host, port, area);
  const zv::Value answer = rmt::login_no_auto_client_setup(conn, run_id, area);
  // The order matters: the first item is looked at only once the answer is known to be a list with
  // something in it. A non-list, an empty list or a false first item all count as a failed login.
  const bool ok = answer.is_proper_list() && !answer.items().empty() && answer[0].is_true();
  const std::string line = ok ? "LOGIN_OK" : "LOGIN_FAILED";
  std::cout << line << std::endl;
  throw zv::Fatal(line, ok ? 0 : 1);
}

}  // namespace http
