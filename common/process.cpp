#include "common/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "common/debug.hpp"
#include "platform/clock.hpp"
#include "platform/machine.hpp"
#include "platform/regex.hpp"
#include "platform/text.hpp"

namespace common {

namespace {

[[noreturn]] void throw_errno(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

Spawned start(const std::vector<std::string>& argv, Stream in, Stream out, Stream err) {
  SpawnRequest request;
  request.argv = argv;
  request.in = in;
  request.out = out;
  request.err = err;
  return spawn(request);
}

std::vector<std::string> program_argv(std::string_view cmd, const std::vector<std::string>& args) {
  if (args.empty()) return shell_argv(cmd);
  std::vector<std::string> argv{std::string(cmd)};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Reads both pipes until each reaches its end, handing complete output lines
// to on_line and gathering the error text.
void pump(UniqueFd& out, UniqueFd& err, const std::function<void(const std::string&)>& on_line,
          std::string* err_text) {
  std::string pending;
  char buf[65536];
  while (out || err) {
    pollfd fds[2];
    nfds_t n = 0;
    int out_slot = -1, err_slot = -1;
    if (out) {
      out_slot = static_cast<int>(n);
      fds[n++] = {out.get(), POLLIN, 0};
    }
    if (err) {
      err_slot = static_cast<int>(n);
      fds[n++] = {err.get(), POLLIN, 0};
    }
    int pr = ::poll(fds, n, -1);
    if (pr < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, "poll");
    }
    auto drain = [&](UniqueFd& fd, bool is_out) {
      ssize_t got = ::read(fd.get(), buf, sizeof buf);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) return;
        throw_errno(errno, "read");
      }
      if (got == 0) {
        fd.reset();
        return;
      }
      if (!is_out) {
        if (err_text) err_text->append(buf, static_cast<std::size_t>(got));
        return;
      }
      pending.append(buf, static_cast<std::size_t>(got));
      std::size_t start = 0, nl;
      while ((nl = pending.find('\n', start)) != std::string::npos) {
        std::string line = pending.substr(start, nl - start);
        start = nl + 1;
        on_line(line);
      }
      pending.erase(0, start);
    };
    if (out_slot >= 0 && (fds[out_slot].revents & (POLLIN | POLLHUP | POLLERR))) drain(out, true);
    if (err_slot >= 0 && (fds[err_slot].revents & (POLLIN | POLLHUP | POLLERR))) drain(err, false);
  }
  if (!pending.empty()) on_line(pending);
}

// Runs argv with an empty standard input and output (and error, when asked)
// on pipes; returns the raw status when wait is true, else leaves the child
// to be reaped in the background and returns 0.
int run_piped(SpawnRequest request, bool capture_err,
              const std::function<void(const std::string&)>& on_line, std::string* err_text,
              bool wait, const std::function<void(pid_t)>& on_start = nullptr) {
  request.out = Stream::pipe;
  request.err = capture_err ? Stream::pipe : Stream::inherit;
  Spawned child = spawn(request);
  try {
    if (on_start) on_start(child.pid);
    pump(child.out, child.err, on_line, err_text);
  } catch (...) {
    child.out.reset();
    child.err.reset();
    reap_in_background(child.pid);
    throw;
  }
  if (!wait) {
    reap_in_background(child.pid);
    return 0;
  }
  return wait_status(child.pid);
}

int run_piped(const std::vector<std::string>& argv, bool capture_err,
              const std::function<void(const std::string&)>& on_line, std::string* err_text,
              bool wait) {
  SpawnRequest request;
  request.argv = argv;
  return run_piped(std::move(request), capture_err, on_line, err_text, wait);
}

}  // namespace

Captured run_capture(const SpawnRequest& request, const std::function<void(pid_t)>& on_start) {
  Captured r;
  r.status = run_piped(
      request, true, [&](const std::string& l) { r.lines.push_back(l); }, &r.err, true, on_start);
  return r;
}

CmdResult cmd_run_to_list(std::string_view cmd) {
  CmdResult r;
  r.status = run_piped(
      shell_argv(cmd), false, [&](const std::string& l) { r.lines.push_back(l); }, nullptr, true);
  return r;
}

std::vector<std::string> cmd_run_with_stderr_to_list(std::string_view cmd,
                                                     const std::vector<std::string>& args) {
  std::vector<std::string> lines;
  std::string err;
  run_piped(
      program_argv(cmd, args), true, [&](const std::string& l) { lines.push_back(l); }, &err,
      false);
  if (!err.empty()) lines.insert(lines.begin(), err);
  return lines;
}

