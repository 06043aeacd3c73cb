// The server side of the nanomsg transport: the start-slot race, the REP
// listener that checks the key before it runs anything, the self-ping, and
// the keep-running thread with its write-back every 8 s and idle end.
#include "remote/nmsg_server.hpp"

#include <nanomsg/nn.h>
#include <nanomsg/reqrep.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include "common/args.hpp"
#include "common/debug.hpp"
#include "common/state.hpp"
#include "db/encoding.hpp"
#include "db/rundb.hpp"
#include "db/state.hpp"
#include "platform/clock.hpp"
#include "platform/fatal.hpp"
#include "platform/thread_name.hpp"
#include "remote/api.hpp"
#include "remote/http_server.hpp"
#include "remote/nmsg_transport.hpp"
#include "remote/rmt.hpp"
#include "remote/server.hpp"
#include "remote/server_end.hpp"
#include "stores/identity.hpp"
#include "stores/monitor.hpp"
#include "stores/portlogger.hpp"
#include "stores/servers.hpp"

namespace nmsg_transport {

using zv::Value;

namespace {

std::mutex check_mutex;
// While this is empty, running_already answers false.
CheckIfRunning check_if_running;

bool running_already(int run_id, const zelvar::area& area) {
  CheckIfRunning check;
  {
    // Only the copy is made under the lock. The check itself runs outside it, so a slow one does
    // not hold up set_check_if_running.
    std::lock_guard g(check_mutex);
    check = check_if_running;
  }
  return check && check(run_id, area);
}

// Throws instead of returning null, so callers can dereference the result directly.
db::ConnPtr registry(const zelvar::area& area) {
  const db::dbdat mdb = tasks::open_db(area);
  auto handle = mdb ? db::delay_if_busy(mdb, area) : nullptr;
  if (!handle) throw std::runtime_error("cannot open the monitor database");
  return handle;
}

// This three-element shape is what the client's is_refusal looks for; the client reports it as a
// timeout, not as a failed command.
Value refusal(const char* text) { return Value::vector({false, false, text}); }

// One listener: its socket and whether its attempt was given up.
struct Listener {
  // Set by run when an attempt is given up. listen_on looks at it between messages, so an idle
  // listener notices within about a second.
  std::atomic<bool> stop{false};
  std::atomic<bool> ended{false};
};

}  // namespace

void set_check_if_running(CheckIfRunning check) {
  std::lock_guard g(check_mutex);
  check_if_running = std::move(check);
}

// Takes one encoded request, (command params key), to its encoded reply. Decoding and the key
// check come before the dispatch lock, so a refused message never waits for a running command or
// reaches execute_requests.
std::string answer(const std::string& message, const zelvar::area& area, const std::string& key) {
  db::DecodeBounds bounds;
  bounds.max_inflated = static_cast<std::size_t>(server_max_message);
  auto request = db::decode_text(message, "nmsg", nullptr, bounds);
  Value reply;
  if (!request) {
    reply = refusal("cannot decode request");
  } else if (!request->is_vector() || request->size() != 3 || !(*request)[2].is_text() ||
             !api::keys_equal((*request)[2].as_text(), key)) {
    reply = refusal("key refused");
  } else {
    // The key is left out here, so the debug lines below and execute_requests never see it.
    const Value req = Value::vector({(*request)[0], (*request)[1]});
    // Held from the time_to_exit test to the end of the command. keep_running sets that flag under
    // the same lock, so a request either finishes before the last write-back starts or is refused.
    std::lock_guard lock(api::dispatch_mutex);
    auto h = db::inmemdb.get();
    if (common::time_to_exit || !h) {
      reply = refusal("server shutting down");
    } else {
      debug::print(0, "server, received: ", req);
      reply = api::execute_requests(*h, area, req);
      const Value& c = req[0];
      // Only a successful command that changes data counts as a write.
      if (reply.is_vector() && reply.size() >= 2 && reply[0].is_true() &&
          (c.is_symbol() || c.is_text()) && api::changes_data(c.as_string()))
        server::note_write();
      debug::print(0, "server, sending: ", reply);
    }
  }
  return db::encode_text(reply, "nmsg");
}

std::optional<std::string> make_server_url(const std::optional<std::pair<std::string, int>>& hp,
                                           bool bindall) {
  if (!hp) return std::nullopt;
  return "tcp://" + (bindall ? std::string("*") : hp->first) + ":" + std::to_string(hp->second);
}

namespace {

// Runs on a detached thread that may outlast the attempt that started it, which is why the state
// is shared and not borrowed.
void listen_on(int port, const zelvar::area& area, const std::string& key,
               const std::shared_ptr<Listener>& state) {
  try {
    zv::nn::Socket rep(NN_REP);
    rep.set_receive_max_size(server_max_message);
    // The one-second bound brings the loop back to its stop test even when no request arrives.
    rep.set_receive_timeout(std::chrono::milliseconds(1000));
    rep.set_send_timeout(std::chrono::milliseconds(10000));
    rep.bind(*make_server_url(std::pair<std::string, int>("", port), true));
    while (!state->stop) {
      auto msg = rep.receive();
      if (!msg) continue;
      std::string out;
      try {
        out = answer(*msg, area, key);
      } catch (const zv::Fatal&) {
        // The request fails; the server keeps serving.
        out = db::encode_text(refusal("the request failed"), "nmsg");
      } catch (const std::exception&) {
        out = db::encode_text(refusal("cannot decode request"), "nmsg");
      }
      // The REP socket answers every request once, whatever came.
      try {
        rep.send(out);
      } catch (const zv::nn::SocketError&) {
      }
      // Restarts the idle time that keep_running measures against its limit.
      common::last_db_access = zv::clock::now_seconds();
    }
  } catch (const zv::Fatal& f) {
    // Outside a request: the end of the server, handed on.
    state->ended = true;
    server::end_process(f.status());
    return;
  } catch (const std::exception& e) {
    // A port that cannot be bound ends up here. The ping in run then gets no answer from this
    // listener, and run goes on to another attempt.
    debug::print(1, "nmsg listener on port ", port, " ended: ", e.what());
  } catch (...) {
    // The listener ends; the keep-running loop sees it ended.
    debug::print(1, "nmsg listener on port ", port, " ended");
  }
  state->ended = true;
}

}  // namespace

// Each round pauses up to 8 s, writes the served copy back and then decides whether to go on. The
// shutdown keeps a fixed order: refuse new requests, write back once more, delete the server
// record, release the port, end the process.
void keep_running(std::int64_t server_id, int run_id, const zelvar::area& area, int port,
                  const http_transport::KeepRunningOps& ops) {
  (void)run_id;
  server::keeper_started();
  auto sdat = common::server_info.get();
  // Set before this thread starts; the wait is only a guard.
  for (int i = 0; !sdat && i < 600; ++i) {
    // At most 600 looks of half a second, so about five minutes. The host found here is used only
    // in messages; the port comes from the caller.
    zv::clock::sleep(0.5);
    sdat = common::server_info.get();
  }
  const std::string host = sdat ? sdat->host : "-";
  debug::print_info(0, "keep-running got sdat=(\"", host, "\" ", port, ")");
  const double limit = server::get_timeout(area);
  std::cout << "Keep-running got server pid " << server_id << ", using iface " << host
            << " and port " << port << std::endl;
  for (;;) {
    // INT or TERM ends the pause and goes straight to the shutdown.
    if (!server::pause_unless_stopped(4)) server::pause_unless_stopped(4);
    const bool stop = server::stop_requested() != 0;
    const std::int64_t last = common::last_db_access;
    try {
      // A failure here is only printed, because a later write-back tries again.
      ops.write_back();
    } catch (const std::exception& e) {
      debug::print(0, "ERROR: the write-back failed: ", e.what());
    }
    const std::int64_t now = zv::clock::now_seconds();
    // With a last access at 1000 and a limit of 60, the server continues at 1059 and shuts down at
    // 1060.
    if (!stop && common::server_run &&
        static_cast<double>(last) + limit > static_cast<double>(now)) {
      debug::print_info(0, "Server continuing, seconds since last db access: ", now - last);
      continue;
    }
    debug::print_info(0, "Starting to shutdown the server.");
    {
      // From here on requests get the shutting-down reply, so the last
      // write-back below holds every write served.
      std::lock_guard lock(api::dispatch_mutex);
      common::time_to_exit = true;
    }
    // A failed last write-back does not stop the shutdown; it only changes the exit status to 1.
    int status = 0;
    try {
      ops.write_back();
    } catch (const std::exception& e) {
      debug::print(0, "ERROR: the last write-back failed: ", e.what());
      status = 1;
    }
    ops.delete_record(" http-transport:keep-running");
    ops.release_port(port);
    debug::print_info(0, "Server shutdown complete. Exiting");
    ops.end(status);
    return;
  }
}

// Returns 0 once the listener has answered this process's own ping and the keep-running thread is
// started, or 1 when the attempts are used up. A retrynum of 3 allows four attempts, with left
// going from 3 to 0.
int run(const std::string& hostn, int run_id, std::int64_t server_id, const zelvar::area& area,
        int retrynum) {
  const std::string key = api::server_key(area).value_or("");
  // These operations hold a reference to area, so they are used only within this call; the
  // keep-running thread builds its own set.
  auto ops = http_transport::default_keep_running_ops(server_id, run_id, area);
  for (int left = retrynum;; --left) {
    debug::print(2, "Attempting to start the server ...");
    const auto port = portlogger::open_run_close(
        "portlogger:find-port",
        [](portlogger::Connection& c, const zelvar::area* a) {
          return portlogger::find_port(c, a);
        },
        &area, &area);
    bool ok = false;
    auto state = std::make_shared<Listener>();
    if (port) {
      auto served = std::make_shared<const zelvar::area>(area);
      std::thread([p = *port, served, key, state] {
        zv::name_thread("server thread");
        listen_on(p, *served, key, state);
      }).detach();
      // Gives the new thread a moment to bind before it is pinged.
      zv::clock::sleep(0.1);
      ping_options o;
      o.timeout = 2;
      // The reply must carry this process's id, so another server answering on the same port does
      // not pass for this one.
      o.expected_key = Value(static_cast<long long>(::getpid()));
      o.key = key;
      ok = ping(hostn, *port, o);
    }
    if (ok) {
      // The registry gets a real host name in place of "-", since clients on other hosts read it
      // from there.
      const std::string iface = hostn == "-" ? stores::host_name() : hostn;
      tasks::server_set_interface_port(*registry(area), server_id, iface, *port);
      ops.set_state("dbprep");
      // Must be set before the keep-running thread starts, because that thread reads it first.
      common::server_info.set(common::ServerAddress{hostn, *port});
      zv::clock::sleep(3);
      ops.set_state("running");
      const int p = *port;
      // The thread outlives this call: it holds its own copy of the area,
      // and its calls are made on that copy.
      auto served = std::make_shared<const zelvar::area>(area);
      std::thread([server_id, run_id, served, p] {
        zv::name_thread("keep running");
        // An exception leaving a thread's function would terminate the program at once, so each
        // kind is turned into an orderly end with a status.
        try {
          keep_running(server_id, run_id, *served, p,
                       http_transport::default_keep_running_ops(server_id, run_id, *served));
        } catch (const zv::Fatal& f) {
          server::end_process(f.status());
        } catch (const std::exception& e) {
          debug::print(0, "ERROR: the keep-running thread failed: ", e.what());
          server::end_process(1);
        } catch (...) {
          server::end_process(1);
        }
      }).detach();
      return 0;
    }
    // Tells this attempt's listener to leave its loop; without a port no thread was started and
    // the flag has no reader.
    state->stop = true;
    const std::string shown = port ? std::to_string(*port) : std::string("#f");
    if (left <= 0) {
      debug::print(0, "ERROR: could not find an open port to start server on. Giving up");
      return 1;
    }
    debug::print(0, "WARNING: Failed to connect to server (self) on host ", hostn, ":", shown,
                 ", trying again.");
    ops.delete_record("failed to start, never received server alive signature");
    // Marked before the next round calls find_port; when no port was found there is nothing to
    // mark.
    if (port)
      portlogger::open_run_close(
          "portlogger:set-failed",
          [](portlogger::Connection& c, int pt) { portlogger::set_failed(c, pt); }, &area, *port);
  }
}

// Returns 0 when another server has the run or is ahead in the queue, and run's status when
// starting failed. After a successful start it stays in await_end.
std::optional<int> launch(int run_id, zelvar::area& area, int retrynum) {
  const db::ConnPtr handle = registry(area);
  // Tested before a slot is asked for, so an unusable key ends the launch without taking one.
  if (!api::server_key(area)) throw zv::Fatal("ERROR: the area key cannot be used", 1);
  // The server id is not known yet. The 0 does no harm, because only prepare_db is called on this
  // set and it does not use the id.
  auto ops = http_transport::default_keep_running_ops(0, run_id, area);
  ops.prepare_db();
  const std::string hostn = args::get_arg("-server", "-");
  common::run_id.set(run_id);
  if (running_already(run_id, area)) {
    debug::print_info(0, "Server for run-id ", run_id, " already running");
    return 0;
  }
  std::optional<std::int64_t> server_id = tasks::server_lock_slot(*handle, run_id, area);
  // Four more tries, each after a 2 s pause, so the launch gives up after about 8 s and five
  // requests for the slot in all.
  for (int remtries = 4; !server_id; --remtries) {
    if (remtries <= 0) {
      debug::print_info(2, "INFO: server pid=", ::getpid(), ", hostname=", stores::host_name(),
                        " not starting due to other candidates ahead in start queue");
      tasks::server_delete_records_for_this_pid(*registry(area), " http-transport:launch");
      return 0;
    }
    zv::clock::sleep(2);
    if (running_already(run_id, area)) {
      debug::print_info(0, "Another server took the slot, exiting");
      return 0;
    }
    server_id = tasks::server_lock_slot(*registry(area), run_id, area);
  }
  rmt::set_served_here(run_id, area);
  const int status = run(hostn, run_id, *server_id, area, retrynum);
  if (status != 0) return status;
  // The listener and keep-running threads are detached, so this thread has to stay here: returning
  // from main would end the process under them.
  server::await_end();
}

}  // namespace nmsg_transport
