// The server side of the remote database protocol: the command vocabulary,
// the dispatcher that runs one request on a handle set (in a server, or in
// a client's own process for the local fallback), the body of the HTTP /api
// handler, and each area's shared key.
//
// Every command row names a procedure of the one procedure registry
// (platform/procedures), which the embedded evaluator shares. A row whose
// procedure is not registered answers that the command is not available;
// making it available is one registration (see remote/api_adapt.hpp).
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/zelvar.hpp"
#include "db/records.hpp"
#include "db/unusable_file.hpp"
#include "platform/value.hpp"

namespace api {

// api:read-only-queries (35 names) and api:write-queries (26 names).
extern const std::vector<std::string> read_only_queries;
extern const std::vector<std::string> write_queries;
bool is_read_only(std::string_view cmd);
bool is_write(std::string_view cmd);
// Whether the command may change data: not a read, or listed as a write too.
bool changes_data(std::string_view cmd);

// What a command row hands its procedure before the request's parameters.
enum class pass { handle_area, handle, area, none };

struct command_row {
  std::string_view command;
  std::string_view procedure;  // the registered name it runs
  pass with = pass::handle_area;
  bool ignore_params = false;  // the parameters sent are not passed on
  std::string_view refusal;    // not empty: the row always fails with this

  constexpr command_row(std::string_view c, std::string_view p, pass w = pass::handle_area,
                        bool ignore = false, std::string_view r = {})
      : command(c), procedure(p), with(w), ignore_params(ignore), refusal(r) {}
};
// The whole command table, in its order.
const std::vector<command_row>& command_table();
const command_row* find_command(std::string_view cmd);

// The writes a batch may carry: the run's own records that a launched test
// writes, each by its command name with its parameters (bound values).
extern const std::vector<std::string> batch_writes;
bool may_batch(std::string_view cmd);
// The batch command: each request #(cmd params) run in order through the
// dispatcher, all in one transaction on the run's connection of the handle
// set; refused as a whole (nothing written) when one is not a batch write,
// is malformed, raises or reports a failure. Gives the number of requests.
zv::Value run_batch(db::dbstruct& h, const zelvar::area& area, int run_id,
                    const zv::ValueList& requests);

// Held by every dispatch and by the servers' write-back: one SQLite
// connection never serves two threads at once.
extern std::recursive_mutex dispatch_mutex;

// While one lives on a thread, the process's requests run one after the
// other, this thread's without waiting: a holder may keep a transaction open
// on a connection across several requests without another thread's request
// joining it.
class DispatchHold {
 public:
  DispatchHold();
  ~DispatchHold();
  DispatchHold(const DispatchHold&) = delete;
  DispatchHold& operator=(const DispatchHold&) = delete;

 private:
  std::unique_lock<std::recursive_mutex> lock_;
  bool gate_ = false;
};

// api:execute-requests: (#t result), (#f (error trace request)) or
// (#f #f "remote must be called with a vector"). Never raises.
zv::Value execute_requests(db::dbstruct& h, const zelvar::area& area, const zv::Value& dat);

// The failure detail of an error: #((kind message) trace request).
zv::Value failure_detail(std::string_view kind, std::string_view message,
                         const std::vector<std::string>& trace, const zv::Value& request);

// The failure detail of a file that cannot be used:
// #((unusable-file message file reason) trace request).
zv::Value unusable_detail(const db::unusable_file& e, const std::vector<std::string>& trace,
                          const zv::Value& request);
// Raises the db::unusable_file that a failure detail reports; returns for
// any other detail.
void raise_if_unusable(const zv::Value& detail);

// Bounds of what a server accepts.
inline constexpr std::size_t max_body_bytes = 16u * 1024 * 1024;
inline constexpr std::size_t max_params_bytes = 64u * 1024 * 1024;
inline constexpr std::size_t max_depth = 256;

// The HTTP answer of one /api request: 200 with the encoded result, 403
// (wrong or missing key, nothing run) with encoded false, 400 (params not
// decodable or past the bounds) and 422 (the command failed) with the
// encoded failure detail.
struct response {
  int status = 200;
  std::string body;
};
using field_reader = std::function<std::optional<std::string>(const std::string& name)>;
// api:process-request
response process_request(db::dbstruct& h, const zelvar::area& area, const field_reader& field);
// A request to a server that has not taken its run over yet: a kill-server
// with the area's key is carried out (the server ends without serving) and
// answered as a served one; anything else gives nothing.
std::optional<response> process_stop_request(const zelvar::area& area, const field_reader& field);

// --- the area's shared key (api_key.cpp) ------------------------------------
// The key of the area, made on first use: 64 hexadecimal digits in
// ".server-key" of the database directory, mode 0600. Nothing when the file
// is unusable (printed once per area, by its path and reason).
std::optional<std::string> server_key(const zelvar::area& area);
// Compares in constant time.
bool keys_equal(std::string_view a, std::string_view b);
// Forgets every cached key, so that the next use reads the files again.
void forget_server_keys();

// Registers the dispatcher's own procedures and the database procedures
// that the command table runs (once; later calls do nothing).
void register_procedures();

}  // namespace api
