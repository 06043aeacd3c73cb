/*
 * Takes one decision of the scheduler for the test at the head of the queue: a step gets the queue
 * state (head hed, rest tal, registered tests reg, reruns) by value and returns the next state, or
 * nothing when it has none to give. make_head_test gathers what both kinds of step need from the
 * test's record. expand_items turns the record's configuration into an item list, while
 * process_expanded_tests skips, registers, holds back or launches the test. Registering and
 * launching take separate steps, tied together by the marks in the shared test registry. Unmet
 * prerequisites are read through the remote layer, and PrereqCache saves repeated reads for a test
 * that keeps waiting.
 */
#include "runs/schedule.hpp"

#include <algorithm>
#include <exception>
#include <unordered_set>
#include <utility>

#include "common/config_table.hpp"
#include "common/debug.hpp"
#include "common/hostinfo.hpp"
#include "common/items.hpp"
#include "common/utils.hpp"
#include "db/files.hpp"
#include "db/tests_match.hpp"
#include "platform/clock.hpp"
#include "platform/env.hpp"
#include "platform/fatal.hpp"
#include "platform/text.hpp"
#include "remote/rmt_db.hpp"
#include "runs/env_vars.hpp"
#include "runs/exit.hpp"
#include "runs/fetch.hpp"
#include "runs/run_test.hpp"
#include "runs/state.hpp"
#include "runs/triggers.hpp"

