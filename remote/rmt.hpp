// The remote call path: every database command of the system goes through
// rmt::send_receive, which finds or sets up a connection to the run's server,
// sends the command and returns its result; without a reachable server the
// command runs in this process through the same dispatcher. Also the query
// statistics, the write-rate test and the JSON conversions of the unit.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "common/zelvar.hpp"
#include "platform/value.hpp"
#include "remote/http_transport.hpp"

namespace rmt {

// A command that failed on the server: the server's error kind and message,
// its call trace and the request as it arrived. It reaches the caller of
// send_receive unchanged; callers that need a neutral value catch it.
struct server_failure : std::runtime_error {
  std::string kind;
  zv::Value trace;
  zv::Value request;
  server_failure(std::string kind_, const std::string& message, zv::Value trace_,
                 zv::Value request_)
      : std::runtime_error(message),
        kind(std::move(kind_)),
        trace(std::move(trace_)),
        request(std::move(request_)) {}
};

// Prints the server's report of a failed command, detail being
// (error trace request), naming the client's step in the call chain, and
// raises it as a server_failure. A detail of another shape keeps its text as
// the message and fallback_request as the request.
[[noreturn]] void raise_server_failure(const zv::Value& detail, zv::Value fallback_request,
                                       const char* client_step);

// The parts of the call path that other units provide. Each member may be
// replaced (tests install recording fakes); an empty member takes the
// default given beside it.
struct Seams {
  // server:kind-run: asks for a server of the run; default starts nothing.
  std::function<void(int run_id, const zelvar::area&)> kind_run;
  // client:setup: connects and logs in; default gives no connection.
  std::function<http_transport::conn_ptr(int run_id, const zelvar::area&)> client_setup;
  // Whether a server of the run is running or starting; default false.
  std::function<bool(int run_id, const zelvar::area&)> server_running_or_starting;
  // Waits for a server of the run, starting one when needed, at most
  // wait_count polls; default returns at once.
  std::function<void(int run_id, int wait_count, const zelvar::area&)> start_and_wait_for_server;
  // The nanomsg client's exchange and socket close; with no exchange, a
  // nanomsg connection is used as if there were none.
  std::function<zv::Value(int run_id, const http_transport::conn_ptr&, std::string_view cmd,
                          const zv::Value& params)>
      nmsg_send_receive;
  std::function<void(const http_transport::conn_ptr&)> nmsg_close;
  // Whether the registry shows a running server of the run whose process
  // is alive; default reads the registry.
  std::function<bool(int run_id, const zelvar::area&)> server_alive;
  // A whole number drawn uniformly from lo to hi (both included).
  std::function<int(int lo, int hi)> random;
};
// Forgets what this process remembers of the run having no server (and of
// a start it waited for in vain): the next call looks at the registry again.
// Called when this process has started the run's server.
void forget_no_server(int run_id, const zelvar::area& area);
Seams seams();
// seam: rmt::set_seams
void set_seams(Seams s);

// Sets the seams for the life of the guard, restoring the earlier ones.
class ScopedSeams {
 public:
  explicit ScopedSeams(Seams s) : saved_(seams()) { set_seams(std::move(s)); }
  ~ScopedSeams() { set_seams(std::move(saved_)); }
  ScopedSeams(const ScopedSeams&) = delete;
  ScopedSeams& operator=(const ScopedSeams&) = delete;

