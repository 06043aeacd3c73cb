// The task queue (table tasks_queue of main.db): requested work on runs,
// claimed by one process at a time, reset when its claimer went silent, and
// handed to the procedure registered for its action.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/zelvar.hpp"
#include "db/records.hpp"

namespace tasks {

// tasks:task: a row in table order.
struct task {
  std::int64_t id = 0;
  std::string action;
  std::string owner;
  std::string state;
  std::string target;
  std::string name;
  std::string testpatt;
  std::string keylock;
  std::string params;
  std::int64_t creation_time = 0;
  std::int64_t execution_time = 0;
  // The proof that its owner queued it (stores/task_proof.hpp), when the
  // claim read one; not part of the row's printed form.
  std::string proof;
  zv::Value to_value() const;  // the 11-slot vector
};

// A queue record: the first nine columns, as the remote layer carries them.
struct queue_record {
  std::int64_t id = 0;
  std::string action;
  std::string owner;
  std::string state;
  std::string target;
  std::string name;
  std::string testpatt;
  std::string keylock;
  std::string params;
  zv::Value to_value() const;  // a list of nine
  static queue_record from_value(const zv::Value& v);
  bool operator==(const queue_record&) const = default;
};

// pid-host-user of this process, as it marks the tasks it claims.
std::string claim_key();

void add(db::dbstruct& h, const zelvar::area& area, const std::string& action,
         const std::string& owner, const std::string& target, const std::string& runname,
         const std::string& testpatt, const std::optional<std::string>& params);

// Queues a task owned by this user with its proof, so that this user's
// monitors run it. False (nothing queued) when this user has no usable task
// secret or the database refused the write.
bool add_own(db::dbstruct& h, const zelvar::area& area, const std::string& action,
             const std::string& target, const std::string& runname, const std::string& testpatt,
             const std::string& params);

// tasks:add-from-params: queues one task of the action for the target that
// key_values give the keys, with the run name, test patterns (default "%")
// and params of run_vars ("runname", "testpatts", "params"), owned by this
// user and with its proof (add_own). A key without a value, an empty run
// name or params that a task may not carry are refused through
// program::message_window, and nothing is queued; true when a task was.
bool add_from_params(db::dbstruct& h, const zelvar::area& area, const std::string& action,
                     const std::vector<std::string>& keys,
                     const std::unordered_map<std::string, std::string>& key_values,
                     const std::unordered_map<std::string, std::string>& run_vars);

// tasks:snag-a-task: claims one eligible task ("new", "reset", or "waiting"
// and last claimed more than 10 s ago), chosen at random, in one write
// transaction, so that no two claimers ever hold the same task. False when
// nothing was eligible (then nothing is written).
std::optional<task> snag_a_task(db::dbstruct& h, const zelvar::area& area);

// Sets at most two tasks "inprogress" for more than 700 s back to "reset".
void reset_stuck_tasks(db::dbstruct& h, const zelvar::area& area);

// The procedures that carry out a claimed task, by action (run, remove,
// lock, rollup, updatemeta, kill). An empty function removes one.
using Handler = std::function<zv::Value(db::dbstruct& h, const task& t)>;
// handler: tasks::set_handler
void set_handler(const std::string& action, Handler handler);

// What a monitor claims: one eligible task (as snag_a_task) that its own
// user queued, with a valid proof and params a task may carry; never a run
// launcher's own "run-tests" record. A task it will not run stays as it is,
// untouched; each is reported once by a WARNING, unless its id is in
// `refused` already (where it is then put).
std::optional<task> claim_own_task(db::dbstruct& h, const zelvar::area& area,
                                   std::set<std::int64_t>& refused);

// tasks:process-queue: claims a task with claim_own_task and hands it to its
// action's handler; the handler's result, nothing when no task was claimed.
// A task whose action has no handler is set "killed" with "WARNING: task N:
// no handler for ACTION". Without `refused`, one set for the process's life
// is used.
std::optional<zv::Value> process_queue(db::dbstruct& h, const zelvar::area& area,
                                       std::set<std::int64_t>* refused = nullptr);

// Every task, oldest creation_time first; types and states filter nothing.
std::vector<task> get_tasks(db::dbstruct& h, const zelvar::area& area,
                            const std::vector<std::string>& types = {},
                            const std::vector<std::string>& states = {});

// Tasks of the target and run name whose state, action and test pattern are
// LIKE the patterns. Database errors reach the caller.
std::vector<queue_record> find_task_queue_records(db::dbstruct& h, const zelvar::area& area,
                                                  const std::string& target,
                                                  const std::string& run_name,
                                                  const std::string& test_patt,
                                                  const std::string& state_patt,
                                                  const std::string& action_patt);

// The first task whose params, state, action and test pattern are LIKE the
// patterns; nothing when none or on an error.
std::optional<queue_record> get_records_given_param_key(db::dbstruct& h, const zelvar::area& area,
                                                        const std::string& param_key,
                                                        const std::string& state_patt,
                                                        const std::string& action_patt,
                                                        const std::string& test_patt);
std::optional<std::int64_t> param_key_to_id(db::dbstruct& h, const zelvar::area& area,
                                            const std::string& task_params);

void set_state(db::dbstruct& h, const zelvar::area& area, std::int64_t task_id,
               const std::string& state);
// Every task whose params are LIKE param_key.
void set_state_given_param_key(db::dbstruct& h, const zelvar::area& area,
                               const std::string& param_key, const std::string& new_state);
// Deletes the tasks whose ids the comma-separated text names; pieces that
// are not whole numbers are skipped.
void remove_queue_entries(db::dbstruct& h, const zelvar::area& area, const std::string& task_ids);

// The listing of the monitor window: a padded header, "\n", a line per task.
std::string tasks_to_text(const std::vector<task>& tasks);

}  // namespace tasks

namespace keys {
// keys:key-vals-hash->target: the values of the key records' names (slot 0)
// joined by "/", the empty text for a missing one.
std::string key_vals_hash_to_target(const std::vector<zv::Value>& key_records,
                                    const std::unordered_map<std::string, std::string>& params);
}  // namespace keys
