/*
 * Puts requested work into the tasks_queue table, claims it for one process at a time and runs the
 * handler registered for its action. add_from_params checks what was typed and passes it to
 * add_own, which stores the row and its proof in one transaction. process_queue claims through
 * claim_own_task, which skips rows without a valid proof, and then calls the handler. A claim
 * writes state, keylock and execution_time together; reset_stuck_tasks uses that time to give
 * silent claims back. Handlers and the set of refused ids are shared by the process, each under
 * its own mutex, and neither mutex is held while the database is claimed from or a handler runs.
 */
#include "stores/tasks_queue.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <mutex>

#include "common/debug.hpp"
#include "common/program.hpp"
#include "db/files.hpp"
#include "db/rundb.hpp"
#include "platform/text.hpp"
#include "stores/identity.hpp"
#include "stores/task_proof.hpp"

namespace tasks {

namespace {

using zv::sqlite::Cell;
using zv::sqlite::Row;

// The order is a contract: to_task reads the cells by position, and claim_own_task adds the proof
// as a twelfth column behind these eleven.
constexpr const char* task_columns =
    "id,action,owner,state,target,name,testpatt,keylock,params,creation_time,execution_time";
// The first nine of task_columns, without the two times, in the order to_record reads them.
constexpr const char* record_columns = "id,action,owner,state,target,name,testpatt,keylock,params";
// Kept in parentheses so that it can be joined to other conditions with AND. The claims use it
// twice, to choose a row and again in the UPDATE that takes it. A task "waiting" with
// execution_time 1000 is passed over at 1010 and can be claimed from 1011 on.
constexpr const char* eligible =
    "(state='new' OR state='reset' OR (state='waiting' AND "
    "CAST(strftime('%s','now') AS INTEGER) - execution_time > 10))";

// Guards handlers. It is held only to change the map or copy a handler out of it, not while one
// runs.
std::mutex handlers_mutex;
std::unordered_map<std::string, Handler> handlers;

// The tasks a monitor refused, for the life of a process that has no set
// of its own.
std::mutex refused_mutex;
// Guarded by refused_mutex. Ids are only added, so a task refused once is not reported again by
// calls that use this set.
std::set<std::int64_t> process_refused;

// The proofs of who queued a task, beside the queue (stores/task_proof.hpp).
constexpr const char* proofs_table =
    "CREATE TABLE IF NOT EXISTS tasks_proofs (task_id INTEGER PRIMARY KEY, proof TEXT NOT NULL);";

// Reads a cell leniently: a real loses its fraction (7.9 gives 7), text counts up to its first
// non-digit ("12ab" gives 12), and NULL, other text or a number too large for 64 bits gives 0.
std::int64_t as_int(const Cell& c) {
  if (auto* i = std::get_if<std::int64_t>(&c)) return *i;
  if (auto* d = std::get_if<double>(&c)) return static_cast<std::int64_t>(*d);
  if (auto* s = std::get_if<std::string>(&c)) {
    try {
      return std::stoll(*s);
    } catch (const std::exception&) {
      // Not a number: 0, as for any other text.
    }
  }
  return 0;
}

// Needs a row selected with task_columns. The last field, the proof, is left empty because it is
// not a column of the queue; claim_own_task fills it in.
task to_task(const Row& r) {
  using zv::sqlite::to_text;
  return task{as_int(r[0]),  to_text(r[1]), to_text(r[2]), to_text(r[3]),
              to_text(r[4]), to_text(r[5]), to_text(r[6]), to_text(r[7]),
              to_text(r[8]), as_int(r[9]),  as_int(r[10]), std::string()};
}

// Needs a row selected with record_columns; the cells are taken by position.
queue_record to_record(const Row& r) {
  using zv::sqlite::to_text;
  return queue_record{as_int(r[0]),  to_text(r[1]), to_text(r[2]), to_text(r[3]), to_text(r[4]),
                      to_text(r[5]), to_text(r[6]), to_text(r[7]), to_text(r[8])};
}

// The values as one written list, handed to db::with_db along with the operation's name.
std::string printed_params(std::initializer_list<std::string> values) {
  zv::ValueList items;
  for (const auto& v : values) items.emplace_back(v);
  return zv::Value::list(items).write();
}

// Accepts digits only, so "-1", "+1" and "1.5" give nothing. The limit of 18 digits keeps
// std::stoll from overflowing: 999999999999999999 still fits in 64 bits, while some numbers of 19
// digits do not.
std::optional<std::int64_t> whole_number(const std::string& s) {
  if (s.empty() || s.size() > 18 || !std::all_of(s.begin(), s.end(), ::isdigit))
    return std::nullopt;
  return std::stoll(s);
}

// The width is a minimum: "run" at width 5 gets two blanks, but a longer text is not cut and
// pushes the rest of its line to the right.
std::string pad(const std::string& s, int width) { return fmt::format("{:<{}}", s, width); }

}  // namespace

zv::Value task::to_value() const {
  return zv::Value::vector({id, action, owner, state, target, name, testpatt, keylock, params,
                            creation_time, execution_time});
}

zv::Value queue_record::to_value() const {
  return zv::Value::list({id, action, owner, state, target, name, testpatt, keylock, params});
}

// A value that is no list or vector, or has fewer than nine slots, gives an empty record with id
// 0. Slots after the ninth are ignored, an id that is no integer becomes 0, and other slots that
// are not text are taken in their display form.
queue_record queue_record::from_value(const zv::Value& v) {
  queue_record r;
  if (!(v.is_list() || v.is_vector()) || v.size() < 9) return r;
  auto text = [](const zv::Value& x) { return x.is_text() ? x.as_text() : x.display(); };
  r.id = v[0].is_integer() ? v[0].as_integer() : 0;
  r.action = text(v[1]);
  r.owner = text(v[2]);
  r.state = text(v[3]);
  r.target = text(v[4]);
  r.name = text(v[5]);
  r.testpatt = text(v[6]);
  r.keylock = text(v[7]);
  r.params = text(v[8]);
  return r;
}

std::string claim_key() {
  return std::to_string(::getpid()) + "-" + stores::host_name() + "-" + stores::login_name();
}

// Writes the queue row alone, without a row in tasks_proofs; add_own is the way to queue a task
// that claim_own_task will run. Params that were not given are stored as the empty text.
void add(db::dbstruct& h, const zelvar::area& area, const std::string& action,
         const std::string& owner, const std::string& target, const std::string& runname,
         const std::string& testpatt, const std::optional<std::string>& params) {
  db::with_db(
      h, area, 0, db::rw::mod,
      [&](db::Connection& c) {
        c.run(
            "INSERT INTO tasks_queue (action,owner,state,target,name,testpatt,params,"
            "creation_time,execution_time) VALUES (?,?,'new',?,?,?,?,"
            "CAST(strftime('%s','now') AS INTEGER),0);",
            {action, owner, target, runname, testpatt, params.value_or("")});
      },
      "tasks:add", printed_params({action, owner, target, runname, testpatt, params.value_or("")}));
}

// The secret is fetched before the database is touched, so a user without one leaves no half-made
// task behind. The row, its proof and the table of proofs are then written in one transaction, and
// a claimer cannot see the task before its proof.
bool add_own(db::dbstruct& h, const zelvar::area& area, const std::string& action,
             const std::string& target, const std::string& runname, const std::string& testpatt,
             const std::string& params) {
  const auto secret = task_secret();
  if (!secret) return false;
  const std::string owner = stores::login_name();
  bool added = false;
  db::with_db(
      h, area, 0, db::rw::mod,
      [&](db::Connection& c) {
        // The body may be run again after a busy database, so the result starts afresh each time.
        added = false;
        zv::sqlite::Transaction tx(c);
        c.exec(proofs_table);
        // Proofs of tasks deleted since (a reused id must not find one).
        c.run("DELETE FROM tasks_proofs WHERE task_id NOT IN (SELECT id FROM tasks_queue);");
        c.run(
            "INSERT INTO tasks_queue (action,owner,state,target,name,testpatt,params,"
            "creation_time,execution_time) VALUES (?,?,'new',?,?,?,?,"
            "CAST(strftime('%s','now') AS INTEGER),0);",
            {action, owner, target, runname, testpatt, params});
        const Cell id(c.last_insert_rowid());
        // The row is read back because the proof covers the id and creation_time, which the
        // database has only just set. Computing it from the arguments would leave those two out.
        auto rows =
            c.query(std::string("SELECT ") + task_columns + " FROM tasks_queue WHERE id=?;", {id});
        if (rows.empty()) return;
        c.run("INSERT OR REPLACE INTO tasks_proofs (task_id,proof) VALUES (?,?);",
              {id, task_proof(*secret, to_task(rows[0]))});
        tx.commit();
        // Set only after the commit, so that true means the row and its proof are both stored.
        added = true;
      },
      "tasks:add", printed_params({action, owner, target, runname, testpatt, params}));
  return added;
}

// The checks run in the order keys, run name, params, and the first that fails shows its message
// and ends the call before anything is written.
bool add_from_params(db::dbstruct& h, const zelvar::area& area, const std::string& action,
                     const std::vector<std::string>& keys,
                     const std::unordered_map<std::string, std::string>& key_values,
                     const std::unordered_map<std::string, std::string>& run_vars) {
  // A missing entry reads as the empty text, so the checks below treat it like one left blank.
  auto typed = [](const std::unordered_map<std::string, std::string>& m, const std::string& k) {
    auto it = m.find(k);
    return it == m.end() ? std::string() : it->second;
  };
  for (const auto& key : keys) {
    // Trimming serves the test only: the value goes into the target as it was typed, blanks
    // included.
    if (zv::trim(typed(key_values, key)).empty()) {
      program::message_window("Give a value for key " + key + " before queueing a " + action +
                              " task");
      return false;
    }
  }
  const std::string runname = typed(run_vars, "runname");
  if (zv::trim(runname).empty()) {
    program::message_window("Give a run name before queueing a " + action + " task");
    return false;
  }
  std::string testpatt = typed(run_vars, "testpatts");
  if (testpatt.empty()) testpatt = "%";
  const std::string params = typed(run_vars, "params");
  // claim_own_task makes the same check on the stored params. Refusing here tells the user at once
  // instead of queueing a task that would stay unclaimed.
  if (auto bad = refused_param(params)) {
    program::message_window("A task's params may not carry " + *bad + "; no " + action +
                            " task queued");
    return false;
  }
  // Each key is wrapped in a list of one because key_vals_hash_to_target takes the name from slot
  // 0 of a record. Keys a and b with the values x and y give the target "x/y".
  std::vector<zv::Value> key_records;
  for (const auto& key : keys) key_records.push_back(zv::Value::list({zv::Value(key)}));
  if (!add_own(h, area, action, keys::key_vals_hash_to_target(key_records, key_values), runname,
               testpatt, params)) {
    program::message_window("The " + action + " task could not be queued: see the WARNING " +
                            "on the standard error");
    return false;
  }
  return true;
}

// Takes an eligible row of whatever owner or action and looks at no proof, unlike claim_own_task.
// The early returns leave claimed empty and skip the commit.
std::optional<task> snag_a_task(db::dbstruct& h, const zelvar::area& area) {
  const std::string key = claim_key();
  std::optional<task> claimed;
  db::with_db(
      h, area, 0, db::rw::mod,
      [&](db::Connection& c) {
        zv::sqlite::Transaction tx(c);
        auto pick = c.query(std::string("SELECT id FROM tasks_queue WHERE ") + eligible +
                            " ORDER BY random() LIMIT 1;");
        if (pick.empty()) return;
        const Cell id = pick[0][0];
        // The condition is repeated here so that the row is taken only if it is still eligible;
        // the count of changed rows then tells whether this process got it.
        c.run(std::string("UPDATE tasks_queue SET keylock=?, state='inprogress', "
                          "execution_time=CAST(strftime('%s','now') AS INTEGER) "
                          "WHERE id=? AND ") +
                  eligible + ";",
              {key, id});
        if (c.changes() != 1) return;
        // Read after the UPDATE, so the task returned shows "inprogress", this process's key and
        // the new execution_time.
        auto rows =
            c.query(std::string("SELECT ") + task_columns + " FROM tasks_queue WHERE id=?;", {id});
        if (rows.empty()) return;
        tx.commit();
        claimed = to_task(rows[0]);
      },
      "tasks:snag-a-task");
  return claimed;
}

// The longest-held claims go first, and five stuck tasks need three calls (2, 2 and 1). The age
// counts from the claim, as set_state does not touch execution_time.
void reset_stuck_tasks(db::dbstruct& h, const zelvar::area& area) {
  db::with_db(
      h, area, 0, db::rw::mod,
      [&](db::Connection& c) {
        c.run(
            "UPDATE tasks_queue SET state='reset' WHERE id IN (SELECT id FROM tasks_queue "
            "WHERE state='inprogress' AND CAST(strftime('%s','now') AS INTEGER) - "
            "execution_time > 700 ORDER BY execution_time ASC LIMIT 2);");
      },
      "tasks:reset-stuck-tasks");
}

// A second handler for an action replaces the first. A call already under way keeps the copy that
// process_queue made.
void set_handler(const std::string& action, Handler handler) {
  std::lock_guard g(handlers_mutex);
  if (handler)
    handlers[action] = std::move(handler);
  else
    handlers.erase(action);
}

// Works in three steps: note the eligible tasks of other owners, search this user's own in random
// order for one that passes both checks, then mark that one as snag_a_task does. Refusals are only
// gathered inside the transaction; refused changes after it.
std::optional<task> claim_own_task(db::dbstruct& h, const zelvar::area& area,
                                   std::set<std::int64_t>& refused) {
  const std::string me = stores::login_name();
  const std::string key = claim_key();
  std::optional<task> claimed;
  // Found refused in this claim: reported once the claim is over, so that a
  // claim tried again after a busy database reports nothing twice.
  std::vector<std::pair<std::int64_t, std::string>> refusals;
  db::with_db(
      h, area, 0, db::rw::mod,
      [&](db::Connection& c) {
        claimed.reset();
        refusals.clear();
        zv::sqlite::Transaction tx(c);
        c.exec(proofs_table);
        // Ends in AND so that each of the two queries can add its own condition on the owner.
        const std::string tasks_of =
            std::string(" FROM tasks_queue WHERE ") + eligible + " AND action<>'run-tests' AND ";
        // IFNULL makes a row without an owner count as somebody else's. A plain comparison with
        // NULL is not true in SQL, and such a row would be passed over without a report.
        for (const auto& r : c.query("SELECT id,owner" + tasks_of + "IFNULL(owner,'')<>?;", {me})) {
          const std::int64_t id = as_int(r[0]);
          if (!refused.count(id))
            refusals.emplace_back(id,
                                  debug::concat("WARNING: task ", id, " was queued by ",
                                                zv::sqlite::to_text(r[1]), ", not run by ", me));
        }
        std::optional<task> chosen;
        {
          // The surrounding block ends the life of st before the UPDATE and the commit. Stepping
          // row by row lets the search stop at the first task that passes.
          auto st = c.prepare(std::string("SELECT ") + task_columns +
                              ",(SELECT proof FROM tasks_proofs WHERE task_id=tasks_queue.id)" +
                              tasks_of + "owner=? ORDER BY random();");
          st.bind_all({me});
          while (st.step()) {
            const Row row = st.row();
            task t = to_task(row);
            // Slot 11 is the subquery's column, right behind the eleven of task_columns; it is
            // NULL when the task has no proof.
            t.proof = zv::sqlite::to_text(row[11]);
            std::string why;
            // The proof is checked first, so a task has one reason at most, and params are judged
            // only once the row is known to be this user's.
            if (!has_valid_proof(t))
              why = debug::concat("WARNING: task ", t.id, " carries no proof that ", me,
                                  " queued it, not run");
            else if (auto bad = refused_param(t.params))
              why = debug::concat("WARNING: task ", t.id, ": a task's params may not carry ", *bad,
                                  ", not run");
            // Tasks behind the chosen one are not looked at in this claim; if one of them must be
            // refused, a later claim reports it.
            if (why.empty()) {
              chosen = std::move(t);
              break;
            }
            if (!refused.count(t.id)) refusals.emplace_back(t.id, std::move(why));
          }
        }
        // Committing without a claim keeps the table of proofs if it was made just now. The
        // refusals gathered so far are still reported below.
        if (!chosen) {
          tx.commit();
          return;
        }
        c.run(std::string("UPDATE tasks_queue SET keylock=?, state='inprogress', "
                          "execution_time=CAST(strftime('%s','now') AS INTEGER) "
                          "WHERE id=? AND ") +
                  eligible + ";",
              {key, chosen->id});
        if (c.changes() != 1) return;
        auto rows = c.query(std::string("SELECT ") + task_columns + " FROM tasks_queue WHERE id=?;",
                            {chosen->id});
        if (rows.empty()) return;
        tx.commit();
        claimed = to_task(rows[0]);
        // to_task leaves the proof empty, so it is carried over from the row that was checked.
        claimed->proof = chosen->proof;
      },
      "tasks:snag-a-task");
  // insert tells whether the id is new, which both records the refusal and keeps its line from
  // being printed a second time.
  for (const auto& [id, line] : refusals)
    if (refused.insert(id).second) debug::print(0, line);
  return claimed;
}

// With a set from the caller the claim works on it directly. Otherwise it works on a copy of
// process_refused, whose additions are merged back afterwards.
std::optional<zv::Value> process_queue(db::dbstruct& h, const zelvar::area& area,
                                       std::set<std::int64_t>* refused) {
  std::optional<task> t;
  if (refused) {
    t = claim_own_task(h, area, *refused);
  } else {
    // Not held across the claim, which may wait for the database.
    std::set<std::int64_t> seen;
    {
      std::lock_guard g(refused_mutex);
      seen = process_refused;
    }
    t = claim_own_task(h, area, seen);
    std::lock_guard g(refused_mutex);
    // Merged rather than assigned, so that ids another thread added during the claim are kept.
    process_refused.insert(seen.begin(), seen.end());
  }
  if (!t) return std::nullopt;
  if (!t->action.empty())
    std::cout << "tasks:process-queue task: " << t->to_value().write() << std::endl;
  Handler handler;
  {
    // The handler is copied and the lock released before it runs, so a handler may itself call
    // set_handler without a deadlock.
    std::lock_guard g(handlers_mutex);
    if (auto it = handlers.find(t->action); it != handlers.end()) handler = it->second;
  }
  if (!handler) {
    // Claimed and left "inprogress", it would be reset and claimed again for
    // ever.
    debug::print(0, "WARNING: task ", t->id, ": no handler for ", t->action);
    // "killed" is neither eligible nor looked at by reset_stuck_tasks, so the task is not picked
    // up again.
    set_state(h, area, t->id, "killed");
    return std::nullopt;
  }
  // No state is written after the handler returns. A task that it leaves "inprogress" becomes due
  // for reset_stuck_tasks after 700 s.
  return handler(h, *t);
}

// The times are whole seconds, so the id settles the order of tasks queued within the same second.
std::vector<task> get_tasks(db::dbstruct& h, const zelvar::area& area,
                            const std::vector<std::string>&, const std::vector<std::string>&) {
  std::vector<task> out;
  db::with_db(
      h, area, 0, db::rw::read,
      [&](db::Connection& c) {
        for (const auto& r : c.query(std::string("SELECT ") + task_columns +
                                     " FROM tasks_queue ORDER BY creation_time ASC, id ASC;"))
          out.push_back(to_task(r));
      },
      "tasks:get-tasks");
  return out;
}

std::vector<queue_record> find_task_queue_records(db::dbstruct& h, const zelvar::area& area,
                                                  const std::string& target,
                                                  const std::string& run_name,
                                                  const std::string& test_patt,
                                                  const std::string& state_patt,
                                                  const std::string& action_patt) {
  auto c = db::delay_if_busy(db::get_db(h, area, 0), area);
  if (!c) throw std::runtime_error("tasks:find-task-queue-records: no main database");
  std::vector<queue_record> out;
  // The values are bound in the order of the marks, state, action, test pattern, which differs
  // from the order of the parameters.
  for (const auto& r :
       c->query(std::string("SELECT ") + record_columns +
                    " FROM tasks_queue WHERE target=? AND name=? AND state LIKE ? AND action "
                    "LIKE ? AND testpatt LIKE ?;",
                {target, run_name, state_patt, action_patt, test_patt}))
    out.push_back(to_record(r));
  // The query asks for no order, so this only turns round the order in which the database gave the
  // rows.
  std::reverse(out.begin(), out.end());
  return out;
}

std::optional<queue_record> get_records_given_param_key(db::dbstruct& h, const zelvar::area& area,
                                                        const std::string& param_key,
                                                        const std::string& state_patt,
                                                        const std::string& action_patt,
                                                        const std::string& test_patt) {
  std::optional<queue_record> found;
  try {
    auto c = db::delay_if_busy(db::get_db(h, area, 0), area);
    if (!c) return std::nullopt;
    auto rows = c->query(std::string("SELECT ") + record_columns +
                             " FROM tasks_queue WHERE params LIKE ? AND state LIKE ? AND action "
                             "LIKE ? AND testpatt LIKE ? LIMIT 1;",
                         {param_key, state_patt, action_patt, test_patt});
    if (!rows.empty()) found = to_record(rows[0]);
  } catch (const std::exception&) {
    // To the caller an error looks like no match, whereas find_task_queue_records lets it through.
    return std::nullopt;
  }
  return found;
}

// When several tasks match, the one returned is whichever the database finds first, as no order is
// asked for. An error also gives nothing.
std::optional<std::int64_t> param_key_to_id(db::dbstruct& h, const zelvar::area& area,
                                            const std::string& task_params) {
  try {
    auto c = db::delay_if_busy(db::get_db(h, area, 0), area);
    if (!c) return std::nullopt;
    auto rows = c->query("SELECT id FROM tasks_queue WHERE params LIKE ? LIMIT 1;", {task_params});
    if (rows.empty()) return std::nullopt;
    return as_int(rows[0][0]);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Sets the state whatever it was before and leaves keylock and execution_time alone; an unknown id
// changes nothing. A task set to "waiting" thus becomes eligible again 10 s after its last claim,
// not after this call.
void set_state(db::dbstruct& h, const zelvar::area& area, std::int64_t task_id,
               const std::string& state) {
  db::with_db(
      h, area, 0, db::rw::mod,
      [&](db::Connection& c) {
        c.run("UPDATE tasks_queue SET state=? WHERE id=?;", {state, task_id});
      },
      "tasks:set-state");
}

void set_state_given_param_key(db::dbstruct& h, const zelvar::area& area,
                               const std::string& param_key, const std::string& new_state) {
  db::with_db(
      h, area, 0, db::rw::mod,
      [&](db::Connection& c) {
        // The key is matched as a pattern with a backslash as its escape, so that a key
        // holding "%" or "_" can be handed on escaped and match itself only.
        c.run("UPDATE tasks_queue SET state=? WHERE params LIKE ? ESCAPE '\\';",
              {new_state, param_key});
      },
      "tasks:set-state-given-param-key", printed_params({param_key, new_state}));
}

// The text "3, x,7" gives the ids 3 and 7 and the marks "?,?". The ids are bound as values, so
// only marks become part of the SQL text.
void remove_queue_entries(db::dbstruct& h, const zelvar::area& area, const std::string& task_ids) {
  Row ids;
  std::size_t from = 0;
  for (;;) {
    const auto comma = task_ids.find(',', from);
    // For the last piece comma is npos, and the huge count that results makes substr run to the
    // end of the text. The piece is therefore handled before the loop is left.
    if (auto n = whole_number(zv::trim(task_ids.substr(from, comma - from)))) ids.emplace_back(*n);
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  // Without this, a text holding no valid id would open a write transaction for nothing.
  if (ids.empty()) return;
  std::string marks;
  for (std::size_t i = 0; i < ids.size(); ++i) marks += i ? ",?" : "?";
  db::with_db(
      h, area, 0, db::rw::mod,
      [&](db::Connection& c) {
        zv::sqlite::Transaction tx(c);
        c.run("DELETE FROM tasks_queue WHERE id IN (" + marks + ");", ids);
        // The table of proofs exists only once add_own or claim_own_task has made it, and deleting
        // from a missing table would fail and undo the removal.
        if (!c.query("SELECT 1 FROM sqlite_master WHERE type='table' AND name='tasks_proofs';")
                 .empty())
          c.run("DELETE FROM tasks_proofs WHERE task_id IN (" + marks + ");", ids);
        tx.commit();
      },
      "tasks:remove-queue-entries", zv::Value(task_ids).write());
}

// The header ends in a newline, while task lines are only separated by one. An empty queue thus
// gives the header and its newline, and the last task has no newline after it.
std::string tasks_to_text(const std::vector<task>& tasks) {
  auto line = [](const std::string& a, const std::string& b, const std::string& c,
                 const std::string& d, const std::string& e, const std::string& f,
                 const std::string& g, const std::string& i) {
    return pad(a, 10) + pad(b, 10) + pad(c, 10) + pad(d, 12) + pad(e, 20) + pad(f, 12) +
           pad(g, 12) + pad(i, 10);
  };
  std::string out =
      line("id", "action", "owner", "state", "target", "runname", "testpatts", "params") + "\n";
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    const task& t = tasks[i];
    if (i) out += "\n";
    out += line(std::to_string(t.id), t.action, t.owner, t.state, t.target, t.name, t.testpatt,
                t.params);
  }
  return out;
}

}  // namespace tasks

namespace keys {

// A separator is written for each record after the first even when its value is missing, so the
// others keep their place: keys a, b, c with values x and z for a and c give "x//z".
std::string key_vals_hash_to_target(const std::vector<zv::Value>& key_records,
                                    const std::unordered_map<std::string, std::string>& params) {
  std::string out;
  for (std::size_t i = 0; i < key_records.size(); ++i) {
    const zv::Value& rec = key_records[i];
    std::string name;
    if ((rec.is_vector() || rec.is_list()) && rec.size() > 0)
      name = rec[0].is_text() ? rec[0].as_text() : rec[0].display();
    if (i) out += "/";
    if (auto it = params.find(name); it != params.end()) out += it->second;
  }
  return out;
}

}  // namespace keys
