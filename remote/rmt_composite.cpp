// The remote procedures that check their arguments first or make several
// calls: the guarded test queries, the fan-out over many runs, the paths of
// matching runs, incomplete tests, a test's record in an earlier run and a
// step's state and status.
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "common/debug.hpp"
#include "common/items.hpp"
#include "db/unusable_file.hpp"
#include "platform/clock.hpp"
#include "platform/fatal.hpp"
#include "remote/http_transport.hpp"
#include "remote/rmt.hpp"
#include "remote/rmt_db.hpp"

namespace rmt {

namespace {

// The empty list passes as well, so callers that need an element also test items().empty().
bool is_list(const Value& v) { return v.is_proper_list(); }

// Text and symbols give their own characters, anything else its display form, so names and
// patterns may arrive as any kind of value.
std::string text_of(const Value& v) {
  return v.is_text() || v.is_symbol() ? v.as_string() : v.display();
}

// rows must be a list: callers test is_list first, since a failed call may hand back false.
void append(zv::ValueList& out, const Value& rows) {
  out.insert(out.end(), rows.items().begin(), rows.items().end());
}

}  // namespace

// Both ids must be whole numbers; otherwise a warning is printed and false returned without
// sending anything. The caller cannot tell a failed local run from a missing test here;
// get_test_info_by_id_checked can.
Value get_test_info_by_id(const Value& run_id, const Value& test_id, const area_t& area) {
  if (run_id.is_integer() && test_id.is_integer())
    return send("get-test-info-by-id", static_cast<int>(run_id.as_integer()),
                Value::list({run_id, test_id}), area);
  debug::print(0, "WARNING: Bad data handed to rmt:get-test-info-by-id run-id=", run_id,
               ", test-id=", test_id);
  debug::print(0, "  called from rmt:get-test-info-by-id");
  return Value(false);
}

// Turns a reply of the wrong shape into not_found, so a vector of 14 fields counts as no record.
// The short value stays in got.value, so callers must go by the kind. A failed call keeps its kind
// and reason.
Checked get_test_info_by_id_checked(int run_id, std::int64_t test_id, const area_t& area) {
  Checked got = send_checked("get-test-info-by-id", run_id,
                             Value::list({Value(run_id), Value(test_id)}), area);
  // A record is a row of the tests table (15 fields at least, as a widened
  // short row has); anything shorter is none.
  if (got.found() && !((got.value.is_vector() || got.value.is_proper_list()) &&
                       got.value.size() >= 15))
    got.kind = Checked::Kind::not_found;
  return got;
}

// Maps the three outcomes of send_checked: a failure throws, not found gives nullopt, found gives
// the value. This keeps callers from taking an unreadable record for a missing one.
std::optional<Value> found_or_throw(const Checked& got, const std::string& what) {
  if (got.failed()) {
    try {
      // Rethrowing is how the stored exception's type is tested. A local run that gave up with
      // false leaves only a reason and no exception, and goes straight to read_failed.
      if (got.error) std::rethrow_exception(got.error);
    } catch (const db::unusable_file&) {
      // An unusable file keeps its own type so that callers can catch it apart; other exceptions
      // are swallowed below and become read_failed.
      throw;
    } catch (...) {
    }
    throw read_failed("cannot read " + what + " (" + got.reason + ")");
  }
  if (!got.found()) return std::nullopt;
  return got.value;
}

namespace {
std::string record_of(int run_id, std::int64_t test_id) {
  return "the record of test " + std::to_string(test_id) + " of run " + std::to_string(run_id);
}
}  // namespace

std::optional<db::test> test_record(int run_id, std::int64_t test_id, const area_t& area) {
  const auto row =
      found_or_throw(get_test_info_by_id_checked(run_id, test_id, area), record_of(run_id, test_id));
  // Must come before from_value, which then gets a row that has passed the check on 15 fields.
  if (!row) return std::nullopt;
  return db::test::from_value(*row);
}

std::optional<std::int64_t> test_id_of(int run_id, const std::string& testname,
                                       const std::string& item_path, const area_t& area) {
  Checked got = send_checked("get-test-id", run_id,
                             Value::list({Value(run_id), Value(testname), Value(item_path)}), area);
  // Without this a reply that is no whole number would reach as_integer below.
  if (got.found() && !got.value.is_integer()) got.kind = Checked::Kind::not_found;
  // The item path is joined only when there is one: test build with item fast in run 7 reads "the
  // id of test build/fast of run 7", without an item "the id of test build of run 7".
  const auto id = found_or_throw(got, "the id of test " + testname +
                                          (item_path.empty() ? "" : "/" + item_path) + " of run " +
                                          std::to_string(run_id));
  if (!id) return std::nullopt;
  return id->as_integer();
}

// Only a vector is accepted here, while get_test_info_by_id_checked takes a list too. Throws when
// the read failed, and gives nullopt for a missing or misshapen record.
std::optional<Value> test_state_status_record(int run_id, std::int64_t test_id,
                                              const area_t& area) {
  Checked got = send_checked("get-testinfo-state-status", run_id,
                             Value::list({Value(run_id), Value(test_id)}), area);
  // A short record has the state and the status in slots 3 and 4.
  if (got.found() && !(got.value.is_vector() && got.value.size() >= 5))
    got.kind = Checked::Kind::not_found;
  return found_or_throw(got, record_of(run_id, test_id));
}

// A run id that is no whole number is reported and gives the empty list; a read that failed throws
// instead.
Value get_tests_for_run(const Value& run_id, const Value& testpatt, const Value& states,
                        const Value& statuses, const Value& offset, const Value& limit,
                        const Value& not_in, const Value& sort_by, const Value& sort_order,
                        const Value& qryvals, const area_t& area) {
  if (run_id.is_integer()) {
    const int run = static_cast<int>(run_id.as_integer());
    const Checked got = send_checked("get-tests-for-run", run,
                                     Value::list({run_id, testpatt, states, statuses, offset,
                                                  limit, not_in, sort_by, sort_order, qryvals}),
                                     area);
    // A list that could not be read is no run without tests.
    if (got.failed()) found_or_throw(got, "the tests of run " + std::to_string(run));
    // Not found is a good answer here: a run without matching tests has an empty list, which
    // send_checked classes as not_found.
    return got.value;
  }
  debug::print(0, "ERROR: rmt:get-tests-for-run called with bad run-id=", run_id);
  debug::print(0, "  called from rmt:get-tests-for-run");
  return Value::nil();
}

// Queries the runs in parallel and joins their rows into one list. Rows come in the order in which
// the queries end, not in the order of run_ids. False for run_ids means all runs.
Value get_tests_for_runs_mindata(const Value& run_ids, const Value& testpatt, const Value& states,
                                 const Value& status, const Value& not_in, const area_t& area) {
  const Value ids = run_ids.is_false() ? get_all_run_ids(area) : run_ids;
  if (!is_list(ids) || ids.items().empty()) return Value::nil();

  // Guards alive, result and fatal, which the query threads share with this one.
  std::mutex m;
  std::condition_variable done;
  int alive = 0;
  zv::ValueList result;
  std::vector<std::thread> threads;
  std::exception_ptr fatal;
  for (const Value& id : ids.items()) {
    {
      // At most six query threads at a time: wait for one to end.
      std::unique_lock lock(m);
      // With six threads counted the wait holds until one brings alive down to 5; the increment
      // then makes it six again.
      done.wait(lock, [&] { return alive <= 5; });
      // Counted here and not in the new thread, so that the next pass sees the thread even if it
      // has not begun to run.
      ++alive;
    }
    // Each thread has its own copy of id and uses the other locals by reference, so no path may
    // leave this function before the joins below.
    threads.emplace_back([&, id] {
      Value rows(false);
      try {
        const int run = id.is_integer() ? static_cast<int>(id.as_integer()) : 0;
        rows = send("get-tests-for-run-mindata", run,
                    Value::list({id, testpatt, states, status, not_in}), area);
      } catch (const zv::Fatal&) {
        // An exception leaving a thread would end the process, so the first fatal one is carried
        // to the caller's thread. This inner lock ends with the handler, before the same mutex is
        // locked again below.
        std::lock_guard lock(m);
        if (!fatal) fatal = std::current_exception();
      } catch (...) {
        // A failed run is left out like one that did not answer with a list.
        rows = Value(false);
      }
      // Taken only after the query has returned; holding it during send would make the queries run
      // one by one.
      std::lock_guard lock(m);
      if (is_list(rows)) {
        append(result, rows);
      } else {
        debug::print(0, "ERROR: get-tests-for-run-mindata failed for run-id ", id, ", testpatt ",
                     testpatt, ", states ", states, ", status ", status, ", not-in ", not_in);
      }
      // Must be reached on failed queries too, or the starting loop could wait for ever.
      --alive;
      done.notify_all();
    });
    zv::clock::sleep(0.05);
  }
  for (auto& t : threads) t.join();
  // Only after the joins, as the threads still use the locals. The rows gathered so far are
  // dropped.
  if (fatal) std::rethrow_exception(fatal);
  return Value::list(std::move(result));
}

// Finds the matching runs first, then asks them one after another and joins their paths in the
// order of the run ids. A run that does not answer with a list adds nothing.
Value test_get_paths_matching_keynames_target_new(const Value& keynames, const Value& target,
                                                  const Value& res, const Value& testpatt,
                                                  const Value& statepatt, const Value& statuspatt,
                                                  const Value& runname, const area_t& area) {
  // The order differs from this function's own: runname comes before testpatt here. All are
  // Values, so a swap would compile.
  const Value ids = get_run_ids_matching_target(keynames, target, res, runname, testpatt, statepatt,
                                                statuspatt, area);
  zv::ValueList paths;
  if (!is_list(ids)) return Value::nil();
  for (const Value& id : ids.items()) {
    if (!id.is_integer()) continue;
    const Value got = send(
        "test-get-paths-matching-keynames-target-new", static_cast<int>(id.as_integer()),
        Value::list({id, keynames, target, res, testpatt, statepatt, statuspatt, runname}), area);
    if (is_list(got)) append(paths, got);
  }
  return Value::list(std::move(paths));
}

// Marks only when the first call says there is something to mark, and returns false otherwise;
// after marking it returns the warning lines.
Value find_and_mark_incomplete(int run_id, const Value& ovr_deadtime, const area_t& area) {
  const Value params = Value::list({run_id, ovr_deadtime});
  if (!send("have-incompletes?", run_id, params, area).is_true()) return Value(false);
  const Value lines = send("mark-incomplete", run_id, params, area);
  // Served by the run's server, the warnings went to its log: the caller
  // shows them as well. Run here, they are printed already.
  if (http_transport::get_conn(nullptr, run_id) && lines.is_proper_list())
    for (const Value& line : lines.items())
      if (line.is_text()) debug::print(0, line.as_text());
  return lines;
}

void find_and_mark_incomplete_all_runs(const area_t& area, const Value& ovr_deadtime) {
  const Value ids = get_all_run_ids(area);
  if (!is_list(ids)) return;
  for (const Value& id : ids.items())
    if (id.is_integer())
      find_and_mark_incomplete(static_cast<int>(id.as_integer()), ovr_deadtime, area);
}

// Goes through the earlier runs in the order get_prev_run_ids gives and returns the first row of
// the first run that has the test, or false.
Value get_previous_test_run_record(int run_id, const Value& test_name, const Value& item_path,
                                   const area_t& area) {
  const Value keyvals = get_key_val_pairs(run_id, area);
  const Value keys = get_keys(area);
  // These serve the debug line below: keys os and arch give "os,arch" and "os=? AND arch=?".
  std::string selstr, qrystr;
  if (is_list(keys)) {
    for (const Value& k : keys.items()) {
      if (!selstr.empty()) {
        selstr += ",";
        qrystr += " AND ";
      }
      selstr += text_of(k);
      qrystr += text_of(k) + "=?";
    }
  }
  if (keyvals.is_false()) return Value(false);
  const Value prev = get_prev_run_ids(run_id, area);
  debug::print(4, "selstr: ", selstr, ", qrystr: ", qrystr, ", keyvals: ", keyvals,
               ", previous run ids found: ", prev);
  if (!is_list(prev) || prev.items().empty()) return Value(false);
  // The slash is there even without an item: test build with an empty item path gives "build/".
  const Value pattern(text_of(test_name) + "/" + text_of(item_path));
  const auto& ids = prev.items();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const Value rows = get_tests_for_run(ids[i], pattern, Value::nil(), Value::nil(), false, false,
                                         false, false, false, false, area);
    debug::print(4, "Got tests for run-id ", ids[i], ", test-name ", test_name, ", item-path ",
                 item_path, ": ", rows);
    const bool none = !is_list(rows) || rows.items().empty();
    // An empty run is passed over unless it is the last. With ids 9, 7, 4 and no rows in 9, a row
    // in 7 is returned and 4 is not asked.
    if (none && i + 1 < ids.size()) continue;
    return none ? Value(false) : rows.items().front();
  }
  return Value(false);
}

