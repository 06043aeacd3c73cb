#include "launch/launch_test.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/debug.hpp"
#include "common/helper_program.hpp"
#include "common/process.hpp"
#include "common/program.hpp"
#include "common/settings.hpp"
#include "db/files.hpp"
#include "db/journal.hpp"
#include "launch/cmdinfo.hpp"
#include "launch/orchestration.hpp"
#include "launch/rundb_calls.hpp"
#include "launch/test_status.hpp"
#include "platform/clock.hpp"
#include "platform/env.hpp"
#include "platform/text.hpp"
#include "platform/thread_name.hpp"
#include "remote/rmt.hpp"
#include "remote/rmt_db.hpp"

namespace launch {

namespace {

namespace fs = std::filesystem;
using zv::Value;

Value words_value(const std::vector<std::string>& words) {
  zv::ValueList l(words.begin(), words.end());
  return Value::list(std::move(l));
}

// A test that cannot be started is recorded as failed, and the run goes on.
bool not_launched(int run_id, std::int64_t test_id, const std::string& comment,
                  const zelvar::area& area) {
  tests::test_set_status(run_id, test_id, "COMPLETED", "FAIL", comment, nullptr, area);
  return true;
}

// The configured part of the started command's environment, resolved on
// the launching thread: [env-override] of the area, then the test's
// [pre-launch-env-overrides].
zv::env::Changes configured_env(const configf::ConfigTable* areaconf,
                                const configf::ConfigTable* test_conf) {
  zv::env::Changes env;
  const auto section = [&](const configf::ConfigTable* t, const char* name) {
    if (!t) return;
    for (const auto& [key, value] : configf::get_section(*t, name))
      env.emplace_back(key, value.resolve());
  };
  section(areaconf, "env-override");
  section(test_conf, "pre-launch-env-overrides");
  return env;
}

// The environment of the started command: the groups in order, a later
// value winning and false removing the variable.
zv::env::Changes launch_env(zv::env::Changes env, const std::string& top,
                            const std::string& work_area, const std::string& test_name,
                            const items::Combination& itemdat, const std::string& runname,
                            const std::string& target, const std::string& item_path) {
  zv::ValueList info;
  for (const auto& [var, val] : itemdat) info.push_back(Value::list({var, val}));
  // As the run process's own: the configured groups may override it.
  env.insert(env.begin(), {"ZV_RUN_AREA_HOME", top});
  env.emplace_back("ZV_TEST_RUN_DIR", work_area);
  env.emplace_back("ZV_TEST_NAME", test_name);
  env.emplace_back("ZV_ITEM_INFO", Value::list(std::move(info)).display());
  env.emplace_back("ZV_RUNNAME", runname);
  env.emplace_back("ZV_TARGET", target);
  env.emplace_back("ZV_ITEMPATH", item_path);
  for (const auto& [var, val] : itemdat) env.emplace_back(var, val);
  return env;
}

// The launch log: only its owner reads it, since the command information
// it may hold carries the [env-override] values. Replaced, or appended to.
void write_log(const std::string& path, const std::string& text, bool append = false) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  int fd = ::open(path.c_str(), flags, 0600);
  // Another user's log in a shared work area (this user may not open it) is
  // replaced by one of this user's own.
  if (fd < 0 && errno == EACCES && !append && ::unlink(path.c_str()) == 0)
    fd = ::open(path.c_str(), flags | O_EXCL, 0600);
  if (fd < 0) {
    debug::print(0, "ERROR: cannot write ", path, ": ", std::strerror(errno));
    return;
  }
  ::fchmod(fd, 0600);
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

std::string last_line(const std::string& text) {
  std::istringstream in(text);
  std::string last;
  for (std::string line; std::getline(in, line);)
    if (line.find_first_not_of(" \t\r") != std::string::npos) last = line;
  return last;
}

// The exit code of a raw wait status; 128 plus the signal for a child that
// a signal ended, as the shell says it.
int exit_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return status;
}

// A launch command that ended with a failure while its test is still
// LAUNCHED is a launch that failed: the test never started, and nothing else
// will ever end it.
void launch_ended(int run_id, std::int64_t test_id, const std::string& signature, int status,
                  const std::string& output, const zelvar::area& area) {
  if (status == 0) return;
  const rmt::Checked row = rmt::get_test_info_by_id_checked(run_id, test_id, area);
  const std::string comment =
      "Launch failed (status " + std::to_string(exit_code(status)) + "): " + last_line(output);
  if (row.failed()) {
    // Its state is unknown: nothing is written over it, and the failure is told.
    debug::print(0, "ERROR: launch of test ", signature, " failed (", comment,
                 ") and its record cannot be read: ", row.reason);
    return;
  }
  if (!row.found() || db::test::from_value(row.value).state != "LAUNCHED") return;
  debug::print(0, "ERROR: launch of test ", signature, " failed: ", comment);
  tests::test_set_status(run_id, test_id, "COMPLETED", "FAIL", comment, nullptr, area);
}

}  // namespace

