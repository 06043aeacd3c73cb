/*
 * Connects the lower layers to the remote calls by handing them lambdas that wrap plain arguments
 * as Values and turn the answers back into plain types. The call path comes first: it starts rmt,
 * then points the stores and the exit at it. The server selection follows, replaces the registry's
 * server start with a direct one and fills the seams of rmt and the transports. Seam structures
 * are copied, changed and set back, so fields not named here keep what they held.
 */
#include "remote/wiring.hpp"

#include <optional>
#include <string>
#include <vector>

#include "common/exit.hpp"
#include "db/tests_match.hpp"
#include "remote/client.hpp"
#include "remote/http_server.hpp"
#include "remote/nmsg_server.hpp"
#include "remote/nmsg_transport.hpp"
#include "remote/rmt.hpp"
#include "remote/rmt_db.hpp"
#include "remote/rpc_transport.hpp"
#include "remote/server_select.hpp"
#include "stores/servers.hpp"
#include "stores/stopping.hpp"
#include "stores/synchash.hpp"
#include "stores/testdb.hpp"

namespace wiring {

using zv::Value;

void wire_remote_call_path() {
  rmt::startup();
  common::set_print_db_stats([](const zelvar::area& area) { rmt::print_db_stats(&area); });
  // The registry's waits start servers through the call path's seam (until
  // the server selection is wired, whatever a test put there).
  tasks::set_kind_run([](int run_id, const zelvar::area& area) {
    // The seam is read at each call, not when wiring, so a kind_run installed later is used. While
    // it is empty, the request does nothing and the caller is not told.
    if (auto f = rmt::seams().kind_run) f(run_id, area);
  });
  synchash::set_synchash_get_fn([](const Value& run_id, const Value& proc, const Value& synckey,
                                   const Value& keynum, const Value& params,
                                   const zelvar::area& area) {
    // A run id that is not an integer, such as false, is passed on as run 0.
    return rmt::synchash_get(run_id.is_integer() ? static_cast<int>(run_id.as_integer()) : 0, proc,
                             synckey, keynum, params, area);
  });
  tasks::set_find_task_queue_records([](const std::string& target, const std::string& run_name,
                                        const std::string& test_patt, const std::string& state_patt,
                                        const std::string& action_patt, const zelvar::area& area) {
    const Value got =
        rmt::tasks_find_task_queue_records(Value(target), Value(run_name), Value(test_patt),
                                           Value(state_patt), Value(action_patt), area);
    std::vector<tasks::queue_record> records;
    // An answer that is not a proper list gives an empty result, which the caller cannot tell from
    // a search without matches.
    if (got.is_proper_list())
      for (const auto& r : got.items()) records.push_back(tasks::queue_record::from_value(r));
    return records;
  });
  // The three lambdas are matched to the fields by position: open, load from CSV, roll up. Their
  // order must follow the structure's. Each narrows the 64-bit test id to int for the rmt call.
  tdb::set_remote(tdb::remote_calls{
      [](int run_id, std::int64_t test_id, const zelvar::area& area,
         const std::optional<std::string>& work_area) {
        // A missing work area is sent as false, which keeps it apart from an empty path.
        return rmt::open_test_db_by_test_id(run_id, static_cast<int>(test_id), area,
                                            work_area ? Value(*work_area) : Value(false));
      },
      [](int run_id, std::int64_t test_id, const std::string& csv, const zelvar::area& area) {
        return rmt::csv_to_test_data(run_id, static_cast<int>(test_id), Value(csv), area);
      },
      [](int run_id, std::int64_t test_id, const Value& status, const zelvar::area& area) {
        return rmt::test_data_rollup(run_id, static_cast<int>(test_id), status, area);
      }});
  tests::set_paths_matching_fn([](const std::vector<std::string>& keynames,
                                  const std::string& target, const std::vector<std::string>& res,
                                  const std::string& testpatt, const std::string& statepatt,
                                  const std::string& statuspatt, const std::string& runname,
                                  const zelvar::area& area) {
    // Makes a Value list from a vector of strings, keeping order and duplicates; an empty vector
    // gives an empty list.
    auto texts = [](const std::vector<std::string>& v) {
      zv::ValueList out(v.begin(), v.end());
      return Value::list(std::move(out));
    };
    const Value got = rmt::test_get_paths_matching_keynames_target_new(
        texts(keynames), Value(target), texts(res), Value(testpatt), Value(statepatt),
        Value(statuspatt), Value(runname), area);
    std::vector<std::string> paths;
    // Elements that are not text are dropped: an answer of "/a", false, "/b" gives two paths. An
    // answer that is no proper list gives none.
    if (got.is_proper_list())
      for (const auto& p : got.items())
        if (p.is_text()) paths.push_back(p.as_text());
    return paths;
  });
}

void wire_server_selection() {
  // Takes the place of the function set by wire_remote_call_path, so the registry no longer goes
  // through the rmt seam.
  tasks::set_kind_run([](int run_id, const zelvar::area& area) { server::kind_run(run_id, area); });
  // The transports ask the server selection whether a server of the run
  // already answers before they start one.
  http_transport::set_check_if_running(
      [](int run_id, const zelvar::area& area) { return server::check_if_running(run_id, area); });
  nmsg_transport::set_check_if_running(
      [](int run_id, const zelvar::area& area) { return server::check_if_running(run_id, area); });
  // Start from the current seams, since set_seams takes the whole structure: a fresh one would
  // drop the fields not assigned here.
  rpc_transport::Seams r = rpc_transport::seams();
  r.check_if_running = [](int run_id, const zelvar::area& area) {
    return server::check_if_running(run_id, area);
  };
  r.try_running = [](int run_id, const zelvar::area& area) { server::try_running(run_id, area); };
  rpc_transport::set_seams(std::move(r));

  // As with the rpc seams, only the four fields below change.
  rmt::Seams s = rmt::seams();
  s.kind_run = [](int run_id, const zelvar::area& area) { server::kind_run(run_id, area); };
  s.client_setup = [](int run_id, const zelvar::area& area) {
    // The area arrives const, so setup works on a copy. Whatever it changes there ends with this
    // call and does not reach the caller's area.
    zelvar::area own = area;
    return client::setup(run_id, own, 10, area.remote);
  };
  s.nmsg_send_receive = [](int run_id, const http_transport::conn_ptr& conn, std::string_view cmd,
                           const Value& params) {
    return nmsg_transport::client_api_send_receive(run_id, conn, cmd, params);
  };
  s.nmsg_close = [](const http_transport::conn_ptr& conn) { nmsg_transport::close_socket(conn); };
  rmt::set_seams(std::move(s));
}

// The order matters because both parts set the registry's server start and the later one stays.
// Run the other way round, the registry would be left going through the rmt seam.
void wire_remote_layer() {
  wire_remote_call_path();
  wire_server_selection();
}

}  // namespace wiring
