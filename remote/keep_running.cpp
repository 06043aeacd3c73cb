// The keep-running thread of an HTTP server: waits for the listener, takes
// the run over, writes the served copy back about every 4 s and ends the
// server when it is idle, asked to stop, or cannot go on.
#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "common/debug.hpp"
#include "common/state.hpp"
#include "db/files.hpp"
#include "db/records.hpp"
#include "db/rundb.hpp"
#include "db/state.hpp"
#include "db/sync.hpp"
#include "platform/clock.hpp"
#include "remote/api.hpp"
#include "remote/http_server.hpp"
#include "remote/server.hpp"
#include "remote/server_end.hpp"
#include "stores/monitor.hpp"
#include "stores/portlogger.hpp"
#include "stores/servers.hpp"

namespace http_transport {

namespace {

using Reading = std::optional<common::ServerAddress>;

std::string reading_text(const Reading& r) {
  if (!r) return "#f";
  return "(\"" + r->host + "\" " + std::to_string(r->port) + ")";
}

db::ConnPtr registry(const zelvar::area& area) {
  const db::dbdat mdb = tasks::open_db(area);
  auto handle = mdb ? db::delay_if_busy(mdb, area) : nullptr;
  if (!handle) throw std::runtime_error("cannot open the monitor database");
  return handle;
}

std::string average(std::int64_t total, std::int64_t count, const char* none) {
  if (count == 0) return none;
  return debug::concat(static_cast<double>(total) / static_cast<double>(count));
}

}  // namespace

double pause_after_sync(std::int64_t sync_ms) {
  const std::int64_t rem = (4000 - sync_ms) / 1000;
  return rem > 0 && rem <= 4 ? static_cast<double>(rem) : 4.0;
}

KeepRunningOps default_keep_running_ops(std::int64_t server_id, int run_id,
                                        const zelvar::area& area) {
  KeepRunningOps ops;
  ops.am_i_the_server = [&area, run_id] {
    return tasks::server_am_i_the_server(*registry(area), run_id);
  };
  ops.set_state = [&area, server_id](const std::string& state) {
    tasks::server_set_state(*registry(area), server_id, state);
  };
  ops.delete_record = [&area, server_id](const std::string& tag) {
    tasks::server_delete_record(*registry(area), server_id, tag);
  };
  ops.prepare_db = [&area, run_id] {
    auto h = db::setup(run_id, area);
    {
      std::lock_guard lock(api::dispatch_mutex);
      db::get_db(*h, area, run_id);
    }
    db::inmemdb.set(h);
  };
  ops.have_db = [] { return db::inmemdb.get() != nullptr; };
  ops.write_back = [&area, run_id] {
    auto h = db::inmemdb.get();
    if (!h) return;
    // The dispatch lock only while the working copy is read: requests are
    // answered while the rows go to the files.
    db::sync_touched(*h, area, run_id, true, [](const std::function<void()>& read) {
      std::lock_guard lock(api::dispatch_mutex);
      read();
    });
  };
  ops.release_port = [&area](int port) {
    portlogger::open_run_close(
        "portlogger:set-port",
        [](portlogger::Connection& c, int p, const char* v) { portlogger::set_port(c, p, v); },
        &area, port, "released");
  };
  ops.end = [](int status) { server::end_process(status); };
  ops.listening = [] { return listening(); };
  ops.stop_listener = [] {
    if (!stop_listener(listener_stop_bound))
      debug::print(0, "WARNING: requests still under way after ", listener_stop_bound,
                   " s of shutdown; ending all the same");
  };
  return ops;
}

void server_shutdown(std::int64_t /*server_id*/, int port, const zelvar::area& /*area*/,
                     const KeepRunningOps& ops) {
  debug::print_info(0, "Starting to shutdown the server.");
  int status = 0;
  {
    // From here on /api answers 503: clients go down their retry path and
    // what they write after this is not lost.
    std::unique_lock gate(serving_gate());
    common::time_to_exit = true;
  }
  if (ops.have_db()) {
    try {
      ops.write_back();
    } catch (const std::exception& e) {
      debug::print(0, "ERROR: the last write-back failed: ", e.what());
      status = 1;
    }
  }
  ops.set_state("shutting-down");
  ops.release_port(port);
  // The answers of the requests let through before the gate closed are
  // written before the process ends.
  if (ops.stop_listener) ops.stop_listener();
  const std::int64_t writes = db::number_of_writes, queries = db::number_non_write_queries;
  debug::print_info(0, "Max cached queries was    ",
                    static_cast<long long>(common::max_cache_size));
  debug::print_info(0, "Number of cached writes   ", static_cast<long long>(writes));
  debug::print_info(0, "Average cached write time ",
                    average(db::writes_total_delay, writes, "n/a (no writes)"), " ms");
  debug::print_info(0, "Number non-cached queries ", static_cast<long long>(queries));
  debug::print_info(0, "Average non-cached time   ",
                    average(db::total_non_write_delay, queries, "n/a (no queries)"), " ms");
  debug::print_info(0, "Server shutdown complete. Exiting");
  ops.delete_record(" http-transport:keep-running complete");
  ops.end(status);
}

void keep_running(std::int64_t server_id, int run_id, const zelvar::area& area,
                  const KeepRunningOps& ops) {
  debug::print_info(0, "Starting the sync-back, keep alive thread in server for run-id=", run_id);
  server::keeper_started();

  // Wait for the listener to accept on its advertised address; its start
  // posts an event, the 4 s pause is the bound of each look.
  const std::int64_t start = zv::clock::now_seconds();
  bool have_prev = false;  // "not this": equal to no reading
  Reading prev;
  Reading sdat;
  auto accepts = [&ops](const Reading& r) { return r && (ops.listening ? ops.listening() : true); };
  for (;;) {
    zv::clock::sleep(0.01);
    debug::print_info(0, "Waiting for server alive signature");
    Reading reading = common::server_info.get();
    if (accepts(reading)) {
      sdat = reading;
      break;
    }
    debug::print_info(0, "Still waiting, last-sdat=", have_prev ? reading_text(prev) : "not this");
    const double look_until = zv::clock::now() + 4;
    bool stopped = false;
    for (;;) {
      if (server::stop_requested()) {
        stopped = true;
        break;
      }
      reading = common::server_info.get();
      const double left = look_until - zv::clock::now();
      if (accepts(reading) || left <= 0) break;
      zv::clock::wait_for_event(left);
    }
    if (stopped) {
      // INT or TERM: with an address there is a port to release.
      if (reading) {
        sdat = reading;
        break;
      }
      ops.delete_record(" http-transport:keep-running complete");
      ops.end(0);
      return;
    }
    if (zv::clock::now_seconds() - start > 120) {
      debug::print(0, "ERROR: transport appears to have died, exiting server ", server_id,
                   " for run ", run_id);
      ops.delete_record("failed to start, never received server alive signature");
      ops.end(1);
      return;
    }
    prev = reading;
    have_prev = true;
  }

  std::string iface = sdat->host;
  int port = sdat->port;
  const double timeout = server::get_timeout(area);
  int count = 0;
  bool available = true;
  int bad_sync_count = 0;
  for (;;) {
    if (server::stop_requested()) {
      server_shutdown(server_id, port, area, ops);
      return;
    }
    if (ops.have_db()) {
      const std::int64_t t0 = zv::clock::now_ms();
      try {
        ops.write_back();
      } catch (const db::sync_failed&) {
        if (bad_sync_count > 10) {
          server_shutdown(server_id, port, area, ops);
          return;
        }
        server::pause_unless_stopped(5);
        ++bad_sync_count;
        continue;
      } catch (const std::exception& e) {
        debug::print(0,
                     "ERROR: error from sync code other than 'sync-failed. Attempting to "
                     "gracefully shutdown the server");
        debug::print(0, " message: ", e.what());
        ops.delete_record(" http-transport:keep-running crashed");
        ops.end(1);
        return;
      }
      const std::int64_t sync_ms = zv::clock::now_ms() - t0;
      debug::print(4, "SYNC: time= ", static_cast<long long>(sync_ms),
                   ", rem-time=", static_cast<long long>((4000 - sync_ms) / 1000));
      // A write answered meanwhile ends the pause (at most every 20 ms): the
      // states it made reach the file while they are news.
      server::pause_for_writes_unless_stopped(pause_after_sync(sync_ms), 0.02);
    } else if (available) {
      const auto leader = ops.am_i_the_server();
      if (leader && *leader == server_id) {
        ops.set_state("dbprep");
        // A stop asked for meanwhile ends the server before it takes the
        // run over. No pause: the clients that wait for the run's server
        // wait for this take-over.
        if (server::stop_requested()) {
          server_shutdown(server_id, port, area, ops);
          return;
        }
        ops.prepare_db();
        ops.set_state("running");
      } else {
        ops.set_state("collision");
        server_shutdown(server_id, port, area, ops);
        return;
      }
    }
    if (count == 0) {
      count = 1;
      available = false;
      continue;
    }
    const Reading now_reading = common::server_info.get();
    if (!now_reading || now_reading->host != iface || now_reading->port != port) {
      debug::print_info(0, "interface changed, refreshing iface and port info");
      if (now_reading) {
        iface = now_reading->host;
        port = now_reading->port;
      }
    }
    const std::int64_t last_access = common::last_db_access;
    const std::int64_t now = zv::clock::now_seconds();
    if (common::server_run && !server::stop_requested() &&
        static_cast<double>(last_access) + timeout > static_cast<double>(now)) {
      debug::print_info(0, "Server continuing, seconds since last db access: ",
                        static_cast<long long>(now - last_access));
      count = 0;
      continue;
    }
    server_shutdown(server_id, port, area, ops);
    return;
  }
}

}  // namespace http_transport
