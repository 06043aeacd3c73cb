// Running other programs and handing their output back as lines.
//
// Every runner starts its child with common::spawn (common/spawn.hpp), gives
// it an empty standard input, reads its output and error pipes together (so
// a child that fills one while the other is open never stalls), and reaps
// the child. Statuses are raw wait statuses: 0 for
// success, 256 times the code for a normal exit, the signal number otherwise.
//
// Command lines that the configuration names run through the shell as they
// are. Where the program puts a path or value into a command, use the
// argument-vector runners or shell_quote.
#pragma once

#include <sys/types.h>

#include <exception>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/spawn.hpp"
#include "platform/fatal.hpp"

namespace common {

// A command's output lines and raw exit status.
struct CmdResult {
  std::vector<std::string> lines;
  int status = 0;
};

// Output lines, the whole error text and the raw status.
struct Captured {
  std::vector<std::string> lines;
  std::string err;
  int status = 0;
};

// cmd-run->list: the command line through the shell, its standard output
// collected (standard error stays this process's).
CmdResult cmd_run_to_list(std::string_view cmd);

// cmd-run-with-stderr->list: the standard-error text first (when not empty),
// then the output lines. With args, cmd names a program started directly.
std::vector<std::string> cmd_run_with_stderr_to_list(std::string_view cmd,
                                                     const std::vector<std::string>& args = {});

// The program argv[0] (searched on PATH) with its arguments, no shell;
// standard error stays this process's.
CmdResult run_argv_to_list(const std::vector<std::string>& argv);
// The same with standard error collected too.
Captured run_argv_capture(const std::vector<std::string>& argv);
// A command line through the shell with both streams collected.
Captured shell_capture(std::string_view cmd);

// `s` in single quotes, each quote inside written as '\''.
std::string shell_single_quote(std::string_view s);
// A word that the shell reads back as exactly `s`: bare when it holds only
// characters the shell never treats specially, else in single quotes.
std::string shell_quote(std::string_view s);
// The words quoted and joined with single blanks.
std::string shell_join(const std::vector<std::string>& words);

// Starts a command line through the shell in the background, standard input
// empty and the other streams inherited; the child is reaped when it ends.
// Returns its process id.
pid_t run_in_background(std::string_view cmd);
// The same for any child: its streams, environment and directory as asked;
// on_end as for reap_in_background.
pid_t run_in_background(const SpawnRequest& request,
                        std::function<void(int status)> on_end = nullptr);

// Runs the child with its output and error collected (standard input as the
// request says) and waits for it. on_start, when given, gets the child's id
// as soon as it has started.
Captured run_capture(const SpawnRequest& request,
                     const std::function<void(pid_t)>& on_start = nullptr);

// The lines of a child's standard output, one at a time, as they arrive.
// argv empty: cmd is a shell command line. Returns the raw status. When
// on_line throws, the pipes are closed, the child is left to be reaped in
// the background and the exception propagates.
int stream_lines(std::string_view cmd, const std::vector<std::string>& args,
                 const std::function<void(const std::string&)>& on_line);

namespace detail {
void report_each_line_failure(std::string_view cmd, const std::vector<std::string>& args,
                              const std::exception_ptr& error);
}

// cmd-run-proc-each-line: proc's results, one per output line; nothing when
// the command cannot be run or proc fails (after printing why).
template <class Proc>
auto cmd_run_proc_each_line(std::string_view cmd, Proc&& proc,
                            const std::vector<std::string>& args = {})
    -> std::optional<std::vector<std::invoke_result_t<Proc&, const std::string&>>> {
  using R = std::invoke_result_t<Proc&, const std::string&>;
  std::vector<R> results;
  try {
    stream_lines(cmd, args, [&](const std::string& line) { results.push_back(proc(line)); });
  } catch (const zv::Fatal&) {
    throw;  // the end of the process, not a failed command
  } catch (...) {
    detail::report_each_line_failure(cmd, args, std::current_exception());
    return std::nullopt;
  }
  return results;
}

// cmd-run-proc-each-line-alt: proc's results; nothing when the command's
// status is not 0.
template <class Proc>
auto cmd_run_proc_each_line_alt(std::string_view cmd, Proc&& proc)
    -> std::optional<std::vector<std::invoke_result_t<Proc&, const std::string&>>> {
  std::vector<std::invoke_result_t<Proc&, const std::string&>> results;
  int status =
      stream_lines(cmd, {}, [&](const std::string& line) { results.push_back(proc(line)); });
  if (status != 0) return std::nullopt;
  return results;
}

// conservative-read: everything left on the stream.
std::string conservative_read(std::istream& in);
// port->list: the remaining lines; nothing without a stream.
std::optional<std::vector<std::string>> port_to_list(std::istream* in);
// port-proc->list
template <class Proc>
auto port_proc_to_list(std::istream* in, Proc&& proc)
    -> std::optional<std::vector<std::invoke_result_t<Proc&, const std::string&>>> {
  if (!in) return std::nullopt;
  std::vector<std::invoke_result_t<Proc&, const std::string&>> results;
  std::string line;
  while (std::getline(*in, line)) results.push_back(proc(line));
  return results;
}

// The end of a child: its id, whether it exited normally, and the exit code
// (or the signal's number).
struct ChildEnd {
  pid_t pid = 0;
  bool normal = false;
  int code = 0;
};

// run-n-wait: starts the child without pipes (params given: cmd names a
// program started with them; else a shell command line) and polls every 2 s
// until it ends. print_cmd given: the line is printed first at level 0, the
// text itself leading it (the empty text prints nothing in its place).
ChildEnd run_n_wait(std::string_view cmd,
                    const std::optional<std::vector<std::string>>& params = std::nullopt,
                    const std::optional<std::string>& print_cmd = std::nullopt);

}  // namespace common