CmdResult run_argv_to_list(const std::vector<std::string>& argv) {
  CmdResult r;
  r.status = run_piped(
      argv, false, [&](const std::string& l) { r.lines.push_back(l); }, nullptr, true);
  return r;
}

Captured run_argv_capture(const std::vector<std::string>& argv) {
  Captured r;
  r.status = run_piped(
      argv, true, [&](const std::string& l) { r.lines.push_back(l); }, &r.err, true);
  return r;
}

Captured shell_capture(std::string_view cmd) { return run_argv_capture(shell_argv(cmd)); }

std::string shell_quote(std::string_view s) {
  auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.' || c == '/' || c == ':' || c == ',' || c == '@' || c == '%' ||
           c == '+' || c == '=';
  };
  bool bare = !s.empty();
  for (char c : s) bare = bare && plain(c);
  // A leading "=" or "-" is harmless to the shell; only the characters matter.
  if (bare) return std::string(s);
  return shell_single_quote(s);
}

std::string shell_single_quote(std::string_view s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'')
      q += "'\\''";
    else
      q += c;
  }
  q += '\'';
  return q;
}

std::string shell_join(const std::vector<std::string>& words) {
  std::string s;
  for (const auto& w : words) {
    if (!s.empty()) s += ' ';
    s += shell_quote(w);
  }
  return s;
}

pid_t run_in_background(std::string_view cmd) {
  SpawnRequest request;
  request.argv = shell_argv(cmd);
  return run_in_background(request);
}

pid_t run_in_background(const SpawnRequest& request, std::function<void(int status)> on_end) {
  Spawned child = spawn(request);
  reap_in_background(child.pid, std::move(on_end));
  return child.pid;
}

int stream_lines(std::string_view cmd, const std::vector<std::string>& args,
                 const std::function<void(const std::string&)>& on_line) {
  return run_piped(program_argv(cmd, args), false, on_line, nullptr, true);
}

namespace detail {
void report_each_line_failure(std::string_view cmd, const std::vector<std::string>& args,
                              const std::exception_ptr& error) {
  std::string joined;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) joined += ' ';
    joined += args[i];
  }
  std::string message = "unknown error", kind = "exception";
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    message = e.what();
    kind = "system-error";
  } catch (const std::exception& e) {
    message = e.what();
    kind = "exn";
  } catch (...) {
  }
  std::cout << "ERROR:  Failed to run command: " << cmd << " " << joined << std::endl;
  debug::print(0, " message: ", message);
  std::cout << "exn="
            << "((" << kind << ") (message " << '"' << message << '"' << "))" << std::endl;
}
}  // namespace detail

std::string conservative_read(std::istream& in) {
  std::string s;
  char buf[4096];
  while (in.read(buf, sizeof buf) || in.gcount() > 0)
    s.append(buf, static_cast<std::size_t>(in.gcount()));
  return s;
}

std::optional<std::vector<std::string>> port_to_list(std::istream* in) {
  if (!in) return std::nullopt;
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(*in, line)) lines.push_back(line);
  return lines;
}

ChildEnd run_n_wait(std::string_view cmd, const std::optional<std::vector<std::string>>& params,
                    const std::optional<std::string>& print_cmd) {
  if (print_cmd) {
    std::string joined;
    if (params) {
      for (std::size_t i = 0; i < params->size(); ++i) {
        if (i) joined += ' ';
        joined += (*params)[i];
      }
    }
    debug::print(0, *print_cmd, cmd, joined);
  }
  std::vector<std::string> argv = shell_argv(cmd);
  if (params) {
    argv = {std::string(cmd)};
    argv.insert(argv.end(), params->begin(), params->end());
  }
  Spawned child = start(argv, Stream::inherit, Stream::inherit, Stream::inherit);
  // Its end ends the wait; the 2 s are the longest between two looks.
  const UniqueFd ended(static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0)));
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(child.pid, &status, WNOHANG);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, "waitpid");
    }
    if (r == child.pid) {
      if (WIFEXITED(status)) return {r, true, WEXITSTATUS(status)};
      return {r, false, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
    }
    if (ended)
      zv::clock::wait_for_fd(ended.get(), 2.0);
    else
      zv::clock::sleep(2.0);
  }
}

}  // namespace common

