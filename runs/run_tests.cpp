#include "runs/run_tests.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <exception>
#include <filesystem>
#include <iostream>
#include <list>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "common/config_table.hpp"
#include "common/debug.hpp"
#include "common/exit.hpp"
#include "common/hostinfo.hpp"
#include "common/process.hpp"
#include "common/runconfig.hpp"
#include "common/settings.hpp"
#include "common/state.hpp"
#include "common/utils.hpp"
#include "db/files.hpp"
#include "db/journal.hpp"
#include "db/tests_match.hpp"
#include "db/unusable_file.hpp"
#include "launch/launch_test.hpp"
#include "platform/clock.hpp"
#include "platform/env.hpp"
#include "platform/fatal.hpp"
#include "remote/http_transport.hpp"
#include "remote/rmt.hpp"
#include "remote/rmt_db.hpp"
#include "remote/server_select.hpp"
#include "runs/db_watch.hpp"
#include "runs/env_vars.hpp"
#include "runs/exit.hpp"
#include "runs/fetch.hpp"
#include "runs/limits.hpp"
#include "runs/queue_ops.hpp"
#include "runs/run_process.hpp"
#include "runs/schedule.hpp"
#include "runs/state.hpp"
#include "runs/test_meta.hpp"
#include "stores/identity.hpp"
#include "stores/monitor.hpp"
#include "stores/servers.hpp"

namespace runs {

namespace {

using zv::Value;

std::atomic<long> stat_decisions{0};
std::atomic<long> stat_launched{0};
std::atomic<long> stat_idle_waits{0};

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

std::string joined_sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? " " : "") + names[i];
  return out;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? " " : "") + names[i];
  return out;
}

// A whole number from a configuration text; nothing when it is none.
std::optional<std::int64_t> whole_number(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const auto n = common::text_to_number(*text);
  if (!n) return std::nullopt;
  if (n->is_integer()) return n->as_integer();
  if (n->is_real()) return static_cast<std::int64_t>(n->as_real());
  return std::nullopt;
}

// The run's record as the launcher takes it: the header and the run's row;
// the run name alone when the answer has no row.
launch::RunInfo run_info_of(const Value& v, const std::string& runname) {
  if ((v.is_vector() || v.is_proper_list()) && v.size() == 2 && !v[1].is_false() &&
      (v[0].is_vector() || v[0].is_proper_list()) && (v[1].is_vector() || v[1].is_proper_list())) {
    db::header_rows rec;
    for (const auto& h : v[0].items())
      rec.header.push_back(h.is_text() ? h.as_text() : h.display());
    rec.rows.push_back(v[1].items());
    return rec;
  }
  return runname;
}

Value keyvals_value(const keys::KeyValList& keyvals) {
  zv::ValueList out;
  for (const auto& [k, val] : keyvals) out.push_back(Value::list({Value(k), Value(val)}));
  return Value::list(std::move(out));
}

std::string flags_display(const args::ArgTable& flags) {
  std::string out = "(";
  bool first = true;
  for (const auto& [option, value] : flags) {
    out += (first ? "(" : " (") + option + " " + value.text + ")";
    first = false;
  }
  return out + ")";
}

std::string records_display(const tests::TestRecords& records) {
  std::string out = "(";
  bool first = true;
  for (const auto& [key, rec] : records) {
    out += (first ? "(" : " (") + key + " . " + zv::testqueue_display(rec) + ")";
    first = false;
  }
  return out + ")";
}

// Launches are counted while a scheduler call runs, through the launch seam.
class CountLaunches {
 public:
  explicit CountLaunches(std::atomic<long>& count) : saved_(launch_test_hook.get()) {
    LaunchTest inner = saved_;
    launch_test_hook.set([inner, &count](const LaunchRequest& r, const zelvar::area& a) {
      ++count;
      return inner ? inner(r, a) : false;
    });
  }
  ~CountLaunches() { launch_test_hook.set(saved_); }
  CountLaunches(const CountLaunches&) = delete;
  CountLaunches& operator=(const CountLaunches&) = delete;

 private:
  LaunchTest saved_;
};

// The local time as the run-wait line shows it: weekday, month, day, time of
// day, year.
std::string local_time_text() {
  const std::time_t t = static_cast<std::time_t>(zv::clock::now_seconds());
  std::tm tm{};
  {
    auto held = zv::env::lock();  // localtime_r reads TZ
    localtime_r(&t, &tm);
  }
  char buf[64];
  std::strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Y", &tm);
  return buf;
}

// What an iteration can change, to tell progress (a launch, a registration,
// an expansion, a test dropped or given up, a mark or state written) from a
// queue that only went round.
struct Snapshot {
  std::size_t queued = 0;  // head, queue and registration list
  std::size_t reg = 0;
  std::size_t registry = 0;
  std::string mark;  // of the test handled
  long launched = 0;
  std::size_t records = 0;
  std::size_t reruns = 0;
  std::size_t items_kind = 0;  // of the test handled
  bool operator==(const Snapshot&) const = default;
};

// The queued tests (the head among them) that wait on one of the ended
// tests come first, in their order; the others follow in theirs.
void move_dependants_first(QueueState& st, const std::vector<std::string>& ended,
                           const tests::TestRecords& records) {
  const std::unordered_set<std::string> names(ended.begin(), ended.end());
  const auto waits = [&](const std::string& key) {
    const auto it = records.find(key);
    if (it == records.end()) return false;
    const auto& w = it->second.waitons;
    return std::any_of(w.begin(), w.end(), [&](const std::string& n) { return names.count(n); });
  };
  if (!waits(st.hed) && std::none_of(st.tal.begin(), st.tal.end(), waits)) return;
  st.tal.push_front(std::move(st.hed));
  std::stable_partition(st.tal.begin(), st.tal.end(), waits);
  st.hed = std::move(st.tal.front());
  st.tal.pop_front();
}