Value teststep_set_status(int run_id, int test_id, const Value& teststep_name,
                          const Value& state_in, const Value& status_in, const Value& comment,
                          const Value& logfile, const area_t& area) {
  const bool state_ok = items::check_valid_items("state", text_of(state_in), area).has_value();
  const bool status_ok = items::check_valid_items("status", text_of(status_in), area).has_value();
  // An invalid value is only warned about and still sent below. When both are invalid the warning
  // names the status alone.
  if (!state_ok || !status_ok)
    debug::print(3, "WARNING: Invalid ", status_ok ? "state" : "status", " value \"",
                 text_of(status_ok ? state_in : status_in),
                 "\", update your validvalues section in zelvar.config");
  return send("teststep-set-status!", run_id,
              Value::list({run_id, test_id, teststep_name, state_in, status_in, comment, logfile}),
              area);
}

tdb::handle open_test_db_by_test_id(int run_id, int test_id, const area_t& area,
                                    const Value& work_area) {
  // A work area given as text saves the call that asks for the run directory.
  const Value path =
      work_area.is_text() ? work_area : test_get_rundir_from_test_id(run_id, test_id, area);
  debug::print(3, "TEST PATH: ", path);
  // A path that is not text, such as false, is passed on as no path; the handle may come back
  // empty, so callers test it.
  return tdb::open_test_db(
      path.is_text() ? std::optional<std::string>(path.as_text()) : std::nullopt, area);
}

Value read_test_data(int run_id, int test_id, const Value& categorypatt, const area_t& area,
                     const Value& work_area) {
  tdb::handle t = open_test_db_by_test_id(run_id, test_id, area, work_area);
  if (!t) return Value::nil();
  zv::ValueList rows;
  // The handle is given up to the reader, so t must not be used after this.
  for (const auto& row : tdb::read_test_data(std::move(t), test_id, text_of(categorypatt)))
    rows.push_back(row.to_value());
  return Value::list(std::move(rows));
}

}  // namespace rmt
