// Run rows of main.db: registering a run (or reviving a removed one), its
// record, comment, event time, lock state and status, and its removal with
// its tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/zelvar.hpp"
#include "db/records.hpp"
#include "db/runkeys.hpp"
#include "platform/value.hpp"

namespace db {

// The fields every run row holds after its key values.
inline const std::vector<std::string> std_run_fields{"id",     "runname", "state",
                                                     "status", "owner",   "event_time"};

// The result of db:get-run-info: the header (keys, then std_run_fields) and
// the run's single row; no row for a missing or removed run.
struct run_record {
  std::vector<std::string> header;
  std::optional<zv::ValueList> row;
};

// db:register-run: the run's id. A run of that name and those key values
// keeps its row; a removed one is revived with the new state and status.
// Nothing (and no row written) without a run name, with a missing value or
// with a name that is not a key.
std::optional<std::int64_t> register_run(dbstruct& h, const zelvar::area& area,
                                         const keyval_list& keyvals,
                                         const std::optional<std::string>& runname,
                                         const std::string& state, const std::string& status,
                                         const std::string& user);
// db:get-run-info
run_record get_run_info(dbstruct& h, const zelvar::area& area, int run_id);
// db:set-comment-for-run
void set_comment_for_run(dbstruct& h, const zelvar::area& area, int run_id,
                         const std::string& comment);
// db:delete-run: state "deleted" with an empty comment; its tests DELETED,
// its steps and data gone. The run files stay.
void delete_run(dbstruct& h, const zelvar::area& area, int run_id);
// db:update-run-event_time
void update_run_event_time(dbstruct& h, const zelvar::area& area, int run_id);
// db:lock/unlock-run: state "locked" unless only unlock is asked; logged in
// access_log.
void lock_unlock_run(dbstruct& h, const zelvar::area& area, int run_id, bool lock, bool unlock,
                     const std::string& user);
// db:set-run-status: the comment too when a message is given.
void set_run_status(dbstruct& h, const zelvar::area& area, int run_id, const std::string& status,
                    const std::optional<std::string>& msg);
// db:get-run-status: "n/a" for an unknown run.
std::string get_run_status(dbstruct& h, const zelvar::area& area, int run_id);
// db:get-run-name-from-id
std::optional<std::string> get_run_name_from_id(dbstruct& h, const zelvar::area& area, int run_id);

}  // namespace db

namespace runs {

// runs:get-std-run-fields: the column text (names joined by ",") and the
// header, the keys followed by the further columns.
std::pair<std::string, std::vector<std::string>> get_std_run_fields(
    const std::vector<std::string>& keys, const std::vector<std::string>& remfields);

}  // namespace runs