namespace process {

// process:children: the ids of this process's children, read from /proc;
// proc, when set, sees each id.
std::vector<pid_t> children(const std::function<void(pid_t)>& proc = nullptr);
// process:alive?: a child still running; any other process while /proc has it.
// A child that has ended is collected.
bool alive(pid_t pid);
// process:get-sub-pids: the process and its descendant processes as a tree
// drawing lists them (read from /proc), the last listed first.
std::vector<pid_t> get_sub_pids(pid_t pid);
// A process group as its maker can check it later: its id (its leader's),
// its leader's start time and its session. Once the group has ended, its id
// may be taken by another process's group: that one is not taken for it.
struct Group {
  pid_t id = 0;
  unsigned long long leader_start = 0;
  pid_t session = 0;
};
// The group that `leader` leads, read while the leader is there (running,
// or ended and not collected yet); nothing when it leads none.
std::optional<Group> group_of(pid_t leader);
// Of the process groups given, those that still have a running member on
// this host (one that has ended and waits to be collected does not count).
std::vector<Group> live_groups(const std::vector<Group>& groups);
// The running members of a process group.
std::vector<pid_t> group_members(const Group& g);
// The command-line words of a process of this host (nothing when it has
// none or is not there).
std::vector<std::string> command_words(pid_t pid);
// The ids in parenthesis after names in a plain pstree drawing, last first.
std::vector<pid_t> parse_pstree(const std::vector<std::string>& lines);

// A process as another process can check it later: its host, its id, its
// start time (clock ticks after boot, from /proc), so that a re-used id is
// not taken for it, and its machine (zv::machine_id: boot and PID
// namespace), so that a machine of the same name or another namespace is
// not taken for this one.
struct Record {
  std::string host;
  pid_t pid = 0;
  unsigned long long start = 0;
  std::string machine;
};
// This process.
Record this_process();
// Whether a process of this host is stopped by a signal (SIGSTOP, a
// terminal's suspend): it takes no other signal until it goes on. A process
// stopped by its tracer does not count.
bool stopped(pid_t pid);
// The start time of a process of this host; nothing when there is none
// (or it has ended and waits to be collected).
std::optional<unsigned long long> start_time(pid_t pid);
// The one line "HOST PID START MACHINE" of a record, and back (nothing when
// the text is no record; a line without the machine reads as a record of no
// machine).
std::string record_text(const Record& r);
std::optional<Record> parse_record(const std::string& text);
// Whether the recorded process has ended: it ran on this machine (host,
// boot and PID namespace) and no process with its id and start time is
// there. A process of another machine, or of a record without one, is never
// known to be gone: its heartbeat tells.
bool gone(const Record& r);
// Waits at most `seconds` for the process to end; its end (or, for a
// process of this machine recorded by id and start, a new process under the
// id) ends the wait. Whether it has ended.
bool wait_gone(pid_t pid, double seconds);
bool wait_gone(const Record& r, double seconds);

// The file in a launched test's work area that holds the record of the
// process running the test, so that a later run can tell a test whose
// process died from one that still runs.
inline constexpr const char* test_process_file = "zelvar.process";
// Writes it into dir (this process); false when it cannot be written.
bool write_test_process_file(const std::string& dir);
// The record in dir's file; nothing when there is none.
std::optional<Record> read_test_process_file(const std::string& dir);

}  // namespace process
