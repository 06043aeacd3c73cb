/*
 * Turns the window's values into zelvar command lines, log views and a terminal. The run, remove
 * and kill actions only put a command into the command box, and execute later runs whatever text
 * the box then holds; clean_run_execute skips the box and runs at once. Both of these go through
 * run_wrapped, which places the text between the area's prefix and suffix after escaping it for
 * the quote the prefix leaves open. A start that fails there or in xterm is reported in a message
 * window.
 */
#include "dashboard/panels/testwin_actions.hpp"

#include <exception>
#include <filesystem>
#include <vector>

#include "common/config_table.hpp"
#include "common/debug.hpp"
#include "common/helper_program.hpp"
#include "common/process.hpp"
#include "common/program.hpp"
#include "common/spawn.hpp"
#include "gui/gui.hpp"
#include "platform/env.hpp"

namespace dtests {

namespace {

namespace fs = std::filesystem;
using common::shell_quote;

std::optional<std::string> dashboard_entry(const zelvar::area& area_dat, const char* var) {
  return configf::lookup(area_dat.configdat.get(), "dashboard", var);
}

// The test name and item path, "%" standing for no item path.
std::string test_pattern(const window_values& w) {
  return w.testname + "/" + (w.item_path.empty() ? std::string("%") : w.item_path);
}

std::string run_command(const window_values& w) {
  // Each value is quoted for the shell that finally parses the command; the escaping in
  // run_wrapped is a second layer on top of this one.
  return "zelvar -target " + shell_quote(w.target) + " -runname " + shell_quote(w.runname) +
         " -runtests " + shell_quote(test_pattern(w));
}

std::string remove_command(const window_values& w) {
  return "zelvar -remove-runs -target " + shell_quote(w.target) + " -runname " +
         shell_quote(w.runname) + " -testpatt " + shell_quote(test_pattern(w));
}

void set_box(const window_values& w, const std::string& text) {
  gui::set(w.command_box, "VALUE", text);
}

// Runs the command text inside the area's wrapper through the shell, in the
// area's top directory, in the background: a command that does not put
// itself in the background never stops the window; the reaper collects it.
void run_wrapped(const window_values& w, const std::string& text, bool announce) {
  const zelvar::area& area = *w.area;
  // The prefix is needed twice: as the start of the command and to tell which quote the text will
  // sit in.
  const std::string pre = get_pre_command(area);
  const std::string cmd = pre + escape_for_wrapper(pre, text) + get_post_command(area);
  if (announce) debug::print_info(2, "Running command: ", cmd);
  common::SpawnRequest req;
  req.argv = common::shell_argv(cmd);
  if (!area.path.empty()) req.cwd = area.path;
  // A group of its own, as a shell's background job: a `kill 0` in the
  // command, or an interrupt of the window's terminal, stays on its side.
  req.new_group = true;
  try {
    common::run_in_background(req);
  } catch (const std::exception& e) {
    program::message_window("Cannot run " + cmd + ": " + e.what());
  }
}

}  // namespace

// The area's entry wins even over default_override. The built-in prefix ends inside an open double
// quote, which the suffix has to close.
std::string get_pre_command(const zelvar::area& area_dat,
                            const std::optional<std::string>& default_override) {
  if (auto v = dashboard_entry(area_dat, "pre-command")) return *v;
  if (default_override) return *default_override;
  return "xterm -geometry 180x20 -e \"";
}

// The built-in suffix waits for a key, closes the prefix's double quote and puts the terminal in
// the background. An area that sets only one of the two entries must keep the quotes balanced with
// the other's default.
std::string get_post_command(const zelvar::area& area_dat,
                             const std::optional<std::string>& default_override) {
  if (auto v = dashboard_entry(area_dat, "post-command")) return *v;
  if (default_override) return *default_override;
  return ";echo Press any key to continue;bash -c 'read -n 1 -s'\" &";
}

// Escapes only what the open quoting treats specially, so that the outer shell hands the text on
// unchanged. After the built-in prefix, echo "$HOME" becomes echo \"\$HOME\" and the inner shell
// expands it.
std::string escape_for_wrapper(const std::string& pre, const std::string& text) {
  // The quoting open at the end of pre, read as the shell reads it.
  enum { none, single, dbl } open = none;
  for (std::size_t i = 0; i < pre.size(); ++i) {
    const char c = pre[i];
    if (open == single) {
      if (c == '\'') open = none;
    } else if (c == '\\') {
      // The escaped character is skipped, so \" neither opens nor closes a quote.
      ++i;
    } else if (c == '"') {
      open = open == dbl ? none : dbl;
    } else if (c == '\'' && open == none) {
      // Inside double quotes a single quote is an ordinary character, hence the test for none.
      open = single;
    }
  }
  // With no quote open the text is plain shell code, and a ; in it ends the wrapper's command.
  if (open == none) return text;
  std::string out;
  for (char c : text) {
    if (open == dbl && (c == '\\' || c == '$' || c == '`' || c == '"'))
      out += '\\';
    else if (open == single && c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, a literal one added
      // and the quote opened again: it's becomes it'\''s.
      out += "'\\''";
      continue;
    }
    out += c;
  }
  return out;
}

void run_test(const window_values& w) { set_box(w, run_command(w)); }

void remove_test(const window_values& w) { set_box(w, remove_command(w) + " -v"); }

// The pattern is %/% and not test_pattern(w), so the window's own test and item play no part in
// it.
void kill_jobs(const window_values& w) {
  set_box(w, "zelvar -target " + shell_quote(w.target) + " -runname " + shell_quote(w.runname) +
                 " -set-state-status KILLREQ,n/a -testpatt %/% " + " -state RUNNING");
}

void clean_run_execute(const window_values& w) {
  // The ; starts the run even when the removal has failed.
  run_wrapped(w, remove_command(w) + ";" + run_command(w), false);
}

void execute(const window_values& w) {
  // Read at the moment of running, so the user's edits in the box count.
  run_wrapped(w, gui::get(w.command_box, "VALUE").value_or(""), true);
}

void viewlog(const window_values& w) {
  if (fs::exists(w.logfile))
    dashboard_tests::run_html_viewer(w.logfile, *w.area);
  else
    program::message_window("File " + w.logfile + " not found");
}

void view_a_log(const window_values& w, const std::string& lfile) {
  const std::string path = w.rundir + "/" + lfile;
  if (fs::exists(path))
    dashboard_tests::run_html_viewer(path, *w.area);
  else
    program::message_window("File " + path + " not found");
}

void xterm(const window_values& w) {
  std::error_code ec;
  // The error_code form gives false instead of throwing, so a path that cannot be examined gets
  // the same message as a missing one.
  if (!fs::is_directory(w.rundir, ec)) {
    program::message_window("Directory " + w.rundir + " not found");
    return;
  }
  std::string title = w.fullname;
  // "t1/(a)" becomes the title "t1/ a ".
  for (char& c : title)
    if (c == '(' || c == ')') c = ' ';
  common::SpawnRequest req;
  req.argv = {common::helper_program("zv_xterm"), "-T", title};
  // The arguments go to the program without a shell, so none is quoted; an unset or empty SHELL
  // leaves out -e altogether.
  if (auto shell = zv::env::get("SHELL"); shell && !shell->empty()) {
    req.argv.push_back("-e");
    req.argv.push_back(*shell);
  }
  req.cwd = w.rundir;
  try {
    common::run_in_background(req);
  } catch (const std::exception& e) {
    program::message_window("Cannot start " + req.argv[0] + ": " + e.what());
  }
}

}  // namespace dtests

namespace dashboard_tests {

void run_html_viewer(const std::string& lfilename, const zelvar::area& area_dat) {
  if (auto viewer = configf::lookup(area_dat.configdat.get(), "setup", "htmlviewercmd")) {
    // The viewer entry is left unquoted so that it may carry options, while the file name is
    // quoted as one word.
    common::run_in_background("( " + *viewer + " " + common::shell_quote(lfilename) + " ) &");
    return;
  }
  gui::open_url(lfilename);
}

}  // namespace dashboard_tests