std::vector<std::string> LaunchWords::all() const {
  std::vector<std::string> out = launcher;
  if (workhost) out.push_back(*workhost);
  out.insert(out.end(), program.begin(), program.end());
  return out;
}

std::string launch_shell_text(const LaunchWords& words, const std::optional<std::string>& log,
                              bool background) {
  std::string text;
  const auto add = [&](const std::string& w) {
    if (!text.empty()) text += ' ';
    text += w;
  };
  for (const auto& w : words.launcher) add(w);
  if (words.workhost) add(*words.workhost);
  for (const auto& w : words.program) add(common::shell_quote(w));
  if (log) add(">> " + common::shell_quote(*log) + " 2>&1");
  if (background) add("&");
  return text;
}

// --- the launch threads ------------------------------------------------------

namespace {

struct PoolState {
  std::mutex m;
  std::condition_variable work, idle;
  std::deque<std::function<void()>> queue;
  std::vector<std::thread> threads;
  std::vector<std::thread::id> ids;
  std::size_t max_threads = 1;
  std::size_t busy = 0;  // taken from the queue, not done yet
  bool stopping = false;
  std::exception_ptr failure;

  void worker() {
    zv::name_thread("launch");
    std::unique_lock lock(m);
    for (;;) {
      work.wait(lock, [&] { return stopping || !queue.empty(); });
      if (queue.empty()) return;
      auto task = std::move(queue.front());
      queue.pop_front();
      ++busy;
      lock.unlock();
      std::exception_ptr failed;
      try {
        task();
      } catch (...) {
        failed = std::current_exception();
      }
      lock.lock();
      if (failed && !failure) failure = failed;
      --busy;
      if (queue.empty() && busy == 0) idle.notify_all();
    }
  }

  void submit(std::function<void()> task) {
    std::lock_guard lock(m);
    queue.push_back(std::move(task));
    // A thread more only while every thread has a launch of its own.
    if (threads.size() < max_threads && busy + queue.size() > threads.size()) {
      threads.emplace_back([this] { worker(); });
      ids.push_back(threads.back().get_id());
    }
    work.notify_one();
  }

  bool on_own_thread() {
    std::lock_guard lock(m);
    return std::find(ids.begin(), ids.end(), std::this_thread::get_id()) != ids.end();
  }

  void wait_idle() {
    if (on_own_thread()) return;
    std::unique_lock lock(m);
    idle.wait(lock, [&] { return queue.empty() && busy == 0; });
  }
};

std::mutex active_pool_mutex;
std::shared_ptr<PoolState> active_pool;  // guarded by active_pool_mutex

std::shared_ptr<PoolState> live_pool() {
  std::lock_guard lock(active_pool_mutex);
  return active_pool;
}

}  // namespace