std::vector<std::string> split_blanks(const std::string& text) {
  std::vector<std::string> words;
  std::size_t pos = 0;
  while ((pos = text.find_first_not_of(" \t\n", pos)) != std::string::npos) {
    const std::size_t end = text.find_first_of(" \t\n", pos);
    words.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return words;
}

}  // namespace

std::string task_key(const args::ArgTable& flags) {
  std::string key = "(";
  bool first = true;
  for (const auto& [option, value] : flags) {
    if (!first) key += ' ';
    first = false;
    key += "(" + option + " " + value.text + ")";
  }
  key += ") ";
  key += stores::host_name();
  key += " " + std::to_string(::getpid());
  return key;
}

std::string like_escape(const std::string& key) {
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

QueueStats last_queue_stats() {
  return QueueStats{stat_decisions.load(), stat_launched.load(), stat_idle_waits.load()};
}

// --- the queue walk ----------------------------------------------------------------

void build_test_records(std::vector<std::string>& selected, std::vector<std::string>& required,
                        const tests::Registry& registry, tests::TestRecords& test_records,
                        const zelvar::area& area) {
  if (selected.empty()) return;
  const std::string top = area.path;
  // The names still to walk after the one walked, each once, and where each
  // one stands: a test's waitons go to the front, taken from wherever they
  // stood further on.
  std::list<std::string> work;
  std::unordered_map<std::string, std::list<std::string>::iterator> where;
  for (std::size_t i = 1; i < selected.size(); ++i)
    if (!where.count(selected[i])) where[selected[i]] = work.insert(work.end(), selected[i]);
  std::unordered_set<std::string> in_selected(selected.begin(), selected.end());
  std::vector<std::string> made;  // the records in the order they were made
  for (std::string name = selected.front();;) {
    if (!top.empty()) zv::env::change_directory(top);
    zv::env::set("ZV_TEST_NAME", name);
    auto config = tests::get_testconfig(name, registry, configf::AllowSystem::return_procs, area);
    if (!config) {
      const std::string why = tests::testconfig_trouble(name, registry, area);
      if (why.empty())
        debug::print(0, "ERROR: non-existent required test \"", name, "\"");
      else
        debug::print(0, "ERROR: the configuration of test \"", name, "\" cannot be read: ", why);
      exit_run(1, "killed");
    }
    std::vector<std::string> waitons;
    for (const auto& w : tests::read_waitons(*config, name)) {
      if (registry.count(w)) {
        waitons.push_back(w);
      } else {
        debug::print(0, "ERROR: test ", name, " has unrecognised waiton testname ", w);
      }
    }
    debug::print_info(8, "waitons: ", waitons);
    if (contains(waitons, name)) {
      debug::print(0, "ERROR: test ", name, " has listed itself as a waiton, please correct this!");
      std::erase(waitons, name);
    }
    const bool known = test_records.count(name) > 0;
    if (!known) {
      tests::testqueue rec;
      rec.name = name;
      rec.config = config;
      rec.waitons = waitons;
      if (auto priority = configf::lookup_value(config.get(), "requirements", "priority"))
        rec.priority = *priority;
      rec.items = tests::HaveProcedure{};
      test_records.emplace(name, std::move(rec));
      made.push_back(name);
    }
    for (const auto& w : waitons) {
      if (in_selected.insert(w).second) {
        required.insert(required.begin(), w);
        selected.insert(selected.begin(), w);
      }
    }
    // A test met again (a waiton of two tests, or a cycle) does not queue
    // its waitons again, so the walk always ends.
    if (!known) {
      std::vector<std::string> front;
      std::unordered_set<std::string> seen;
      for (const auto& w : waitons)
        if (seen.insert(w).second) front.push_back(w);
      for (const auto& w : front)
        if (auto at = where.find(w); at != where.end()) {
          work.erase(at->second);
          where.erase(at);
        }
      const auto pos = work.begin();
      for (const auto& w : front) where[w] = work.insert(pos, w);
    }
    if (work.empty()) break;
    name = std::move(work.front());
    work.pop_front();
    where.erase(name);
  }
  const auto cycles = tests::find_waiton_cycles(made, test_records);
  for (const auto& cycle : cycles) {
    std::string text;
    for (std::size_t i = 0; i < cycle.size(); ++i) text += (i ? " -> " : "") + cycle[i];
    debug::print(0, "ERROR: waiton cycle ", text, ", please correct this!");
  }
  if (!cycles.empty()) exit_run(1, "killed");
}

// --- the scheduler loop ------------------------------------------------------------

namespace {

std::atomic<int> registered_run_id{-1};
// The target and run name of the registered run.
zv::Guarded<std::pair<std::string, std::string>> registered_run_name;

bool run_wait_wanted(const args::ArgTable& flags, const zelvar::area& area) {
  // Read first: a setting that is not understood is told also when the
  // option decides.
  const bool setting = configf::setting_one_of(area.configdat.get(), "setup", "run-wait",
                                               {"yes", "no"}, "no",
                                               configf::area_config_file(area)) == "yes";
  return args::get_arg_from(flags, "-run-wait").has_value() || args::has_arg("-run-wait") ||
         setting;
}

// Dead tests whose end cannot be written because the file system of the
// run's database is full: the wait for them would never end, so the run
// ends with the reason.
void end_if_disk_full(int run_id, const zelvar::area& area) {
  Value still(false);
  try {
    still = rmt::send_receive("have-incompletes?", run_id, {Value(run_id), Value(false)}, area);
  } catch (const std::exception&) {
    return;
  }
  if (!still.is_true()) return;
  const std::string dir = std::filesystem::path(db::dbfile_path(run_id, area)).parent_path();
  const auto free_kb = common::get_df(dir);
  if (!free_kb || *free_kb > 64) return;
  debug::print(0, "ERROR: disk full: no space left in ", dir,
               ", so the end of the run's tests that died cannot be recorded; ending the run");
  exit_run(1, "killed");
}

}  // namespace

std::string waited_on_text(int run_id, const zelvar::area& area) {
  const std::int64_t now = zv::clock::now_seconds();
  // The tests in these states, not those outside them.
  zv::TestsQueryOptions in_states;
  in_states.not_in = false;
  std::string text;
  for (const auto& t : get_tests_for_run(Value(run_id), std::nullopt,
                                         {"RUNNING", "LAUNCHED", "REMOTEHOSTSTART"}, {}, area,
                                         in_states)) {
    text += (text.empty() ? "" : ", ") + t.testname + (t.item_path.empty() ? "" : "/") +
            t.item_path + " " + t.state + " (last heartbeat " +
            std::to_string(std::max<std::int64_t>(0, now - t.event_time - t.run_duration)) +
            " s ago)";
  }
  return text;
}

void run_tests_queue(int run_id, const std::string& runname, tests::TestRecords& test_records,
                     const keys::KeyValList& keyvals, const args::ArgTable& flags,
                     const std::optional<std::string>& test_patts,
                     const std::vector<std::string>& required_tests, std::optional<int> reglen_in,
                     const tests::Registry& all_tests_registry, const zelvar::area& area) {
  stat_decisions = 0;
  stat_launched = 0;
  stat_idle_waits = 0;
  // Every wait of the loop and of the run-wait ends when a test of the run
  // leaves the running states (or a child of this process ends).
  RunDbWatch watch(db::dbfile_path(run_id, area), run_id);
  launch::EndedLaunches ended_launches;
  // The running counts of the loop's decisions: read again only on a wake.
  const RunningCounts counts(run_id, area);
  if (debug::debug_mode(5))
    debug::print(5, "test-records: ", records_display(test_records),
                 ", flags: ", flags_display(flags));

  const configf::ConfigTable* conf = area.configdat.get();
  const launch::RunInfo run_info = run_info_of(rmt::get_run_info(run_id, area), runname);
  const std::vector<db::test> existing =
      zv::get_tests_for_run(Value(run_id), std::nullopt, {}, {}, area);
  const std::vector<std::string> initial = tests::sort_by_priority_and_waiton(test_records);
  TestRegistry test_registry;
  const std::int64_t max_retries =
      whole_number(configf::lookup(conf, "setup", "maxretries")).value_or(100);
  const std::int64_t max_jobs = max_concurrent_jobs_setting(conf, configf::area_config_file(area));
  const std::int64_t reglen = std::max<std::int64_t>(1, reglen_in.value_or(1));
  std::int64_t num_retries = 0;
  double stuck_check_time = zv::clock::now() - 900;
  double dead_check_time = zv::clock::now();
  double running_seen_time = zv::clock::now();
  const db::dbdat tdbdat = tasks::open_db(area);
  const double give_up_waiting = static_cast<double>(
      whole_number(configf::lookup(conf, "setup", "give-up-waiting")).value_or(36000));

  for (const auto& row : existing)
    if (row.state != "DELETED")
      test_registry[db::test_make_full_name(row.testname, row.item_path)] = mark(row.state);

  SchedContext ctx{run_id,         runname,
                   flags,          keyvals,
                   run_info,       test_patts.value_or("%"),
                   required_tests, test_registry,
                   test_records,   all_tests_registry,
                   area,           reglen,
                   max_jobs};
  // The rows the loop will register, made in one transaction now: every
  // queue key's top-level row and each expanded item the patterns select.
  std::unordered_set<std::string> preregistered;
  {
    zv::ValueList keys;
    for (auto& [key, rec] : test_records) {
      const HeadTest h = make_head_test(rec);
      for (const std::string& item : {std::string(), h.item_path}) {
        if (!item.empty() && !tests::match(ctx.test_patts, rec.name, item, required_tests))
          continue;
        const std::string full = db::test_make_full_name(rec.name, item);
        if (test_registry.count(full) || !preregistered.insert(full).second) continue;
        keys.emplace_back(rec.name);
        keys.emplace_back(item);
      }
    }
    if (!keys.empty()) rmt::register_tests(run_id, keys, area);
    // And the tests' meta records, which each test's start otherwise adds
    // one by one (those this process has seen already are there).
    zv::ValueList names;
    std::unordered_set<std::string> named;
    for (const auto& [key, rec] : test_records)
      if (named.insert(rec.name).second && !test_meta_in_line(rec.name, area))
        names.emplace_back(rec.name);
    if (!names.empty()) rmt::testmeta_add_records(names, area);
  }
  ctx.preregistered = &preregistered;
  PrereqCache prereq_cache;
  ctx.prereq_cache = &prereq_cache;
  // The rows read above stand for the tests' decisions a while: a pass over a
  // run whose tests have ended reads each row no more.
  RunRows rows([&] { return zv::get_tests_for_run(Value(run_id), std::nullopt, {}, {}, area); });
  rows.take(existing);
  ctx.rows = &rows;
  std::uint64_t events_seen = zv::clock::event_count();
  // The keys whose last decision only moved them to the back of the queue,
  // waiting on prerequisites: met again while those cannot have changed,
  // such a key goes to the back again without a decision.
  // With each such key, what its check needs of its record: its full name,
  // its top-level name and its waitons (without itself, which keeps it out).
  struct Requeued {
    std::string full_name;
    std::string toplevel;
    std::vector<std::string> waitons;
  };
  std::unordered_map<std::string, Requeued> requeued;
  // The server check of the loop, at most once a minute (as low_noise_print
  // allows it): looked at again only once the second it may come in.
  std::int64_t server_check_at = 0;
  const auto server_check = [&] {
    const std::int64_t now_s = zv::clock::now_seconds();
    if (now_s < server_check_at) return;
    if (!common::low_noise_print(60, "try start server", run_id)) {
      server_check_at = now_s + 1;
      return;
    }
    server_check_at = now_s + 61;
    if (tasks::need_server(run_id, area)) tasks::start_and_wait_for_server(tdbdat, run_id, 10, area);
  };
  CountLaunches counting(stat_launched);
  // The launches' work areas, copies and starts run beside the loop, as
  // many at once as the job limit allows, at most eight.
  launch::LaunchPool launches(static_cast<int>(std::clamp<std::int64_t>(max_jobs, 1, 8)));

  StepResult state;
  if (!initial.empty())
    state = QueueState{initial.front(), KeyQueue(initial.begin() + 1, initial.end()), {}, {}};

  // The progress guard: iterations since the last one that changed anything.
  long idle = 0;
  auto snapshot = [&](const QueueState& s, const std::string& handled) {
    auto rec = test_records.find(handled);
    return Snapshot{s.tal.size() + s.reg.size() + 1,
                    s.reg.size(),
                    test_registry.size(),
                    registry_display(test_registry, handled),
                    stat_launched.load(),
                    test_records.size(),
                    s.reruns.size(),
                    rec == test_records.end() ? 0 : rec->second.items.index()};
  };

  // The end of an iteration that may have moved nothing: a queue that went
  // round as many times as it holds keys without a change waits a second,
  // or until a test ends.
  const auto pause_if_idle = [&] {
    const long queued = static_cast<long>(state->tal.size() + state->reg.size() + 1);
    // At the job limit no other test can start before a running one ends:
    // an iteration that moved nothing then waits at once, rather than after
    // a round in which every queued test is told the same.
    const bool at_job_limit = idle > 0 && count_tests_running(run_id, area) >= max_jobs;
    if (idle >= queued || at_job_limit) {
      ++stat_idle_waits;
      // Nothing moves: a test of this host whose process died would hold
      // its place among the running ones for ever.
      if (zv::clock::now() >= dead_check_time + 5) {
        dead_check_time = zv::clock::now();
        rmt::find_and_mark_incomplete(run_id, Value(false), area);
        end_if_disk_full(run_id, area);
      }
      if (lownoise("waiting on tasks", 60) && count_tests_running(run_id, area) > 0)
        debug::print_info(2, "waiting for tasks to complete, sleeping briefly ...");
      // An event since the last wait ends it at once; a wait that runs its
      // time has every prerequisite read again.
      if (!scheduler_wait(1.0)) prereq_cache.clear();
      idle = 0;
    }
  };
  // A key whose last decision only moved it to the back of the queue,
  // waiting on prerequisites that cannot have changed since, goes to the
  // back again: the decision's own checks and bookkeeping are those of the
  // full iteration below, which the key would reach with the same result,
  // without the reads of its configuration that the full one makes. Any
  // other case (a mark, a registration to make, a give-up count, the
  // debug lines) takes the full iteration.
  const auto requeue_unchanged = [&](QueueState& st) {
    if (!st.reg.empty() || debug::debug_mode(4)) return false;
    const auto it = requeued.find(st.hed);
    if (it == requeued.end()) return false;
    const Requeued& kept = it->second;
    if (!test_registry.count(kept.toplevel)) return false;
    if (const auto m = test_registry.find(kept.full_name); m != test_registry.end())
      if (const Mark* mk = std::get_if<Mark>(&m->second);
          mk && (mk->name == marks::DONOTRUN || mk->name == marks::removed))
        return false;
    if (max_tries(kept.full_name) > 10 || !prereq_cache.holds(st.hed, kept.waitons)) return false;
    const double now = zv::clock::now();
    if (now > stuck_check_time + 900) stuck_check_time = now;
    const std::int64_t num_running = count_tests_running_for_run(run_id, area);
    server_check();
    if (num_running > 0) running_seen_time = zv::clock::now();
    if (zv::clock::now() > running_seen_time + give_up_waiting) inc_max_tries(kept.full_name);
    // No launch comes of it: the key goes to the back as it is.
    requeue_in_place(st);
    ++idle;
    pause_if_idle();
    return true;
  };

  while (state) {
    // A launch that failed on its thread ends the loop as it would have here.
    launches.rethrow_failure();
    QueueState& st = *state;
    // What changed since the last iteration: the tests the watch saw enter
    // or leave the running states are read again, and the queued tests that
    // wait on one that ended come first.
    if (const std::uint64_t events = zv::clock::event_count(); events != events_seen) {
      events_seen = events;
      if (!watch.watching()) {
        prereq_cache.clear();
        rows.clear();
      }
      RunDbWatch::Changes changes = watch.take_changes();
      // A test process that ended has written its end: a run server may
      // keep it from the run's file (and the watch) a while, but it answers
      // with it.
      for (auto& name : ended_launches.take()) {
        changes.changed.push_back(name);
        changes.ended.push_back(std::move(name));
      }
      for (const auto& name : changes.changed) {
        prereq_cache.changed(name);
        rows.changed(name);
      }
      if (!changes.ended.empty()) move_dependants_first(st, changes.ended, test_records);
    }
    ++stat_decisions;
    if (requeue_unchanged(st)) continue;
    const std::string handled = st.hed;
    const Snapshot before = snapshot(st, handled);

    if (!st.reruns.empty()) debug::print_info(4, "reruns=", st.reruns);
    const double now = zv::clock::now();
    if (now > stuck_check_time + 900) stuck_check_time = now;

    tests::testqueue& record = test_records.at(st.hed);
    HeadTest head = make_head_test(record);
    const std::string full_name = db::test_make_full_name(head.test_name, head.item_path);
    const bool regfull = is_regfull(st.reg, reglen);
    const std::int64_t num_running = count_tests_running_for_run(run_id, area);

    server_check();
    if (num_running > 0) running_seen_time = zv::clock::now();
    if (zv::clock::now() > running_seen_time + give_up_waiting) inc_max_tries(full_name);

    const std::string toplevel_key = db::test_make_full_name(head.test_name, "");
    if (!test_registry.count(toplevel_key)) {
      if (!preregistered.erase(toplevel_key))
        rmt::general_call(Value::symbol("register-test"), run_id, area,
                          {run_id, head.test_name, std::string()});
      test_registry[toplevel_key] = mark(marks::done);
    }

    if (has_mark(test_registry, full_name, marks::DONOTRUN) ||
        has_mark(test_registry, full_name, marks::removed)) {
      if (lownoise("been marked do not run " + full_name, 60))
        debug::print_info(0, "Skipping test ", full_name,
                          " as it has been marked do not run due to being completed or not "
                          "runnable");
      state = queue_advance(std::move(st.tal), std::move(st.reg), regfull, std::move(st.reruns));
      idle = 0;
      continue;
    }

    if (debug::debug_mode(4))
      debug::print(4, "TOP OF LOOP => ", "\n  test-name:   ", head.test_name,
                   "\n  test-record: ", zv::testqueue_display(record), "\n  hed:         ", st.hed,
                   "\n  item-path:   ", head.item_path, "\n  waitons:     ", head.waitons,
                   "\n  num-retries: ", num_retries,
                   "\n  tal:         ", std::vector<std::string>(st.tal.begin(), st.tal.end()),
                   "\n  reruns:      ", st.reruns, "\n  regfull:     ", regfull,
                   "\n  reglen:      ", reglen, "\n  length reg:  ", st.reg.size(),
                   "\n  reg:         ", std::vector<std::string>(st.reg.begin(), st.reg.end()));

    if (contains(head.waitons, head.test_name)) {
      debug::print(0, "ERROR: test ", head.test_name,
                   " has listed itself as a waiton, please correct this!");
      std::erase(head.waitons, st.hed);
    }

    const auto& items = record.items;
    const bool no_items = std::holds_alternative<std::monostate>(items);
    const bool item_list = std::holds_alternative<items::ItemList>(items);
    const bool have_procedure = std::holds_alternative<tests::HaveProcedure>(items);

    if (!head.waitons.empty() && max_tries(full_name) > 10 &&
        std::any_of(head.waitons.begin(), head.waitons.end(), [&](const std::string& w) {
          return std::find(st.tal.begin(), st.tal.end(), w) == st.tal.end() &&
                 !contains(st.reruns, w);
        })) {
      debug::print(0, "WARNING: Marking test ", full_name,
                   " as not runnable. It is waiting on tests that cannot be run. Giving up now.");
      state.reset();
    } else if (st.reg.empty() && requeued.count(st.hed) &&
               prereq_cache.holds(st.hed, head.waitons)) {
      state = requeue_at_back(std::move(st));
    } else if (no_items) {
      debug::print_info(4, "OUTER COND: (not items)");
      if (!tests::match(test_patts, record.name, head.item_path, required_tests) &&
          !st.tal.empty()) {
        state = first_of(std::move(st.tal), std::move(st.reg), std::move(st.reruns));
      } else {
        state = process_expanded_tests(ctx, head, std::move(st));
      }
    } else if (item_list && !record.itemdat) {
      debug::print_info(4, "OUTER COND: (and (list? items)(not itemdat))");
      const items::ItemList combos = std::get<items::ItemList>(items);
      if (debug::debug_mode(1) && !combos.empty() && !combos.front().empty())
        for (const auto& c : combos) {
          std::string line;
          for (std::size_t i = 0; i < c.size(); ++i)
            line += (i ? " " : "") + c[i].first + "=" + c[i].second;
          debug::print(2, line);
        }
      // The items' rows are made together, in one transaction, as the queue
      // keys' rows were at the start.
      zv::ValueList item_rows;
      for (const auto& c : combos) {
        std::vector<std::string> values;
        for (const auto& [var, value] : c) values.push_back(value);
        const std::string item_path = join(values, "/");
        if (!tests::match(test_patts, st.hed, item_path, required_tests)) continue;
        const std::string key = db::test_make_full_name(st.hed, item_path);
        if (!test_registry.count(key) && preregistered.insert(key).second) {
          item_rows.emplace_back(record.name);
          item_rows.emplace_back(item_path);
        }
        tests::testqueue copy = record;
        copy.items = std::monostate{};
        copy.itemdat = c;
        copy.item_path = item_path;
        test_records[key] = std::move(copy);
        st.tal.push_back(key);
      }
      if (!item_rows.empty()) rmt::register_tests(run_id, item_rows, area);
      state = first_of(std::move(st.tal), std::move(st.reg), std::move(st.reruns));
    } else if (have_procedure) {
      const RunLimits can_run_more = can_run_more_tests(run_id, head.jobgroup, max_jobs, area);
      if (can_run_more.can_run) {
        state = expand_items(ctx, head, std::move(st), can_run_more);
      } else {
        state = requeue_at_back(std::move(st));
      }
    } else if (item_list) {
      debug::print(0,
                   "ERROR: Should not have a list of items in a test and the itemspath set - "
                   "please report this");
      exit_run(1, "killed");
    } else if (!st.reruns.empty()) {
      const std::vector<std::string> tal(st.tal.begin(), st.tal.end());
      std::vector<std::string> runnable =
          tests::filter_non_runnable(run_id, tal, test_records, area);
      std::vector<std::string> junked;
      for (const auto& k : tal)
        if (!contains(runnable, k) && !contains(junked, k)) junked.push_back(k);
      debug::print_info(4,
                        "full drop through, if reruns is less than 100 we will force retry "
                        "them, reruns=",
                        st.reruns, ", tal=", tal);
      if (num_retries < max_retries)
        runnable.insert(runnable.begin(), st.reruns.begin(), st.reruns.end());
      ++num_retries;
      state = first_of(KeyQueue(runnable.begin(), runnable.end()), std::move(st.reg),
                       std::move(junked));
    } else if (!st.tal.empty()) {
      debug::print_info(4, "I'm pretty sure I shouldn't get here.");
      state.reset();
    } else if (!st.reg.empty()) {
      debug::print_info(0, "Have leftovers!");
      state = first_of(std::move(st.reg), {}, {});
    } else {
      debug::print_info(4, "Exiting loop with...\n  hed=", st.hed,
                        "\n  tal=", std::vector<std::string>(st.tal.begin(), st.tal.end()),
                        "\n  reruns=", st.reruns);
      state.reset();
    }

    if (!state) break;
    // No busy-wait: a queue that went round as many times as it holds keys
    // without a change waits a second, or until a test ends; a blocked test
    // costs no wait of its own.
    if (snapshot(*state, handled) == before) {
      ++idle;
      if (state->reg.empty() && !state->tal.empty() && state->tal.back() == handled &&
          !contains(record.waitons, record.name))
        requeued[handled] = Requeued{full_name, toplevel_key, record.waitons};
      else
        requeued.erase(handled);
    } else {
      requeued.erase(handled);
      idle = 0;
      // What the loop did to the test is seen by those waiting on it.
      prereq_cache.changed(head.test_name);
      // Its row or its top-level row may have been written.
      rows.changed_row(head.test_name, head.item_path);
      rows.changed_row(head.test_name, "");
    }
    pause_if_idle();
  }

  launches.finish();

  // The run-wait phase.
  const bool run_wait = run_wait_wanted(flags, area);
  auto count_running = [&] {
    const Value n = rmt::get_count_tests_running_for_run_id(run_id, area);
    return n.is_integer() ? n.as_integer() : 0;
  };
  std::int64_t n = count_running();
  std::int64_t previous = 0;
  double listed_at = zv::clock::now();
  while (run_wait && n > 0) {
    if (zv::clock::now() > stuck_check_time + 900) {
      debug::print_info(0, "Marking stuck tests as INCOMPLETE while waiting for run ", run_id,
                        ". Running as pid ", static_cast<long long>(::getpid()), " on ",
                        stores::host_name());
      stuck_check_time = zv::clock::now();
    }
    // Every round: a test of this host whose process died is marked at
    // once, so the wait does not last until its heartbeat is old.
    rmt::find_and_mark_incomplete(run_id, Value(false), area);
    end_if_disk_full(run_id, area);
    if (n != previous)
      debug::print_info(0, "run-wait specified, waiting on ", n,
                        " tests in RUNNING, REMOTEHOSTSTART or LAUNCHED state at ",
                        local_time_text());
    if (zv::clock::now() >= listed_at + 60) {
      listed_at = zv::clock::now();
      const std::string waited_on = waited_on_text(run_id, area);
      if (!waited_on.empty()) debug::print_info(0, "waiting on ", waited_on);
    }
    zv::clock::wait_for_event(5);
    previous = n;
    n = count_running();
  }
  debug::print_info(1, "All tests launched");
}

// --- the run start -----------------------------------------------------------------

void run_tests(const std::string& target, const std::string& runname,
               const std::optional<std::string>& test_patts, const std::string& user,
               args::ArgTable& flags, zelvar::area& area, int run_count) {
  const configf::ConfigTable* conf = area.configdat.get();
  const std::string top = area.path;
  const keys::KeyList keys = conf ? keys::config_get_fields(*conf) : keys::KeyList{};
  const keys::KeyValList keyvals = keys::target_to_keyval(keys, target);

  const Value id = rmt::register_run(keyvals_value(keyvals), Value(runname), Value("new"),
                                     Value("n/a"), Value(user), area);
  if (!id.is_integer()) {
    debug::print(0, "ERROR: the run ", runname, " of target ", target, " could not be registered");
    throw zv::Fatal("run not registered", 1);
  }
  const int run_id = static_cast<int>(id.as_integer());
  registered_run_id = run_id;
  registered_run_name.set({target, runname});

  const std::string runconfig_path = top + "/runconfigs.config";
  tests::TestRecords test_records;
  const std::string key = task_key(flags);

  // The run's own file takes the area's journal mode while nothing of this
  // run has it open yet: the server, the watch and the launches all keep it
  // open from here on.
  db::leave_wal_unless_wanted(db::dbfile_path(run_id, area), area);
  const db::dbdat tdbdat = tasks::open_db(area);
  if (tasks::need_server(run_id, area)) tasks::start_and_wait_for_server(tdbdat, run_id, 10, area);

  // The run's own signal action; STOP cannot be caught.
  if (!orderly_exit.get()) orderly_exit.set([area] { common::std_exit_procedure(area); });
  common::set_signal_action([](int signum) { run_signal_action(signum); });

  const std::string patts = test_patts.value_or("");
  // A task of this run left running by a process that is gone ends now.
  mark_dead_run_tasks(target, runname, area);
  rmt::tasks_add(Value("run-tests"), Value(user), Value(target), Value(runname), Value(patts),
                 Value(key), area);
  const std::string key_patt = like_escape(key);
  current_task.set(CurrentTask{key_patt, area});
  rmt::tasks_set_state_given_param_key(Value(key_patt), Value("running"), area);
  if (run_interrupted()) {
    // The signal came before this run's task was known: the signal's thread
    // could not end it, and nothing more of the run is done.
    rmt::tasks_set_state_given_param_key(Value(key_patt), Value("killed"), area);
    hold_if_interrupted();
  }
  note_run_process(target, runname, area);

  set_zelvar_env_vars(run_id, area, keys, runname);
  if (std::filesystem::exists(runconfig_path)) {
    runconfig::setup_env_defaults(runconfig_path, run_id, common::already_seen_runconfig_info,
                                  runconfig::from_keyvals(keyvals));
  } else {
    debug::print(0, "WARNING: You do not have a run config file: ", runconfig_path);
  }

  const tests::Registry registry = tests::get_all(area);
  std::vector<std::string> all_names;
  for (const auto& [name, dir] : registry) all_names.push_back(name);
  std::sort(all_names.begin(), all_names.end());
  std::vector<std::string> selected = tests::filter_test_names(all_names, test_patts);
  std::vector<std::string> required;
  for (const auto& n : selected)
    if (registry.count(n)) required.push_back(n);

  debug::print_info(0, "tests search path: ", joined(tests::get_tests_search_path(conf, area)));
  debug::print_info(0, "all tests:         ", joined_sorted(all_names));
  debug::print_info(0, "test names:        ", joined_sorted(selected));
  debug::print_info(0, "required tests:    ", joined_sorted(required));

  if (common::passnum == 0) {
    const std::string states = configf::lookup(conf, "setup", "allow-auto-rerun").value_or("");
    zv::ValueList names;
    for (const auto& n : selected) names.push_back(Value(n));
    for (const auto& s : split_blanks(states))
      rmt::set_tests_state_status(run_id, Value::list(names), Value(s), Value(false),
                                  Value("NOT_STARTED"), Value(s), area);
  }
  update_all_test_meta(area);

  if (!selected.empty()) build_test_records(selected, required, registry, test_records, area);

  if (!required.empty()) debug::print_info(1, "Adding ", required, " to the run queue");
  if (debug::debug_mode(4)) debug::print_info(4, "test-records=", records_display(test_records));

  const auto runqueue = configf::lookup(conf, "setup", "runqueue");
  const auto reglen = whole_number(runqueue);
  if (test_records.empty()) {
    debug::print_info(0, "No tests to run");
  } else {
    std::exception_ptr failure;
    std::thread scheduler([&] {
      try {
        int retries = 5;
        for (;;) {
          try {
            run_tests_queue(run_id, runname, test_records, keyvals, flags, test_patts, required,
                            reglen ? std::optional<int>(static_cast<int>(*reglen)) : std::nullopt,
                            registry, area);
            break;
          } catch (const zv::Fatal&) {
            throw;
          } catch (const db::unusable_file&) {
            throw;  // no second pass can mend the file
          } catch (const std::exception& e) {
            if (retries <= 4) throw;
            std::cerr << "runs:run-tests-queue: " << e.what() << std::endl;
            debug::print(0, "ERROR: failure in runs:run-tests-queue thread, error: ", e.what());
            --retries;
          }
        }
      } catch (...) {
        failure = std::current_exception();
      }
    });
    std::exception_ptr marking_failure;
    std::thread marking([&] {
      try {
        const Value ids = rmt::get_all_run_ids(area);
        if (!ids.is_list() && !ids.is_vector()) return;
        for (const auto& rid : ids.items()) {
          try {
            if (rid.is_integer())
              rmt::find_and_mark_incomplete(static_cast<int>(rid.as_integer()), Value(false), area);
          } catch (const db::unusable_file& e) {
            // This run's own file ends the run (said once, by the run);
            // another run's only keeps its dead tests from being marked.
            if (rid.is_integer() && rid.as_integer() == run_id) throw;
            debug::print(0, "WARNING: ", e.what());
          } catch (const std::exception&) {
            debug::print(0, "error in calling find-and-mark-incomplete for run-id ", rid);
          }
        }
      } catch (...) {
        marking_failure = std::current_exception();
      }
    });
    scheduler.join();
    marking.join();
    if (failure) std::rethrow_exception(failure);
    if (marking_failure) std::rethrow_exception(marking_failure);

    // An interrupted run makes no further pass.
    if (run_count > 0 && !run_interrupted()) {
      auto add = [&flags](const std::string& option, const std::string& value, bool is_switch) {
        if (flags.count(option)) return;
        flags[option] = args::ArgValue{value, is_switch};
        args::set_arg(option, value);
      };
      add("-preclean", "#t", true);
      add("-rerun", "STUCK/DEAD,n/a,ZERO_ITEMS", false);
      outer_tasks.with([&](auto& v) { v.push_back(CurrentTask{key_patt, area}); });
      run_tests(target, runname, test_patts, user, flags, area, run_count - 1);
      outer_tasks.with([](auto& v) { v.pop_back(); });
      // The inner pass made its own task current; this one's comes back.
      current_task.set(CurrentTask{key_patt, area});
    }
  }
  debug::print_info(4, "All done by here");
  // An interrupted run's task is the signal's to end ("killed").
  hold_if_interrupted();
  rmt::tasks_set_state_given_param_key(Value(key_patt), Value("done"), area);
}

namespace {

// Another run process of the same run (a second -runtests of the same
// target and run name) still uses the servers: they are left to it. This
// process's record goes first, so that of two runs ending together one
// stops them.
void stop_run_servers(int run_id, const zelvar::area& area) {
  const auto [target, runname] = registered_run_name.get();
  forget_run_process(target, runname, area);
  if (const auto other = another_run_process(target, runname, area)) {
    debug::print_info(1, "The server of run ", run_id, " is left running: run process ",
                      static_cast<long long>(other->pid), " on ", other->host, " still uses it");
    return;
  }
  std::vector<int> ids{run_id};
  const auto started = server::started_here();
  if (std::find(started.begin(), started.end(), 0) != started.end()) ids.push_back(0);
  server::stop_servers(ids, area);
}

}  // namespace

void end_servers_after_error(const zelvar::area& area) {
  const int run_id = registered_run_id;
  if (run_id < 0) return;
  Value n;
  try {
    n = rmt::get_count_tests_running_for_run_id(run_id, area);
  } catch (const db::unusable_file&) {
    // No test can be running through a file that cannot be read.
    n = Value(0);
  }
  if (n.is_integer() && n.as_integer() == 0) stop_run_servers(run_id, area);
}

void end_run_servers(const args::ArgTable& flags, const zelvar::area& area) {
  const int run_id = registered_run_id;
  if (run_id < 0) return;
  if (!run_wait_wanted(flags, area)) {
    // The server goes on for the tests still running; what it holds of the
    // run so far is in the run's file when -runtests returns.
    if (http_transport::get_conn(nullptr, run_id)) {
      try {
        rmt::sync_inmem_to_db(run_id, area);
      } catch (const std::exception& e) {
        debug::print(0, "WARNING: the run's server did not write the run back: ", e.what());
      }
    }
    return;
  }
  // A test that has recorded its end may still be writing its pages and
  // roll-ups: its process is waited for first, so that it finds the server.
  // A record that cannot be read leaves its test's process unwaited for:
  // the servers still stop, and the run does not end as a success.
  std::vector<process::Record> tests;
  std::optional<std::string> not_read;
  // The rows of the run's tests in one read; a test it lacks (or a read
  // that failed) is read on its own.
  std::unordered_map<std::int64_t, db::test> run_rows;
  try {
    for (auto& row : zv::get_tests_for_run(Value(run_id), std::nullopt, {}, {}, area))
      run_rows.emplace(row.id, std::move(row));
  } catch (const rmt::read_failed&) {
    run_rows.clear();
  }
  for (const auto& [rid, test_id] : launched_tests.get()) {
    std::optional<db::test> row;
    if (const auto it = run_rows.find(test_id); rid == run_id && it != run_rows.end()) {
      row = it->second;
    } else {
      try {
        row = rmt::test_record(rid, test_id, area);
      } catch (const rmt::read_failed& e) {
        if (!not_read) not_read = e.what();
      }
    }
    if (!row) continue;
    if (auto rec = process::read_test_process_file(row->rundir))
      tests.push_back(*rec);
  }
  const double until = zv::clock::now() + 60;
  for (const auto& rec : tests) process::wait_gone(rec, std::max(0.0, until - zv::clock::now()));

  // What the run's file gets is the server's copy as its end writes it back:
  // a write-back that fails (a full disk) leaves the file behind what the
  // run reported, so the run says so and does not end as a success.
  std::optional<std::string> not_written;
  if (http_transport::get_conn(nullptr, run_id)) {
    try {
      rmt::sync_inmem_to_db(run_id, area);
    } catch (const rmt::server_failure& e) {
      not_written = e.what();
    }
  }
  stop_run_servers(run_id, area);
  if (not_read) debug::print(0, "ERROR: ", *not_read, ", so the run's end did not wait for its test");
  if (!not_written) {
    if (not_read) exit_run(1, "killed");
    return;
  }
  const std::string dir = std::filesystem::path(db::dbfile_path(run_id, area)).parent_path();
  const auto free_kb = common::get_df(dir);
  if (free_kb && *free_kb <= 64)
    debug::print(0, "ERROR: disk full: no space left in ", dir,
                 ", so the run's server could not write the run's results back; ending the run");
  else
    debug::print(0, "ERROR: the run's server could not write the run's results back: ",
                 *not_written);
  exit_run(1, "killed");
}

}  // namespace runs