namespace runs {

namespace {

// Ends the process with status 1 and the task "killed". It does not return, so expand_items goes
// on past its try block only with a list that was read in full.
[[noreturn]] void items_failed() {
  debug::print(0,
               "ERROR: The proc from reading the items table did not yield a list - please report "
               "this");
  exit_run(1, "killed");
}

}  // namespace

namespace {

using zv::Value;

bool holds(const std::vector<std::string>& words, std::string_view w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

std::string mode_display(const std::vector<std::string>& mode) {
  return "(" + join(mode, " ") + ")";
}

std::string list_display(const std::vector<std::string>& texts) {
  return "(" + join(texts, " ") + ")";
}

// The unmet prerequisites of the head test, as the remote layer gives them
// (or the loop's cache kept them).
MixedList prereqs_not_met(const SchedContext& ctx, const HeadTest& head,
                          const std::optional<std::vector<std::string>>& mode) {
  // A test that waits on nothing has nothing unmet: no read.
  if (head.waitons.empty()) return {};
  // The cache key is test name and item path together, so two items of one test keep separate
  // lists.
  const std::string key = db::test_make_full_name(head.test_name, head.item_path);
  if (ctx.prereq_cache)
    if (const MixedList* kept = ctx.prereq_cache->find(key, mode.has_value(), head.waitons))
      return *kept;
  zv::ValueList waitons;
  for (const auto& w : head.waitons) waitons.emplace_back(w);
  // Stays empty when the caller gives no mode, as expand_items does; process_expanded_tests passes
  // the test's own mode words as symbols. The answers may differ, so the cache keeps them in two
  // slots.
  std::optional<Value> m;
  if (mode) {
    zv::ValueList syms;
    for (const auto& w : *mode) syms.push_back(Value::symbol(w));
    m = Value::list(std::move(syms));
  }
  MixedList prereqs = mixed_list_from_value(rmt::get_prereqs_not_met(
      ctx.run_id, Value::list(std::move(waitons)), head.item_path, ctx.area, m));
  // Called for each fresh answer, an empty one too: keep() then drops what the slot held before.
  if (ctx.prereq_cache) ctx.prereq_cache->keep(key, mode.has_value(), prereqs);
  return prereqs;
}

// The id of the test's row, nothing when it has none; a read that fails
// ends the run (rmt::read_failed).
std::optional<std::int64_t> test_id_of(const SchedContext& ctx, const std::string& test_name,
                                       const std::string& item_path) {
  return rmt::test_id_of(ctx.run_id, test_name, item_path, ctx.area);
}

// A final not-started status on the test's top-level row, when it has one.
void set_toplevel_status(const SchedContext& ctx, const std::string& test_name,
                         const std::string& status, const std::string& comment) {
  // The top-level row is the one with an empty item path. Without such a row no status is written
  // and no row is made for it.
  if (auto id = test_id_of(ctx, test_name, ""))
    zv::test_set_state_status_by_id(ctx.run_id, *id, std::string("NOT_STARTED"), status, comment,
                                    ctx.area);
}

// True when the test's row is known to exist. The registration call's own result is not used; the
// row is read back instead. Erasing the name from preregistered uses it up, so a second call for
// the same test goes to the remote layer.
bool register_test(const SchedContext& ctx, const std::string& test_name,
                   const std::string& item_path) {
  // A row made in the loop's own transaction is there: the launch finds it
  // (or, should it have gone meanwhile, registers it again).
  if (ctx.preregistered &&
      ctx.preregistered->erase(db::test_make_full_name(test_name, item_path)) > 0)
    return true;
  rmt::general_call(Value::symbol("register-test"), ctx.run_id, ctx.area,
                    {ctx.run_id, test_name, item_path});
  return test_id_of(ctx, test_name, item_path).has_value();
}

// A [jobtools] number; nothing when the key is absent or no number.
std::optional<double> jobtools_number(const configf::ConfigTable* conf, const char* key) {
  // An absent key and a text that is no number give the same result, so a caller's default, such
  // as 60 for waitdelay, covers both.
  const auto text = configf::lookup(conf, "jobtools", key);
  if (!text) return std::nullopt;
  const auto n = common::text_to_number(*text);
  if (!n) return std::nullopt;
  return n->as_real();
}

// The state with its test moved to the back: newtal and the given reg.
KeyQueue newtal_of(const QueueState& state) {
  // Works on a copy and leaves the state as it was, so a caller can still move reg and reruns out
  // of it afterwards.
  KeyQueue newtal = state.tal;
  newtal.push_back(state.hed);
  return newtal;
}

// (first of newtal, rest of newtal followed by reg, (), reruns).
QueueState merge_reg_at_back(QueueState state) {
  // With hed A, tal (B C) and reg (D), newtal is (B C A); the result has hed B, tal (C A D) and an
  // empty reg. The queue holds at least the old head, so front() is valid even when tal and reg
  // are empty, and the test then becomes its own successor.
  KeyQueue q = newtal_of(state);
  q.insert(q.end(), state.reg.begin(), state.reg.end());
  QueueState out;
  out.hed = std::move(q.front());
  q.pop_front();
  out.tal = std::move(q);
  out.reruns = std::move(state.reruns);
  return out;
}

// How often the item expansion kept the test waiting (0 when never).
int seen_cant_run_tests_count(const std::string& key) {
  return seen_cant_run_tests.with([&](auto& t) {
    auto it = t.find(key);
    return it == t.end() ? 0 : it->second;
  });
}

}  // namespace

// Each change gets a new, higher generation number, which good() compares with the number stored
// in an entry. Entries are not searched or erased here; those that depend on the test just stop
// being accepted.
void PrereqCache::changed(const std::string& test_name) { changed_at_[test_name] = ++gen_; }

void PrereqCache::clear() { entries_.clear(); }

// An entry is usable when it is filled, less than one second old and none of the waitons has
// changed since it was kept. The age limit bounds how long a change that was not reported through
// changed() can go unseen.
const PrereqCache::Entry* PrereqCache::good(const Entry& e, const std::vector<std::string>& waitons,
                                            double now) const {
  if (!e.kept || now - e.time >= 1.0) return nullptr;
  // An entry kept at generation 5 is refused once a waiton's change is numbered 6. A change to a
  // test outside the waitons also raises the generation but leaves the entry usable, and a waiton
  // with no recorded change passes.
  for (const auto& w : waitons)
    if (const auto c = changed_at_.find(w); c != changed_at_.end() && c->second > e.read_at)
      return nullptr;
  return &e;
}

// The pointer leads into the cache's own entry, so it must not be held across a keep() or clear();
// prereqs_not_met copies the list at once. A stale entry gives null but stays in the table until
// it is overwritten or dropped.
const MixedList* PrereqCache::find(const std::string& key, bool with_mode,
                                   const std::vector<std::string>& waitons) const {
  const auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  const Entry* e = good(it->second[with_mode ? 1 : 0], waitons, zv::clock::now());
  return e ? &e->prereqs : nullptr;
}

// Either slot is enough, so this does not tell which of the two questions has a kept answer;
// find() with the right with_mode does.
bool PrereqCache::holds(const std::string& key, const std::vector<std::string>& waitons) const {
  const auto it = entries_.find(key);
  if (it == entries_.end()) return false;
  const double now = zv::clock::now();
  return good(it->second[0], waitons, now) || good(it->second[1], waitons, now);
}

void PrereqCache::keep(const std::string& key, bool with_mode, const MixedList& prereqs) {
  // Only a list that keeps the test waiting: one with a failed or refused
  // prerequisite leads to retries and give-ups that must see each change.
  if (prereqs.empty() || !calc_fails(prereqs).empty() || !calc_prereq_fail(prereqs).empty()) {
    // An older waiting list in this slot would otherwise be served in place of the new result
    // until it aged out. The other slot is left alone, and the entry goes only when both are
    // unfilled.
    if (const auto it = entries_.find(key); it != entries_.end()) {
      it->second[with_mode ? 1 : 0] = Entry{};
      if (!it->second[0].kept && !it->second[1].kept) entries_.erase(it);
    }
    return;
  }
  // Stores the current generation with the list, so that only changes reported after this point
  // make it stale.
  entries_[key][with_mode ? 1 : 0] = Entry{true, prereqs, gen_, zv::clock::now()};
}

// The item path joins the item's values without their names, in the order of itemdat: values "a"
// and "b" give "a/b". A record without itemdat gives an empty path, the top-level test. The head
// test refers to the caller's record, which must outlive it; expand_items stores the item list
// through it.
HeadTest make_head_test(tests::testqueue& record) {
  const configf::ConfigTable* conf = record.config.get();
  std::string item_path;
  if (record.itemdat) {
    std::vector<std::string> values;
    for (const auto& [name, value] : *record.itemdat) values.push_back(value);
    item_path = join(values, "/");
  }
  std::vector<std::string> mode;
  if (auto m = configf::lookup(conf, "requirements", "mode")) mode = zv::split_words(*m);
  // A missing mode setting and one without words both mean "normal", so the mode list is never
  // empty.
  if (mode.empty()) mode = {"normal"};
  return HeadTest{record,
                  record.name,
                  std::move(item_path),
                  configf::lookup(conf, "test_meta", "jobgroup"),
                  record.waitons,
                  std::move(mode),
                  configf::lookup(conf, "requirements", "itemmap")};
}

namespace {

// What the decision for the head test is taken on, gathered before it.
struct DecisionInputs {
  // The limits are a snapshot from before the decision. Cases C and D rely on it and do not count
  // the running tests again.
  RunLimits limits;
  MixedList prereqs;        // the unmet prerequisites
  MixedList fails;          // those completed without a good status
  MixedList non_completed;  // those not completed, the test itself left out
  std::optional<double> maxload;
  double waitdelay = 60;
  std::string waiting_text;  // the unmet prerequisites as the messages show them
  std::string waiting_key;   // the key that throttles the waiting message
};

// Runs before any case is chosen, so the limits and prerequisites are read even for a test that
// case A then skips. The fails and non_completed lists are both drawn from prereqs, and one
// prerequisite can matter in more than one of them.
DecisionInputs gather_inputs(const SchedContext& ctx, const HeadTest& head,
                             const std::string& hed, const std::string& full_name) {
  DecisionInputs in;
  const configf::ConfigTable* conf = ctx.area.configdat.get();
  in.limits = can_run_more_tests(ctx.run_id, head.jobgroup, ctx.max_concurrent_jobs, ctx.area);
  in.prereqs = prereqs_not_met(ctx, head, head.testmode);
  in.fails = calc_fails(in.prereqs);
  in.non_completed = calc_not_completed(in.prereqs);
  // Only plain names are compared; a row with the test's own name would stay. Without this a
  // toplevel test listed among its own unmet prerequisites would never find non_completed empty in
  // case D.
  std::erase_if(in.non_completed, [&](const Prereq& p) {
    const auto* name = std::get_if<std::string>(&p);
    return name && *name == hed;
  });
  in.maxload = jobtools_number(conf, "maxload");
  in.waitdelay = jobtools_number(conf, "waitdelay").value_or(60);

  if (debug::debug_mode(4)) {
    std::vector<std::string> shown;
    for (const auto& p : in.prereqs) {
      if (const auto* r = as_row(p))
        shown.push_back(r->state + "/" + r->status);
      else
        shown.push_back(" WARNING: t is not a vector=" + std::get<std::string>(p));
    }
    debug::print_info(4, "have-resources: ", in.limits.can_run, " prereqs-not-met: (",
                      join(shown, ", "), ") fails: ", list_display(pretty_string(in.fails)),
                      "\nregistered? ", registry_display(ctx.test_registry, full_name));
  }
  // The rows as the message shows them, so that a prerequisite's new event
  // time does not make a new key.
  in.waiting_text = join(mixed_list_testname_and_testrec_to_list_of_strings(in.prereqs), ", ");
  // Ending the key with hed throttles each waiting test on its own, even when several wait on the
  // same prerequisites.
  in.waiting_key = "waiting on tests " + in.waiting_text + hed;
  if (!in.prereqs.empty() && lownoise(in.waiting_key, 60))
    debug::print_info(2, "waiting on tests; ", in.waiting_text);
  debug::print_info(4, "run-limits-info = ", display(in.limits));
  return in;
}

// B: no row yet; register it and queue it for launching.
StepResult preregister(const SchedContext& ctx, const HeadTest& head, QueueState state,
                       const std::string& full_name, bool regfull) {
  TestRegistry& registry = ctx.test_registry;
  const std::string hed = state.hed;
  debug::print_info(4, "Pre-registering test ", head.test_name, "/", head.item_path,
                    " to create placeholder");
  // Up to 16 attempts, for counts 15 down to 0, with a 0.5 wait between them. After the last
  // failure the name stays without a mark but is still queued below, so a later step comes to case
  // B again.
  for (int count = 15;; --count) {
    if (register_test(ctx, head.test_name, head.item_path)) {
      registry[full_name] = mark(marks::done);
      break;
    }
    if (count <= 0) {
      debug::print(0, "ERROR: failed to register test ", full_name);
      break;
    }
    scheduler_wait(0.5);
  }
  // An item also needs its test's top-level row, since final statuses are written there. The mark
  // under the plain test name keeps later items of the same test from registering it again.
  if (!has_mark(registry, head.test_name, marks::done) && register_test(ctx, head.test_name, ""))
    registry[head.test_name] = mark(marks::done);
  shrink_can_run_more_tests_count();
  // No other test can become the head, so this one stays head while it also enters reg. Once it is
  // registered, the next step passes case B.
  if (state.tal.empty() && state.reg.empty()) {
    state.reg.push_back(hed);
    return state;
  }
  QueueState next;
  next.hed = queue_next_hed(state.tal, state.reg, ctx.reglen, regfull);
  next.tal = queue_next_tal(state.tal, state.reg, ctx.reglen, regfull);
  next.reg = state.reg;
  // A full reg gives up its front entry before hed is appended, so it does not grow: reg (X) with
  // hed A becomes (A). The next head and tal are worked out first, from the queues as they were.
  if (regfull && !next.reg.empty()) next.reg.pop_front();
  next.reg.push_back(hed);
  next.reruns = std::move(state.reruns);
  return next;
}

// D: nothing blocks it; launch.
StepResult launch_head(const SchedContext& ctx, const HeadTest& head, QueueState state,
                       const DecisionInputs& in, const std::string& full_name, bool regfull) {
  reset_max_tries();
  // Without a maxload setting the launch does not look at the processor load. With one, the wait
  // comes before the launch, so it holds up the whole scheduler step and not just this test.
  if (in.maxload) common::wait_for_cpuload(*in.maxload, common::get_num_cpus(), in.waitdelay);
  run::test(ctx.run_id, ctx.run_info, ctx.keyvals, ctx.run_name, head.record, ctx.flags, false,
            ctx.test_registry, ctx.all_tests_registry, ctx.area, ctx.rows);
  // Set once run::test has returned, replacing the mark from the registration. The test is not put
  // back in the queue: the next state is built from tal and reg alone.
  ctx.test_registry[full_name] = mark(marks::running);
  shrink_can_run_more_tests_count();
  return queue_advance(std::move(state.tal), std::move(state.reg), regfull,
                       std::move(state.reruns));
}

// E2: failed prerequisites with others queued: the retry counter under hed
// (a mark until the first retry) decides between waiting, counting, marking
// KEEP_TRYING and giving up.
StepResult retry_or_give_up(const SchedContext& ctx, const HeadTest& head, QueueState state,
                            const MixedList& prereqs, bool regfull) {
  TestRegistry& registry = ctx.test_registry;
  const std::string hed = state.hed;
  // One registry slot holds either a mark or a retry count. A test marked done goes to d, which
  // sets 0; ten visits to b raise that to 10; the next visit fails the "below 10" check and
  // reaches e. A missing entry counts as 0 and so starts at b.
  const auto found = registry.find(hed);
  const RegistryValue n = found == registry.end() ? RegistryValue(0) : found->second;
  const bool prereq_running = std::any_of(prereqs.begin(), prereqs.end(), [](const Prereq& p) {
    const auto* r = as_row(p);
    return r && r->state == "RUNNING";
  });
  // Evaluation order of the arguments does not matter here: newtal_of reads only tal and hed,
  // while the moves empty reg and reruns. It may run only once, as it uses up the state.
  const auto advance_newtal = [&] {
    return queue_advance(newtal_of(state), std::move(state.reg), regfull, std::move(state.reruns));
  };

  // Checked before the counter, so a visit during which a prerequisite is still running does not
  // use up one of the ten retries.
  if (prereq_running) {  // a
    if (lownoise("possible RUNNING prerequistes " + hed, 60))
      debug::print(0, "WARNING: test ", hed,
                   " has possible RUNNING prerequisites, don't give up on it yet.");
    return advance_newtal();
  }
  if (const int* count = std::get_if<int>(&n); count && *count < 10) {  // b
    registry[hed] = *count + 1;
    if (lownoise("not removing test " + hed, 60))
      debug::print(1, "WARNING: not removing test ", hed,
                   " from queue although it may not be runnable due to FAILED prerequisites");
    shrink_can_run_more_tests_count();
    return advance_newtal();
  }
  if (const Mark* m = std::get_if<Mark>(&n)) {
    if (m->name == marks::removed) {  // c
      if (state.tal.empty()) return std::nullopt;
      return first_of(std::move(state.tal), std::move(state.reg), std::move(state.reruns));
    }
    // d
    if (lownoise("FAILED prerequisites or other issue" + hed, 60))
      debug::print(0, "WARNING: test ", hed,
                   " has FAILED prerequisites or other issue. Internal state ", m->name,
                   " will be overridden and we'll retry.");
    zv::test_set_state_status_by_testname(ctx.run_id, head.test_name, head.item_path,
                                          std::string("NOT_STARTED"), std::string("KEEP_TRYING"),
                                          std::nullopt, ctx.area);
    // Turns the mark into a number, so the following visits count in b and do not write
    // KEEP_TRYING again.
    registry[hed] = 0;
    return advance_newtal();
  }
  // e: ten retries done; give it up.
  if (lownoise("FAILED prerequitests and we tried" + hed, 60))
    debug::print(0, "WARNING: test ", hed,
                 " has FAILED prerequitests and we've tried at least 10 times to run it. Giving "
                 "up now.");
  // The removed mark makes a later visit to this name take c, which drops it without another
  // status write or roll-up.
  registry[hed] = mark(marks::removed);
  zv::test_set_state_status_by_testname(ctx.run_id, head.test_name, head.item_path,
                                        std::string("NOT_STARTED"), std::string("TEN_STRIKES"),
                                        std::nullopt, ctx.area);
  rmt::roll_up_pass_fail_counts(ctx.run_id, head.test_name, head.item_path, "FAIL", ctx.area);
  // The next head is taken off tal, so that it is not handled twice.
  if (state.tal.empty()) return state;
  return first_of(std::move(state.tal), std::move(state.reg), std::move(state.reruns));
}

// E: blocked by its prerequisites.
StepResult blocked(const SchedContext& ctx, const HeadTest& head, QueueState state,
                   const DecisionInputs& in, bool regfull) {
  const bool toplevel = holds(head.testmode, "toplevel");
  debug::print(4, "FAILS: ", list_display(pretty_string(in.fails)));
  if (!in.prereqs.empty() && lownoise(in.waiting_key, 60))
    debug::print_info(1, "waiting on tests; ", in.waiting_text);

  // A toplevel test waits here even when prerequisites have failed, because case D launches it as
  // soon as all of them have completed. It therefore never reaches the retry counter.
  if (in.fails.empty() || toplevel) {  // E1
    if (lownoise("Waiting for more work to do...", 60))
      debug::print_info(0, "Waiting for more work to do...");
    // The loop waits once a round of the queue has moved nothing.
    return requeue_at_back(std::move(state));
  }
  // This is the only test left, so no other queued test can change the outcome. It goes round
  // again only while runable_tests still finds something among its prerequisites; otherwise the
  // step returns nothing.
  if (state.tal.empty() && state.reg.empty()) {  // E3
    if (runable_tests(in.prereqs).empty()) return std::nullopt;
    return queue_advance(newtal_of(state), std::move(state.reg), regfull, std::move(state.reruns));
  }
  return retry_or_give_up(ctx, head, std::move(state), in.prereqs, regfull);  // E2
}

}  // namespace

// The order of the cases matters: the patterns come before registration, so a skipped test gets no
// row from this step, and registration comes before the limits, so a test can be registered while
// no slot is free. Each case consumes the state and returns.
StepResult process_expanded_tests(const SchedContext& ctx, const HeadTest& head, QueueState state) {
  const std::string full_name = db::test_make_full_name(head.test_name, head.item_path);
  const bool regfull = is_regfull(state.reg, ctx.reglen);
  const bool toplevel = holds(head.testmode, "toplevel");
  const DecisionInputs in = gather_inputs(ctx, head, state.hed, full_name);

  // A: not selected by the patterns.
  if (!tests::match(ctx.test_patts, head.record.name, head.item_path, ctx.required_tests)) {
    debug::print_info(1, "Skipping ", head.record.name, " ", head.item_path,
                      " as it doesn't match ", ctx.test_patts);
    return queue_advance(std::move(state.tal), std::move(state.reg), regfull,
                         std::move(state.reruns));
  }
  // B: no row yet.
  if (!ctx.test_registry.contains(full_name))
    return preregister(ctx, head, std::move(state), full_name, regfull);
  // C: the limits hold it back.
  if (!in.limits.can_run) {
    if (lownoise("no resources", 60))
      debug::print_info(1, "no resources to run new tests, waiting ...");
    // The loop waits once a round of the queue has moved nothing.
    return requeue_at_back(std::move(state));
  }
  // D: nothing blocks it.
  if (in.prereqs.empty() || (toplevel && in.non_completed.empty()))
    return launch_head(ctx, head, std::move(state), in, full_name, regfull);
  // E: blocked by its prerequisites.
  return blocked(ctx, head, std::move(state), in, regfull);
}

// Handles a test whose items have yet to be worked out. The cases are tried in order and later
// ones rely on earlier ones having returned: from case 5 on, at least one of fails and
// prereq_fails is not empty.
StepResult expand_items(const SchedContext& ctx, const HeadTest& head, QueueState state,
                        const RunLimits& can_run_more) {
  TestRegistry& registry = ctx.test_registry;
  // A reference into state, so it must not be used after state has been moved as a whole; the
  // messages and status writes below come before that.
  const std::string& hed = state.hed;
  const bool regfull = is_regfull(state.reg, ctx.reglen);
  const bool toplevel = holds(head.testmode, "toplevel");

  const MixedList prereqs = prereqs_not_met(ctx, head, std::nullopt);
  const MixedList fails = calc_fails(prereqs);
  const MixedList prereq_fails = calc_prereq_fail(prereqs);
  const MixedList non_completed = calc_not_completed(prereqs);
  const MixedList runnables = calc_runnable(prereqs);

  if (debug::debug_mode(4)) {
    const std::string p_prereqs = list_display(pretty_string(prereqs));
    const std::string p_non_completed = list_display(pretty_string(non_completed));
    const std::string p_prereq_fails = list_display(pretty_string(prereq_fails));
    const std::string p_fails = list_display(pretty_string(fails));
    std::string member = "#f";
    if (auto it = std::find(head.testmode.begin(), head.testmode.end(), "toplevel");
        it != head.testmode.end())
      member = mode_display(std::vector<std::string>(it, head.testmode.end()));
    debug::print_info(
        4, "START OF INNER COND #2 ", "\n can-run-more:    ", display(can_run_more),
        "\n testname:        ", hed, "\n prereqs-not-met: ", p_prereqs,
        "\n non-completed:   ", p_non_completed, "\n prereq-fails:    ", p_prereq_fails,
        "\n fails:           ", p_fails, "\n testmode:        ", mode_display(head.testmode),
        "\n (member 'toplevel testmode): ", member,
        "\n (null? non-completed):    ", non_completed.empty(),
        "\n reruns:          ", list_display(state.reruns), "\n items:           ", "#<procedure>",
        "\n can-run-more:    ", display(can_run_more));
  }

  // 1: removal.
  const std::string full_name = db::test_make_full_name(hed, head.item_path);
  // These marks do not remove a toplevel test; it goes on to the cases that look at its
  // prerequisites.
  if (!toplevel && (has_mark(registry, full_name, marks::DONOTRUN) ||
                    has_mark(registry, full_name, marks::removed) ||
                    has_mark(registry, full_name, marks::CANNOTRUN))) {
    debug::print_info(1, "Test ", hed, " set to \"", registry_display(registry, full_name),
                      "\". Removing it from the queue");
    if (!state.tal.empty() || !state.reg.empty())
      return queue_advance(std::move(state.tal), std::move(state.reg), regfull,
                           std::move(state.reruns));
    debug::print_info(0, "Nothing left in the queue!");
    // Counts of 0, 1 and 2 are raised by one and the step returns nothing; a count of 3 ends the
    // process with status 0 and the task "done".
    const int count = nothing_left_in_queue_count_now();
    if (count > 2) {
      debug::print(0,
                   "WARNING: this condition is triggered when there were no items to expand and "
                   "nothing to run. Please check your run for completeness");
      exit_run(0, "done");
    }
    set_nothing_left_in_queue_count(count + 1);
    return std::nullopt;
  }

  // 2: expansion.
  if (prereqs.empty() || (toplevel && non_completed.empty())) {
    debug::print_info(4,
                      "runs:expand-items: (or (null? prereqs-not-met) (and (member 'toplevel "
                      "testmode)(null? non-completed)))");
    items::ItemList items;
    {
      // The commands of the item values see the test's and the run's
      // variables, and no other change of the environment in between.
      auto held = zv::env::exclusive();
      zv::env::set("ZV_TEST_NAME", head.record.name);
      zv::env::set("ZV_RUNNAME", ctx.run_name);
      set_zelvar_env_vars(ctx.run_id, ctx.area, std::nullopt, ctx.run_name);
      try {
        const configf::ConfigTable empty;
        items = items::get_items_from_config(head.record.config ? *head.record.config : empty);
      } catch (const zv::Fatal&) {
        // An item command that failed ends the run all the same, with its
        // task killed.
        items_failed();
      } catch (const std::exception&) {
        items_failed();
      }
    }
    // The list is stored even when it is empty, and the state comes back unchanged, so the same
    // test is still the head at the next step, now with its items set.
    if (items.empty())
      set_toplevel_status(ctx, head.record.name, "ZERO_ITEMS",
                          "Failed to run due to failed prerequisites");
    head.record.items = std::move(items);
    return state;
  }

  // 3: waiting on prerequisites that have not completed.
  if (fails.empty() && prereq_fails.empty() && !non_completed.empty()) {
    bool blocked = false;
    // Only a toplevel test is checked for prerequisites marked CANNOTRUN, the mark case 5 sets.
    // Names are collected once each, whether the entry is a row or a plain name.
    if (toplevel) {
      std::vector<std::string> names;
      std::unordered_set<std::string> seen;
      for (const auto& p : prereqs) {
        const std::string name = as_row(p) ? as_row(p)->testname : std::get<std::string>(p);
        if (seen.insert(name).second) names.push_back(name);
      }
      blocked = std::any_of(names.begin(), names.end(), [&](const std::string& name) {
        return has_mark(registry, name, marks::CANNOTRUN);
      });
    }
    // Giving the test up needs another queued test to go on with. Otherwise it is merged back
    // below and becomes the head again.
    if (blocked && (!state.tal.empty() || !state.reg.empty())) {
      const std::vector<std::string> tal(state.tal.begin(), state.tal.end());
      const std::vector<std::string> reg(state.reg.begin(), state.reg.end());
      const auto new_tal = zv::discard_blocked_tests(ctx.run_id, hed, tal, ctx.test_records);
      const auto new_reg = zv::discard_blocked_tests(ctx.run_id, hed, reg, ctx.test_records);
      debug::print(1, "WARNING: test ", hed,
                   " has discarded prerequisites, removing it from the queue");
      set_toplevel_status(ctx, hed, "PREQ_DISCARDED",
                          "Failed to run due to discarded prerequisites");
      return queue_advance(KeyQueue(new_tal.begin(), new_tal.end()),
                           KeyQueue(new_reg.begin(), new_reg.end()), regfull,
                           std::move(state.reruns));
    }
    return merge_reg_at_back(std::move(state));
  }

  // 4: nothing failed and nothing left to complete.
  if (fails.empty() && prereq_fails.empty() && non_completed.empty()) {
    if (can_keep_running(hed, 20)) {
      inc_cant_run_tests(hed);
      debug::print_info(1, "no fails in prerequisites for ", hed,
                        " but also none running, keeping ", hed,
                        " for now. Try count: ", seen_cant_run_tests_count(hed));
      scheduler_wait(60);
      return merge_reg_at_back(std::move(state));
    }
    debug::print_info(1, "no fails in prerequisites for ", hed,
                      " but nothing seen running in a while, dropping test ", hed,
                      " from the run queue");
    set_toplevel_status(ctx, hed, "TIMED_OUT", "Nothing seen running in a while.");
    return queue_advance(std::move(state.tal), std::move(state.reg), regfull,
                         std::move(state.reruns));
  }

  // 5: failed prerequisites.
  if (holds(head.testmode, "normal")) {
    debug::print_info(1, "test ", hed, " (mode=", mode_display(head.testmode),
                      ") has failed prerequisite(s); ", join(pretty_string(fails), ", "),
                      ", removing it from to-do list");
    // PREQ_DISCARDED is chosen as soon as prereq_fails has an entry, even if fails has some too;
    // PREQ_FAIL means that only fails does.
    if (prereq_fails.empty())
      set_toplevel_status(ctx, hed, "PREQ_FAIL", "Failed to run due to failed prerequisites");
    else
      set_toplevel_status(ctx, hed, "PREQ_DISCARDED",
                          "Failed to run due to prior failed prerequisites");
    if (state.tal.empty() && state.reg.empty()) return std::nullopt;
    // Read on later steps: case 1 removes a test with this mark from the queue, and case 3 treats
    // it as a blocked prerequisite of a toplevel test. It is not set when the queue is already
    // empty.
    registry[hed] = mark(marks::CANNOTRUN);
    std::vector<std::string> reruns = std::move(state.reruns);
    // The newest name goes to the front: reruns (B) with hed A becomes (A B).
    reruns.insert(reruns.begin(), hed);
    return queue_advance(std::move(state.tal), std::move(state.reg), regfull, std::move(reruns));
  }

  // 6: failed prerequisites of a toplevel test.
  if (!fails.empty() && toplevel) {
    if (state.tal.empty() && state.reg.empty()) return std::nullopt;
    return merge_reg_at_back(std::move(state));
  }

  // 7.
  if (runnables.empty()) return std::nullopt;
  debug::print(0,
               "WARNING: FAILS or incomplete tests maybe preventing completion of this run. "
               "Watch for issues with test ",
               hed, ", continuing for now");
  return requeue_at_back(std::move(state));
}

}  // namespace runs