LaunchPool::LaunchPool(int threads) {
  auto state = std::make_shared<PoolState>();
  state->max_threads = static_cast<std::size_t>(std::max(1, threads));
  std::lock_guard lock(active_pool_mutex);
  active_pool = std::move(state);
}

LaunchPool::~LaunchPool() {
  std::shared_ptr<PoolState> state;
  {
    std::lock_guard lock(active_pool_mutex);
    state = std::move(active_pool);
  }
  if (!state) return;
  state->wait_idle();
  {
    std::lock_guard lock(state->m);
    state->stopping = true;
  }
  state->work.notify_all();
  for (auto& t : state->threads) t.join();
}

void LaunchPool::finish() {
  if (auto state = live_pool()) state->wait_idle();
  rethrow_failure();
}

void LaunchPool::rethrow_failure() {
  const auto state = live_pool();
  if (!state) return;
  std::exception_ptr failed;
  {
    std::lock_guard lock(state->m);
    failed = std::exchange(state->failure, nullptr);
  }
  if (failed) std::rethrow_exception(failed);
}

void wait_for_launches() {
  if (auto state = live_pool()) state->wait_idle();
}

// --- the tests this process started itself -------------------------------------

namespace {

// A test started without a launcher runs in a process group of its own (the
// group of the shell that put it in the background, or its own session):
// the group holds the test's process and what it started, and nothing of
// the run.
struct OwnLaunch {
  int run_id;
  std::int64_t test_id;
  process::Group group;
};

struct OwnLaunches {
  std::mutex m;
  std::vector<OwnLaunch> started;
  bool closed = false;
};

OwnLaunches& own_launches() {
  static OwnLaunches o;
  return o;
}

bool launches_closed() {
  auto& o = own_launches();
  std::lock_guard lock(o.m);
  return o.closed;
}

// A group started after the launches closed is ended at once: the end of
// the launches may have looked at the groups already.
// The group is known by its leader's start too: once it has ended, its id
// may lead another program's group, which is not this run's to end.
void note_own_launch(int run_id, std::int64_t test_id, pid_t leader) {
  const auto group = process::group_of(leader);
  if (!group) return;
  auto& o = own_launches();
  std::lock_guard lock(o.m);
  o.started.push_back({run_id, test_id, *group});
  if (o.closed) ::kill(-group->id, SIGTERM);
}

std::vector<process::Group> own_groups() {
  auto& o = own_launches();
  std::lock_guard lock(o.m);
  std::vector<process::Group> groups;
  for (const auto& l : o.started) groups.push_back(l.group);
  return groups;
}

// The launched test that was to start after the launches closed goes back
// to NOT_STARTED: nothing of it runs.
bool not_started(int run_id, std::int64_t test_id, const zelvar::area& area) {
  rmt::general_call(Value::symbol("launched-test-not-started"), run_id, area,
                    {Value(static_cast<long long>(test_id))});
  return true;
}

}  // namespace

bool own_launches_running() { return !process::live_groups(own_groups()).empty(); }

std::vector<std::pair<int, std::int64_t>> end_own_launches(double seconds) {
  {
    auto& o = own_launches();
    std::lock_guard lock(o.m);
    o.closed = true;
  }
  const std::vector<process::Group> live = process::live_groups(own_groups());
  std::vector<std::pair<int, std::int64_t>> ended;
  {
    auto& o = own_launches();
    std::lock_guard lock(o.m);
    for (const auto& l : o.started)
      if (std::any_of(live.begin(), live.end(),
                      [&](const process::Group& g) { return g.id == l.group.id; }))
        ended.emplace_back(l.run_id, l.test_id);
  }
  if (live.empty()) return ended;
  // TERM is what the launched test takes as a kill request (INT a shell's
  // background job ignores): each runs its kill sequence, which ends its
  // processes and records it killed.
  for (const auto& g : live) {
    debug::print_info(1, "Ending the launched test in process group ", g.id);
    ::kill(-g.id, SIGTERM);
  }
  // Nothing tells the end of a group's last member: the groups are looked
  // at again every 100 ms until they have ended or the bound is reached
  // (real time: they are real processes).
  using std::chrono::steady_clock;
  const auto until =
      steady_clock::now() + std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
  std::vector<process::Group> left = live;
  while (!left.empty() && steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    left = process::live_groups(live);
  }
  for (const auto& g : left) {
    debug::print(0, "WARNING: the launched test in process group ", g.id, " did not end within ",
                 seconds, " s of TERM; killing it");
    // What its members started in groups of their own goes with them.
    for (const pid_t member : process::group_members(g))
      for (const pid_t p : process::get_sub_pids(member))
        if (p > 1 && p != ::getpid()) ::kill(p, SIGKILL);
    ::kill(-g.id, SIGKILL);
  }
  return ended;
}