namespace process {

namespace {

struct ProcEntry {
  pid_t pid;
  pid_t ppid;
  std::string name;
  pid_t pgrp = 0;
  bool ended = false;  // a zombie: ended, not collected yet
  pid_t session = 0;
  unsigned long long start = 0;  // clock ticks after boot
  bool has_start = false;        // the start time could be read
  std::string state;             // "R", "S", "T" (stopped by a signal), "Z" ...
};

// One process's entry of /proc; none when it has ended (or its entry
// cannot be read).
std::optional<ProcEntry> proc_entry(pid_t id) {
  std::ifstream in("/proc/" + std::to_string(id) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  // The name is in parentheses and may itself hold them: the last ')' ends it.
  const auto open = stat.find('('), close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open)
    return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  std::string state, field;
  long ppid = 0, pgrp = 0, session = 0;
  if (!(rest >> state >> ppid >> pgrp >> session)) return std::nullopt;
  // The start time is field 22 (the state is field 3).
  unsigned long long start = 0;
  bool read = true;
  for (int i = 7; i < 22 && read; ++i) read = static_cast<bool>(rest >> field);
  read = read && static_cast<bool>(rest >> start);
  if (!read) start = 0;
  return ProcEntry{id,
                   static_cast<pid_t>(ppid),
                   stat.substr(open + 1, close - open - 1),
                   static_cast<pid_t>(pgrp),
                   state == "Z" || state == "X",
                   static_cast<pid_t>(session),
                   start,
                   read,
                   state};
}

// Every process of /proc with its parent and name; one that ends while the
// listing is read is left out.
std::vector<ProcEntry> proc_table() {
  std::vector<ProcEntry> table;
  DIR* dir = ::opendir("/proc");
  if (!dir) return table;
  while (const dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long id = std::strtol(e->d_name, &end, 10);
    if (id <= 0 || !end || *end) continue;
    if (auto entry = proc_entry(static_cast<pid_t>(id))) table.push_back(std::move(*entry));
  }
  ::closedir(dir);
  return table;
}

}  // namespace

std::vector<pid_t> children(const std::function<void(pid_t)>& proc) {
  std::vector<pid_t> ids;
  const pid_t self = ::getpid();
  for (const auto& e : proc_table())
    if (e.ppid == self) ids.push_back(e.pid);
  std::sort(ids.begin(), ids.end());
  if (proc)
    for (pid_t id : ids) proc(id);
  return ids;
}

bool alive(pid_t pid) {
  // 0 and negative ids name process groups to waitpid: asking about them
  // would collect somebody else's child.
  if (pid <= 0) return false;
  if (auto held = common::reaper_alive(pid)) return *held;
  int status = 0;
  pid_t r;
  do r = ::waitpid(pid, &status, WNOHANG);
  while (r < 0 && errno == EINTR);
  if (r == 0) return true;
  if (r == pid) return false;
  struct stat st;
  return ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0;
}

std::optional<Group> group_of(pid_t leader) {
  if (leader <= 1) return std::nullopt;
  // Its own entry only: a launch asks this of every test it starts.
  const auto e = proc_entry(leader);
  if (!e || e->pgrp != leader) return std::nullopt;
  return Group{leader, e->start, e->session};
}

namespace {

// The running members of the group in the table: none once a process of
// another start holds the leader's id (the group had ended for the id to be
// free again), and only those of the group's session.
std::vector<pid_t> members_in(const std::vector<ProcEntry>& table, const Group& g) {
  std::vector<pid_t> ids;
  if (g.id <= 1) return ids;
  for (const auto& e : table)
    if (e.pid == g.id && e.start != g.leader_start) return {};
  for (const auto& e : table)
    if (!e.ended && e.pgrp == g.id && e.session == g.session) ids.push_back(e.pid);
  return ids;
}

}  // namespace

std::vector<Group> live_groups(const std::vector<Group>& groups) {
  std::vector<Group> live;
  if (groups.empty()) return live;
  const auto table = proc_table();
  for (const auto& g : groups)
    if (!members_in(table, g).empty() &&
        std::none_of(live.begin(), live.end(), [&](const Group& l) { return l.id == g.id; }))
      live.push_back(g);
  return live;
}

std::vector<pid_t> group_members(const Group& g) { return members_in(proc_table(), g); }

std::vector<std::string> command_words(pid_t pid) {
  std::vector<std::string> words;
  if (pid <= 0) return words;
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    words.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

std::vector<pid_t> parse_pstree(const std::vector<std::string>& lines) {
  // An id stands in parentheses right after a name (or a thread's {name}).
  static const auto id_pattern = zv::regex::Pattern::get(R"([^\s(]\((\d+)\))");
  std::vector<pid_t> ids;
  for (const auto& line : lines) {
    std::size_t from = 0;
    while (auto m = id_pattern.search(line, from)) {
      ids.push_back(static_cast<pid_t>(std::stol(m->str(1))));
      from = m->end;
    }
  }
  return {ids.rbegin(), ids.rend()};
}

std::vector<pid_t> get_sub_pids(pid_t pid) {
  // The tree drawn from pid down, each process before its children and
  // children in name order, then listed last first.
  const auto table = proc_table();
  std::vector<pid_t> order;
  bool found = false;
  for (const auto& e : table) found = found || e.pid == pid;
  if (!found) return order;
  std::vector<const ProcEntry*> by_name;
  for (const auto& e : table) by_name.push_back(&e);
  std::sort(by_name.begin(), by_name.end(), [](const ProcEntry* a, const ProcEntry* b) {
    return a->name != b->name ? a->name < b->name : a->pid < b->pid;
  });
  std::vector<pid_t> stack{pid};
  while (!stack.empty()) {
    const pid_t at = stack.back();
    stack.pop_back();
    order.push_back(at);
    std::vector<pid_t> kids;
    for (const auto* e : by_name)
      if (e->ppid == at && e->pid != at) kids.push_back(e->pid);
    // A process listed already is not visited again (ids are reused).
    for (auto it = kids.rbegin(); it != kids.rend(); ++it)
      if (std::find(order.begin(), order.end(), *it) == order.end()) stack.push_back(*it);
  }
  return {order.rbegin(), order.rend()};
}

bool stopped(pid_t pid) {
  if (pid <= 0) return false;
  const auto e = proc_entry(pid);
  return e && e->state == "T";
}

std::optional<unsigned long long> start_time(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  // A process that has ended and waits to be collected counts as none.
  const auto e = proc_entry(pid);
  if (!e || e->ended || !e->has_start) return std::nullopt;
  return e->start;
}

Record this_process() {
  Record r;
  r.host = zv::host_name();
  r.pid = ::getpid();
  r.start = start_time(r.pid).value_or(0);
  r.machine = zv::machine_id();
  return r;
}

std::string record_text(const Record& r) {
  std::string text = r.host + " " + std::to_string(r.pid) + " " + std::to_string(r.start);
  if (!r.machine.empty()) text += " " + r.machine;
  return text;
}

std::optional<Record> parse_record(const std::string& text) {
  std::istringstream in(text);
  Record r;
  long long pid = 0;
  if (!(in >> r.host >> pid >> r.start) || pid <= 0) return std::nullopt;
  r.pid = static_cast<pid_t>(pid);
  // A record of an older writer has no machine: it is never judged here.
  in >> r.machine;
  return r;
}

bool write_test_process_file(const std::string& dir) {
  // Written beside and renamed, so that a reader never sees half of it.
  const std::string path = dir + "/" + test_process_file;
  const std::string tmp = path + "." + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << record_text(this_process()) << "\n";
    out.flush();
    if (!out) {
      ::unlink(tmp.c_str());
      return false;
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

std::optional<Record> read_test_process_file(const std::string& dir) {
  std::ifstream in(dir + "/" + test_process_file);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  return parse_record(line);
}

bool gone(const Record& r) {
  if (!zv::is_this_machine(r.host, r.machine)) return false;
  const auto start = start_time(r.pid);
  return !start || *start != r.start;
}

namespace {

// Waits at most `seconds` until `ended` says so, woken by the end of the
// process with id `pid` (its pidfd is readable once it has ended, also
// while it waits for a parent that is not this process to collect it);
// `poll` is the pause between looks where no pidfd can be had.
template <typename Ended>
bool wait_until_ended(pid_t pid, double seconds, double poll, Ended ended) {
  const double until = zv::clock::now() + seconds;
  const common::UniqueFd fd(pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1);
  while (!ended()) {
    const double left = until - zv::clock::now();
    if (left <= 0) return false;
    if (!fd) {
      zv::clock::sleep(std::min(left, poll));
    } else if (zv::clock::wait_for_fd(fd.get(), std::min(left, 1.0))) {
      alive(pid);  // collects it when it is a child of this process
      return true;
    }
  }
  return true;
}

}  // namespace

bool wait_gone(pid_t pid, double seconds) {
  return wait_until_ended(pid, seconds, 0.05, [pid] { return !alive(pid); });
}

bool wait_gone(const Record& r, double seconds) {
  // Another host's process cannot be watched: its record is looked at again.
  return wait_until_ended(zv::is_this_machine(r.host, r.machine) ? r.pid : 0, seconds, 0.1,
                          [&r] { return gone(r); });
}

}  // namespace process
