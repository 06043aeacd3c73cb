// The one road by which run orchestration sets a test's state, status and
// comment, and the test's triggers that run after every such change: shell
// commands that section "triggers" of its testconfig names under
// STATE/STATUS, STATE/ and /STATUS.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/zelvar.hpp"
#include "db/records.hpp"

namespace zv {

using OptText = std::optional<std::string>;

// zv:test-set-state-status-by-id: writes what is given (state and status
// together in one statement), then runs the triggers. False, with an ERROR
// line and the call chain, when an id is missing; nothing is written then.
bool test_set_state_status_by_id(std::optional<int> run_id, std::optional<std::int64_t> test_id,
                                 const OptText& newstate, const OptText& newstatus,
                                 const OptText& newcomment, const zelvar::area& area);

// zv:test-set-state-status-by-testname: the same for the test's id.
bool test_set_state_status_by_testname(std::optional<int> run_id, const std::string& test_name,
                                       const std::string& item_path, const OptText& newstate,
                                       const OptText& newstatus, const OptText& newcomment,
                                       const zelvar::area& area);

// zv:process-triggers: starts, without waiting, the commands configured for
// the state and status (the given ones, else the record's). Each gets the
// test id, the run directory and its key as three quoted words. Nothing runs
// when the run directory is gone.
void process_triggers(int run_id, std::int64_t test_id, const OptText& newstate,
                      const OptText& newstatus, const zelvar::area& area);
// The same given the test's record: what code inside a server runs, which
// reads the record through the server's own handle set.
void run_triggers(const db::test& record, const OptText& newstate, const OptText& newstatus,
                  const zelvar::area& area);

}  // namespace zv