// --- the ends of the tests started without waiting ------------------------------

namespace {

struct Ended {
  std::mutex m;
  int listeners = 0;
  std::vector<std::string> names;
};

Ended& ended_launches() {
  static Ended e;
  return e;
}

void note_ended_launch(const std::string& test_name) {
  auto& e = ended_launches();
  {
    std::lock_guard lock(e.m);
    if (e.listeners == 0) return;
    e.names.push_back(test_name);
  }
  // The reaper's own wake may have been taken before this name was there.
  zv::clock::post_event();
}

}  // namespace

EndedLaunches::EndedLaunches() {
  auto& e = ended_launches();
  std::lock_guard lock(e.m);
  ++e.listeners;
}

EndedLaunches::~EndedLaunches() {
  auto& e = ended_launches();
  std::lock_guard lock(e.m);
  if (--e.listeners == 0) e.names.clear();
}

std::vector<std::string> EndedLaunches::take() {
  auto& e = ended_launches();
  std::lock_guard lock(e.m);
  return std::exchange(e.names, {});
}

// --- one launch -----------------------------------------------------------------

namespace {

// What the launch after the LAUNCHED mark needs, held by value: it may run
// on another thread while the scheduler goes on.
struct Phase2 {
  int run_id = 0;
  std::int64_t test_id = 0;
  RunInfo run_info;
  keys::KeyValList keyvals;
  std::string runname, test_name, test_path;
  items::Combination itemdat;
  std::string item_path, signature, target, top;
  bool useshell = true;
  std::vector<std::string> launcher;
  std::optional<std::string> runscript;
  bool ezsteps = false;
  std::vector<std::string> workhosts;
  std::string program;
  std::optional<std::int64_t> runtlim;
  std::vector<std::string> debug_words;
  bool xterm = false;
  std::optional<std::string> set_vars;
  zv::env::Changes env;
  zelvar::area area;
};

// The command information of the test, in one word.
std::string encoded_cmdinfo(const Phase2& p, const std::string& work_area) {
  const configf::ConfigTable* cfg = p.area.configdat.get();
  CmdInfo info;
  info.testpath = p.test_path;
  info.transport = p.area.transport;
  info.toppath = p.top;
  info.work_area = work_area;
  info.test_name = p.test_name;
  info.runscript = p.runscript;
  info.run_id = p.run_id;
  info.test_id = p.test_id;
  info.itemdat = p.itemdat;
  info.zelvar = p.program;
  info.ezsteps = p.ezsteps;
  info.target = p.target;
  info.runtlim = p.runtlim;
  if (cfg) info.env_ovrd = configf::get_section(*cfg, "env-override");
  info.set_vars = p.set_vars;
  info.runname = p.runname;
  info.zv_bindir_path = cmdinfo_bindir(p.program);
  return encode_cmdinfo(info);
}

// The directory the command starts from (the default one made when missing).
std::string launch_directory(const Phase2& p, const std::string& work_area) {
  const auto setting = configf::lookup(p.area.configdat.get(), "setup", "launchdir");
  if (setting) return *setting == "legacy" ? work_area : *setting;
  const std::string launchdir = p.top + "/logs";
  std::error_code ec;
  fs::create_directory(launchdir, ec);
  return launchdir;
}

// The words of the command that starts the launched test.
LaunchWords command_words(const Phase2& p, const std::string& work_area) {
  LaunchWords words;
  if (!p.launcher.empty()) {
    words.launcher = p.launcher;
    if (!p.workhosts.empty()) words.workhost = p.workhosts.front();
  } else if (!p.useshell) {
    debug::print(0,
                 "WARNING: internal launching will not work well without \"useshell yes\" in "
                 "your [jobtools] section");
  }
  words.program = {p.program, p.signature, "-execute", encoded_cmdinfo(p, work_area)};
  words.program.insert(words.program.end(), p.debug_words.begin(), p.debug_words.end());
  if (p.xterm) words.program.push_back("-xterm");
  return words;
}

// Starts the command from the launch directory, waiting for it or not, with
// its output in the work area's launch log; a launch that fails is
// recorded as the test's failure.
bool start_command(const Phase2& p, const std::string& work_area, const LaunchWords& words,
                   const std::string& launchdir) {
  const int run_id = p.run_id;
  const std::int64_t test_id = p.test_id;
  const std::string& signature = p.signature;
  const zelvar::area& area = p.area;
  const bool useshell = p.useshell;
  const std::vector<std::string> all = words.all();
  debug::print(1, "Launching ", work_area);
  debug::print(4, "fullcmd: ", words_value(all));

  const bool wait =
      configf::setting_one_of(area.configdat.get(), "setup", "launchwait", {"yes", "no"}, "yes",
                              configf::area_config_file(area)) != "no";
  const std::string log = work_area + "/zv_launch.log";
  // A command the shell puts in the background writes to the log itself,
  // waiting or not: holding the launch's pipes, it would make a waiting
  // launch last as long as the test. A launch that does not wait is started
  // here as a child of ours (no "&"), so that its status is seen.
  const bool background = useshell && p.launcher.empty();
  common::SpawnRequest req;
  // Without launcher words the shell would only start the program in the
  // background with its output appended to the log: this process does that
  // itself, with the same words, environment, directory and log, and so owns
  // the child, whose end then wakes the scheduler.
  const bool direct = useshell && p.launcher.empty() && !wait;
  req.argv =
      useshell && !direct
          ? common::shell_argv(launch_shell_text(
                words, wait && !background ? std::nullopt : std::optional(log), background && wait))
          : all;
  if (direct) {
    req.out = req.err = common::Stream::file;
    req.out_file = req.err_file = log;
    // As a shell's background job is, out of reach of the terminal's
    // interrupt that is meant for the run.
    req.new_session = true;
  }
  req.env =
      launch_env(p.env, p.top, work_area, p.test_name, p.itemdat, p.runname, p.target, p.item_path);
  req.cwd = launchdir;
  if (!wait && !useshell) {
    req.out = req.err = common::Stream::file;
    req.out_file = req.err_file = log;
  }
  // Started by this process itself (no launcher), the test gets a process
  // group of its own; a launcher's test is the launcher's to end.
  const bool own = p.launcher.empty();
  if (own && !direct) req.new_group = true;
  if (launches_closed()) return not_started(run_id, test_id, area);
  Value result(false);
  std::string failure;
  try {
    if (wait) {
      write_log(log, "");
      const common::Captured out = common::run_capture(req, [&](pid_t pid) {
        if (own) note_own_launch(run_id, test_id, pid);
      });
      std::string text;
      zv::ValueList lines;
      if (!out.err.empty()) lines.emplace_back(out.err);
      for (const auto& l : out.lines) lines.emplace_back(l);
      for (const auto& l : lines) text += l.as_text();
      // A command the shell put in the background writes its own lines.
      if (!background || !text.empty()) write_log(log, text + "\n", true);
      result = Value::list(std::move(lines));
      // Error text last: a launcher's own complaint is what names the failure.
      std::string output;
      for (const auto& l : out.lines) output += l + "\n";
      output += out.err;
      launch_ended(run_id, test_id, signature, out.status, output, area);
    } else {
      // The note first, so that the command's own lines follow it.
      const std::string note = "NOTE: launched \"" + words_value(all).display() +
                               "\"\n  but did not wait for it to proceed. Add the following to "
                               "zelvar.config \n[setup]\nlaunchwait yes\n  if you have problems "
                               "with this\n";
      write_log(log, note);
      const zelvar::area held = area;
      const pid_t pid = common::run_in_background(
          req, [run_id, test_id, signature, log, note, held, name = p.test_name](int status) {
            std::ifstream in(log, std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            // What the command printed: a silent one has no last line of
            // its own, and the note's is not the command's.
            std::string output = text.str();
            if (output.compare(0, note.size(), note) == 0) output.erase(0, note.size());
            launch_ended(run_id, test_id, signature, status, output, held);
            note_ended_launch(name);
          });
      // Its own session or group, whose id is the child's.
      if (own) note_own_launch(run_id, test_id, pid);
      result = Value(static_cast<long long>(pid));
      // The started command needs nothing of this thread, which goes on to
      // the next launch at once.
    }
  } catch (const std::system_error& e) {
    debug::print(2, "launch failed: ", e.what());
    failure = e.code().message();
    result = Value(false);
  }
  debug::print(2, "Launching completed, updating db");
  debug::print(2, "Launch results: ", result);
  if (result.is_false()) {
    // A launcher that cannot be started fails this test only; the run goes
    // on with the next.
    std::string joined;
    for (const auto& w : all) joined += (joined.empty() ? "" : " ") + w;
    std::printf("ERROR: Failed to run %s, exiting now\n", joined.c_str());
    std::fflush(stdout);
    return not_launched(run_id, test_id,
                        "Launch failed: cannot start " + all.front() + ": " +
                            (failure.empty() ? std::string("no result") : failure),
                        area);
  }
  return true;
}

// The launch after the test is marked LAUNCHED: its work area (with the copy
// of its directory), its command words and the start of its command.
bool finish_launch(const Phase2& p) {
  std::string work_area;
  try {
    work_area = launch_work_area(p.run_id, p.run_info, p.keyvals, p.test_id, p.test_path,
                                 p.test_name, p.itemdat, p.area);
  } catch (const WorkAreaFailure& e) {
    debug::print(0, "ERROR: no work area for test ", p.signature, ", not launching it: ", e.what());
    return not_launched(p.run_id, p.test_id, std::string("Failed to create work area: ") + e.what(),
                        p.area);
  }
  const std::string launchdir = launch_directory(p, work_area);
  std::error_code ec;
  if (!fs::is_directory(launchdir, ec)) {
    debug::print(0, "ERROR: launch directory ", launchdir, " does not exist, not launching test ",
                 p.signature);
    return not_launched(p.run_id, p.test_id, "Launch directory missing", p.area);
  }
  return start_command(p, work_area, command_words(p, work_area), launchdir);
}

}  // namespace

bool launch_test(std::int64_t test_id, int run_id, const RunInfo& run_info,
                 const keys::KeyValList& keyvals, const std::string& runname,
                 const configf::ConfigTable* test_conf, const std::string& test_name,
                 const std::string& test_path, const items::Combination& itemdat,
                 const args::ArgTable* params, const zelvar::area& area) {
  // The run is ending on an interrupt: nothing more is started.
  if (launches_closed()) return true;
  const std::string top = area.path;
  const configf::ConfigTable* cfg = area.configdat.get();

  const bool useshell = configf::lookup(cfg, "jobtools", "useshell") != "no";
  const auto launcher = zv::split_words(configf::lookup(cfg, "jobtools", "launcher").value_or(""));
  const auto runscript = configf::lookup(test_conf, "setup", "runscript");
  const bool ezsteps = test_conf && !configf::get_section(*test_conf, "ezsteps").empty();
  const auto workhosts =
      zv::split_words(configf::lookup(cfg, "jobtools", "workhosts").value_or(""));
  const std::string program =
      configf::lookup(cfg, "setup", "executable").value_or(common::helper_program("zelvar"));
  const auto runtlim =
      cmdinfo_runtlim(test_conf, cfg, test_path + "/testconfig", configf::area_config_file(area));
  std::string item_path;
  for (std::size_t i = 0; i < itemdat.size(); ++i) item_path += (i ? "/" : "") + itemdat[i].second;
  const std::string signature = test_name + ":" + item_path;

  std::string target;
  for (std::size_t i = 0; i < keyvals.size(); ++i) target += (i ? "/" : "") + keyvals[i].second;
  std::vector<std::string> debug_words;
  if (auto d = args::get_arg("-debug")) debug_words = {"-debug", *d};
  if (args::has_arg("-logging")) debug_words.push_back("-logging");
  // The variables the run process keeps after a launch (item procedures and
  // skip rules read them), set once, together; the started command gets its
  // own in its request.
  {
    auto held = zv::env::lock();
    zv::env::set("ZV_RUN_AREA_HOME", top);
    zv::env::set("ZV_TEST_NAME", test_name);
    zv::env::set("ZV_RUNNAME", runname);
    zv::env::set("ZV_ITEMPATH", item_path);
  }

  // The row is read only for the clean-up it names.
  // A record that cannot be read ends the launch (read_failed): its
  // clean-up is not skipped as if the test had none.
  const std::optional<db::test> row =
      args::has_arg("-preclean") ? rmt::test_record(run_id, test_id, area) : std::nullopt;
  if (row) {
    const db::test& t = *row;
    if (!db::is_placeholder_rundir(t.rundir)) {
      debug::print_info(0, "attempting to preclean directory ", t.rundir, " for test ", test_name,
                        "/", item_path);
      orchestration::remove_test_directory(t, "remove-data-only", area);
    }
  }
  // A launcher may run the test on another host, which cannot share the
  // write-ahead log of the run's file.
  if (!launcher.empty()) {
    const std::string run_file = db::dbfile_path(run_id, area);
    if (!db::journal_as_configured(run_file, area))
      return not_launched(run_id, test_id,
                          "Launch failed: the run file " + run_file +
                              " is still in the write-ahead log, which a launcher's hosts "
                              "cannot share",
                          area);
  }
  {
    // The mark and its roll-up: one commit.
    rmt::FoldedWrites fold(run_id, area);
    tests::test_set_status(run_id, test_id, "LAUNCHED", "n/a", std::nullopt, nullptr, area);
    rmt::roll_up_pass_fail_counts(run_id, test_name, item_path, "LAUNCHED", area);
  }

  // What the rest of the launch takes from the test's configuration, the
  // options and the environment, read here on the launching thread.
  Phase2 p;
  p.run_id = run_id;
  p.test_id = test_id;
  p.run_info = run_info;
  p.keyvals = keyvals;
  p.runname = runname;
  p.test_name = test_name;
  p.test_path = test_path;
  p.itemdat = itemdat;
  p.item_path = item_path;
  p.signature = signature;
  p.target = target;
  p.top = top;
  p.useshell = useshell;
  p.launcher = launcher;
  p.runscript = runscript;
  p.ezsteps = ezsteps;
  p.workhosts = workhosts;
  p.program = program;
  p.runtlim = runtlim;
  p.debug_words = debug_words;
  p.xterm = args::has_arg("-xterm");
  if (params) p.set_vars = args::get_arg_from(*params, "-setvars");
  p.env = configured_env(cfg, test_conf);
  p.area = area;
  if (auto pool = live_pool()) {
    pool->submit([p = std::move(p)] { finish_launch(p); });
    return true;
  }
  return finish_launch(p);
}

}  // namespace launch