 private:
  Seams saved_;
};

// The run that this process serves, named by its server entry once it holds
// the run's start slot. A call through the remote path for that run would
// reach this very process (while a request of it may hold the dispatch
// lock): send_receive refuses it with an ERROR line naming the call and
// raises self_call. Code inside a server uses the server's own handle set.
void set_served_here(int run_id, const zelvar::area& area);
// No run is served here any more (tests).
void forget_served_here();
bool served_here(int run_id, const zelvar::area& area);
struct self_call : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A server of the run whose process is alive but does not answer (stopped,
// swapping, on a slow disk) still holds writes that its file lacks: a client
// waits for it this long, saying so, before it takes it for dead, and never
// writes the run's file beside it.
inline constexpr double live_server_wait = 30;
// Raised for a write that found the run's server alive and silent for all
// of live_server_wait, or alive and out of reach (no usable server key): it
// was not written.
struct server_stalled : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Attempt number from which a command runs locally, with or without a
// connection.
inline constexpr int max_attempts = 15;

// rmt:send-receive
zv::Value send_receive(std::string_view cmd, std::optional<int> run_id, const zv::ValueList& params,
                       const zelvar::area& area, int attemptnum = 1,
                       const std::shared_ptr<common::RemoteTable>& remote = nullptr);
// The same with the parameters sent as they are (normally a list).
zv::Value send_receive_value(std::string_view cmd, std::optional<int> run_id,
                             const zv::Value& params, const zelvar::area& area, int attemptnum = 1,
                             const std::shared_ptr<common::RemoteTable>& remote = nullptr);

// How many requests this process has sent to servers through send_receive.
std::int64_t calls_to_servers();

// The writes of a stretch of work on one run's file folded into one commit.
// Where no server can hold the run (none is there, and this process cannot
// start one), the calls of this thread run in one transaction on the file,
// committed when the fold goes; the process's other threads' calls wait
// meanwhile (a fold is short). Everywhere else no transaction is ever open
// on the file: the writes of the fold's run that a batch may carry
// (api::batch_writes) are kept, answered true, and sent as one batch call
// when the fold goes, or before any other call of this thread (a read sees
// them); the batch reaches the run's server when one holds the run by then
// (one transaction in its copy), and is one transaction here otherwise.
class FoldedWrites {
 public:
  // kept: the writes are kept and sent as one batch even where no server can
  // hold the run, so that no transaction is open on the file while the fold
  // lives (a fold around work that may start other processes, which may
  // read or write the run's file meanwhile).
  enum class mode { any, kept };
  FoldedWrites(int run_id, const zelvar::area& area, mode m = mode::any);
  ~FoldedWrites();
  FoldedWrites(const FoldedWrites&) = delete;
  FoldedWrites& operator=(const FoldedWrites&) = delete;
  // Commits what was folded so far; the later calls are not folded.
  void commit();
  // Whether the calls are being folded now.
  bool folding() const;

  struct State;

 private:
  std::unique_ptr<State> s_;
};

// While one lives on a thread, its reads go out without first sending what
// the thread's fold keeps: for a read of what those writes do not change
// (a test's name, item path or run directory beside its state's writes).
class ReadBesideFold {
 public:
  ReadBesideFold();
  ~ReadBesideFold();
  ReadBesideFold(const ReadBesideFold&) = delete;
  ReadBesideFold& operator=(const ReadBesideFold&) = delete;
};

// rmt:get-connection-info: the registered connection, or one set up for a
// running or starting server; null otherwise.
http_transport::conn_ptr get_connection_info(
    int run_id, const zelvar::area& area,
    const std::shared_ptr<common::RemoteTable>& remote = nullptr);

// rmt:discard-old-connections
void discard_old_connections(const zelvar::area& area);

// rmt:open-qry-close-locally: the command run in this process; false after
// the last failed try, which also keeps the failure's reason for
// take_local_failure: the reason of the last local run on this thread that
// gave up (empty when none did), handed out once. send_checked tells such a
// false from "not found" by it.
std::string take_local_failure();
zv::Value open_qry_close_locally(std::string_view cmd, int run_id, const zelvar::area& area,
                                 const zv::Value& params, int remretries = 5);

// rmt:send-receive-no-auto-client-setup: one HTTP request over the given
// connection; false on any failure, at once.
zv::Value send_receive_no_auto_client_setup(const http_transport::conn_ptr& conn,
                                            std::string_view cmd, std::optional<int> run_id,
                                            const zv::ValueList& params, const zelvar::area& area);

// The unit's start-up: the dispatcher's procedures and the transports'
// start-up values. The remote layer's wiring (remote/wiring.hpp) calls it;
// programs that use the layer unwired (benchmarks) call it themselves.
// Later calls do nothing.
void startup();

// --- statistics (rmt_stats.cpp) -------------------------------------------------
// rmt:update-db-stats: counts one call of the command (for general-call, of
// the statement named first in params) and adds its duration.
void update_db_stats(int run_id, std::string_view cmd, const zv::ValueList& params,
                     double duration);
// rmt:print-db-stats: the table at level 18.
void print_db_stats(const zelvar::area* area = nullptr);
// rmt:get-max-query-average: the run's key with the highest average and that
// average; ("none", 0) when the run has none or the best key has 10 calls
// or fewer.
std::pair<std::string, double> get_max_query_average(int run_id);
// rmt:write-frequency-over-limit?
bool write_frequency_over_limit(std::string_view cmd, int run_id);

// rmt:dat->json-str and rmt:json-str->dat. Reading throws zv::ReadError for
// text that is not JSON or nests deeper than the value reader allows.
std::string dat_to_json_str(const zv::Value& v);
zv::Value json_str_to_dat(std::string_view text);

}  // namespace rmt
