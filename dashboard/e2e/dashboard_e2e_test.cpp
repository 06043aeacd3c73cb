// The dashboard on a real run, as a new user meets it: the example area run
// for real with the built zelvar, the built dashboard opened on it on an X
// server of the tests' own, driven by real clicks and keys (xdotool) at the
// rectangles its probe gives, and checked from outside: screenshots, the
// process table, the run's databases through the sqlite3 command.
//
// The tests share one fixture (one X server, one example run, one main
// dashboard) and run in order: the grid after the first run, a second run,
// a run started from the Run Control tab, test windows, the other tabs, a
// generated area, bad input, a test window's writes through the run's
// server, and at the end nothing left running.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "common/spawn.hpp"
#include "dashboard/panels/gutils.hpp"
#include "dashboard/tests/dashboard_process.hpp"
#include "db/tests/fixture.hpp"
#include "gui/testing.hpp"
#include "testing/gui_process.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using gui::testing::Probe;
using guitest::within;

// The bounds of the waits: a run's end, a redraw (a run server writes back
// about every 4 s and the dashboard reads the files), a process start.
constexpr double run_end = 120, redraw = 10, process_start = 5;

const char* const green = "70 249 73";
const char* const red = "223 33 49";
const char* const preq = "240 240 240";
const char* const grey = "192 192 192";

// What the example intends, row title -> status.
const std::vector<std::pair<std::string, std::string>> intended_rows{
    {"hello", "PASS"},        {"build", "PASS"},        {"check_items", "PASS"},
    {"  large/fast", "PASS"}, {"  large/slow", "PASS"}, {"  small/fast", "PASS"},
    {"  small/slow", "PASS"}, {"broken", "FAIL"},       {"needs_broken", "PREQ_FAIL"}};

// The same as the run database holds them: test[/item] state/status.
const std::string intended_db =
    "broken||COMPLETED|FAIL\n"
    "build||COMPLETED|PASS\n"
    "check_items||COMPLETED|PASS\n"
    "check_items|large/fast|COMPLETED|PASS\n"
    "check_items|large/slow|COMPLETED|PASS\n"
    "check_items|small/fast|COMPLETED|PASS\n"
    "check_items|small/slow|COMPLETED|PASS\n"
    "hello||COMPLETED|PASS\n"
    "needs_broken||NOT_STARTED|PREQ_FAIL";

std::string colour_of(const std::string& status) {
  if (status == "PASS") return green;
  if (status == "FAIL") return red;
  if (status == "PREQ_FAIL") return preq;
  return grey;
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string read_or_empty(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) ? zvtest::read_file(p) : std::string();
}

// A process's NUL-separated /proc file as its parts.
std::vector<std::string> proc_list(pid_t pid, const char* what) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + what, std::ios::binary);
  std::vector<std::string> out;
  std::string part;
  while (std::getline(in, part, '\0')) out.push_back(part);
  return out;
}

std::vector<pid_t> all_pids() {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") == std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

// The processes, this one aside, whose environment holds
// ZV_RUN_AREA_HOME=area and that still have a command line (one that is
// ending has none).
std::vector<pid_t> area_processes(const fs::path& area) {
  const std::string entry = "ZV_RUN_AREA_HOME=" + area.string();
  std::vector<pid_t> out;
  for (const pid_t pid : all_pids()) {
    if (pid == ::getpid()) continue;
    const auto env = proc_list(pid, "environ");
    if (std::find(env.begin(), env.end(), entry) == env.end()) continue;
    if (!proc_list(pid, "cmdline").empty()) out.push_back(pid);
  }
  return out;
}

bool is_server(pid_t pid) {
  const auto argv = proc_list(pid, "cmdline");
  return std::find(argv.begin(), argv.end(), "-server") != argv.end();
}

// The pids `pgrep -af` lists whose whole command line is exactly line.
std::vector<pid_t> pgrep_exact(const std::string& line) {
  const auto c = common::run_argv_capture({"pgrep", "-af", "--", line});
  std::vector<pid_t> out;
  for (const std::string& l : c.lines) {
    const auto blank = l.find(' ');
    if (blank == std::string::npos || l.substr(blank + 1) != line) continue;
    out.push_back(std::stoi(l.substr(0, blank)));
  }
  return out;
}

pid_t parent_of(pid_t pid) {
  const auto c = common::run_argv_capture({"ps", "-o", "ppid=", "-p", std::to_string(pid)});
  return c.lines.empty() ? -1 : std::atoi(c.lines[0].c_str());
}

// The children of parent whose command line holds -test.
std::vector<pid_t> test_window_children(pid_t parent) {
  std::vector<pid_t> out;
  for (const pid_t pid : all_pids()) {
    const auto argv = proc_list(pid, "cmdline");
    if (std::find(argv.begin(), argv.end(), "-test") != argv.end() && parent_of(pid) == parent)
      out.push_back(pid);
  }
  return out;
}

std::string text_of(const common::Captured& c) {
  std::string out;
  for (const auto& l : c.lines) out += l + "\n";
  return out + c.err;
}

bool gone(pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

// Every file below dir (or only the names right in it) but the databases'
// -wal and -shm files.
std::set<std::string> files_below(const fs::path& dir, bool recursive = true) {
  std::set<std::string> out;
  std::error_code ec;
  const auto keep = [&](const fs::path& p) {
    const std::string s = p.string();
    const auto ends = [&](const char* e) {
      return s.size() >= 4 && s.compare(s.size() - 4, 4, e) == 0;
    };
    if (!ends("-wal") && !ends("-shm")) out.insert(s);
  };
  if (recursive) {
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
         it.increment(ec))
      keep(it->path());
  } else {
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::end(it); it.increment(ec))
      keep(it->path());
  }
  return out;
}

// A real click at the point, then (when text is given) select all and type.
void click_at(int x, int y, const std::string& text = "") {
  std::vector<std::string> argv{"xdotool",         "mousemove", std::to_string(x),
                                std::to_string(y), "click",     "1"};
  if (!text.empty())
    argv.insert(argv.end(), {"key", "--clearmodifiers", "ctrl+a", "type", "--delay", "20", text});
  const auto c = common::run_argv_capture(argv);
  EXPECT_EQ(c.status, 0) << c.err;
}

void click_in(const gui::Rect& r, const std::string& text = "") {
  click_at(r.x + r.w / 2, r.y + r.h / 2, text);
}

// What the fixture shares: the X server, the temporary directory with the
// copies of the example area, the stand-ins and the main dashboard.
struct World {
  zvtest::TempDir xdir;  // apart, so that Xvfb's arguments do not name tmp
  std::unique_ptr<gui::testing::XServer> x;
  zvtest::TempDir tmp;
  // As the programs see it: the value of ZV_RUN_AREA_HOME a run sets.
  fs::path base = fs::canonical(tmp.path);
  fs::path copy = base / "area";
  fs::path bad = base / "bad-area";
  fs::path gen = base / "gen-area";
  fs::path standin = base / "standin";  // xterm
  fs::path fakes = base / "fakes";      // the logging zelvar
  fs::path xterm_log = base / "xterm.log";
  fs::path xterm_ends = base / "xterm.ends";
  fs::path zelvar_log = base / "zelvar.log";
  fs::path flag = base / "fake-zelvar.flag";
  std::unique_ptr<dashtest::DashboardDirs> dirs;
  std::string example_error;  // why the example run did not end as intended
  pid_t main_pid = -1;
  std::unique_ptr<Probe> probe;
  std::vector<pid_t> started;  // every dashboard the tests started

  World() {
    x = std::make_unique<gui::testing::XServer>(xdir.str());
    dirs = std::make_unique<dashtest::DashboardDirs>(base);
    write_standins();
  }

  void write_standins() {
    const std::string q_log = zvtest::shell_quote(xterm_log.string());
    const std::string q_ends = zvtest::shell_quote(xterm_ends.string());
    const std::string q_flag = zvtest::shell_quote(flag.string());
    const std::string q_fakes = zvtest::shell_quote(fakes.string());
    // One line per start: each argument in brackets. The command text is
    // the last argument, after -e bash -c.
    zvtest::write_file(standin / "xterm",
                       "#!/bin/bash\n"
                       "line=\n"
                       "for a in \"$@\"; do line+=\"[$a]\"; done\n"
                       "printf '%s\\n' \"$line\" >>" +
                           q_log +
                           "\n"
                           "text=${@: -1}\n"
                           "if [ -e " +
                           q_flag +
                           " ]; then\n"
                           "  PATH=" +
                           q_fakes +
                           ":$PATH bash -c \"$text\" </dev/null\n"
                           "else\n"
                           "  bash -c \"$text\" </dev/null\n"
                           "fi\n"
                           "echo $? >>" +
                           q_ends + "\n",
                       true);
    zvtest::write_file(
        fakes / "zelvar",
        "#!/bin/bash\nprintf '%s\\n' \"$@\" >>" + zvtest::shell_quote(zelvar_log.string()) + "\n",
        true);
  }

  // The environment of every dashboard: no ZV_RUN_AREA_HOME, the stand-in
  // first on PATH, then the built zelvar's directory, then the system's.
  zv::env::Changes env() const {
    return {{"PATH", standin.string() + ":" + fs::path(ZV_ZELVAR_EXE).parent_path().string() +
                         ":/usr/local/bin:/usr/bin:/bin"},
            {"ZV_RUN_AREA_HOME", std::nullopt}};
  }

  pid_t start(const fs::path& area, const std::string& tag) {
    const pid_t pid = dashtest::start_dashboard(*x, area.string(), *dirs, base / (tag + ".err"),
                                                env(), base / (tag + ".out"));
    started.push_back(pid);
    return pid;
  }

  // A test window (-test run,test) in the copy, started by the test itself.
  pid_t start_test_window(const std::string& run, const std::string& test, const std::string& tag) {
    common::SpawnRequest req;
    req.argv = {DASHBOARD_EXE, "-test", run + "," + test};
    req.cwd = copy.string();
    req.env = x->env();
    req.env.push_back({"ZV_GUI_PROBE", dirs->probes.string()});
    req.env.push_back({"HOME", dirs->home.string()});
    for (const auto& e : env()) req.env.push_back(e);
    req.out = common::Stream::file;
    req.out_file = base / (tag + ".out");
    req.err = common::Stream::file;
    req.err_file = base / (tag + ".err");
    const pid_t pid = common::spawn(req).pid;
    started.push_back(pid);
    return pid;
  }

  std::string output(const std::string& tag) const {
    return read_or_empty(base / (tag + ".out")) + read_or_empty(base / (tag + ".err"));
  }

  // Stops, by process id, the dashboards the tests started and every
  // process of a copy's runs (a run server by INT, the way the harness stops
  // one), and waits for them to go.
  void stop_all() {
    probe.reset();
    for (const pid_t pid : started) {
      if (::waitpid(pid, nullptr, WNOHANG) != 0) continue;
      ::kill(pid, SIGTERM);
      if (!within(process_start, [&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; })) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
    started.clear();
    main_pid = -1;
    stop_area_processes();
  }

  void stop_area_processes() {
    for (const fs::path& area : {copy, bad, gen}) {
      for (const pid_t pid : area_processes(area)) ::kill(pid, is_server(pid) ? SIGINT : SIGTERM);
      if (!within(30, [&] { return area_processes(area).empty(); }))
        for (const pid_t pid : area_processes(area)) ::kill(pid, SIGKILL);
    }
  }
};

World* world = nullptr;

class DashboardE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world = new World;
    if (!world->x->ok()) return;
    // The example run, into a fresh copy of the area.
    const auto r = zvtest::run_command(
        "timeout 300 bash " +
        zvtest::shell_quote(std::string(ZV_SOURCE_DIR) + "/scripts/example-run.sh") + " " +
        zvtest::shell_quote(ZV_ZELVAR_EXE) + " " + zvtest::shell_quote(world->copy.string()));
    if (r.code != 0) world->example_error = r.out;
  }

  static void TearDownTestSuite() {
    world->stop_all();
    delete world;
    world = nullptr;
  }

  void SetUp() override {
    if (!world->x->ok()) {
      std::printf("SKIPPED: cannot start Xvfb: %s\n", world->x->error().c_str());
      GTEST_SKIP() << "cannot start Xvfb: " << world->x->error();
    }
    ASSERT_EQ(world->example_error, "") << "the example run did not end as intended";
  }

  World& w() { return *world; }
  Probe& p() { return *w().probe; }
  std::string err() { return w().output("main"); }

  // The main dashboard, started in the copy once for every test.
  void main_dashboard() {
    if (w().main_pid > 0) return;
    w().main_pid = w().start(w().copy, "main");
    w().probe = std::make_unique<Probe>(w().dirs->probes.string(), w().main_pid);
    ASSERT_TRUE(within(20, [&] { return p().find("", "cell:0,0").size() == 1; })) << err();
  }

  // Clicks a tab's title (again while the window may not be on screen yet)
  // until the tab shows.
  void show_tab(int pos) {
    const int tabs = p().find("", "tabs").at(0);
    p().idle();
    bool shown = false;
    for (int i = 0; i < 10 && !shown; ++i) {
      click_in(p().rect(tabs, pos));
      shown = within(1, [&] { return p().get(tabs, "VALUEPOS") == std::to_string(pos); });
    }
    ASSERT_TRUE(shown) << "tab " << pos << "\n" << err();
  }

  std::optional<std::string> get(const std::string& name, const std::string& attr = "TITLE") {
    const auto ids = p().find("", name);
    if (ids.empty()) return std::nullopt;
    return p().get(ids[0], attr);
  }

  int count_of(const std::string& prefix) {
    int n = 0;
    while (!p().find("", prefix + std::to_string(n)).empty()) ++n;
    return n;
  }

  // The grid's rows by their titles, and its columns.
  std::map<std::string, int> rows() {
    std::map<std::string, int> out;
    const int n = count_of("row:");
    for (int r = 0; r < n; ++r) {
      const std::string t = get("row:" + std::to_string(r)).value_or("");
      if (!t.empty()) out[t] = r;
    }
    return out;
  }
  int columns() {
    int n = 0;
    while (!p().find("", "header:" + std::to_string(n) + ",0").empty()) ++n;
    return n;
  }
  std::vector<std::string> header(int c) {
    std::vector<std::string> out;
    for (int k = 0; k < 3; ++k)
      out.push_back(get("header:" + std::to_string(c) + "," + std::to_string(k)).value_or(""));
    return out;
  }
  // The column whose header reads linux, 1.0, runname; -1 when none.
  int column_of(const std::string& runname) {
    const int n = columns();
    for (int c = 0; c < n; ++c)
      if (header(c) == std::vector<std::string>{"linux", "1.0", runname}) return c;
    return -1;
  }
  std::string cell(int c, int r) { return "cell:" + std::to_string(c) + "," + std::to_string(r); }

  // Column c's cells by row title: TITLE and BGCOLOR.
  std::map<std::string, std::pair<std::string, std::string>> column_cells(int c) {
    std::map<std::string, std::pair<std::string, std::string>> out;
    for (const auto& [title, r] : rows())
      out[title] = {get(cell(c, r)).value_or(""), get(cell(c, r), "BGCOLOR").value_or("")};
    return out;
  }

  // True once column c shows the example's results through the probe.
  bool column_intended(int c) {
    const auto cells = column_cells(c);
    for (const auto& [title, status] : intended_rows) {
      const auto it = cells.find(title);
      if (it == cells.end() || it->second.first != status ||
          !gutils::colors_similar(it->second.second, colour_of(status)))
        return false;
    }
    return true;
  }

  // The screenshot agrees with the probe on column c's example rows.
  void expect_column_on_screen(const gui::testing::Image& img, int c) {
    for (const auto& [title, status] : intended_rows) {
      const int r = rows().at(title);
      const gui::Rect rect = p().rect(p().find("", cell(c, r)).at(0));
      const std::string seen = guitest::majority(img, rect);
      EXPECT_TRUE(gutils::colors_similar(seen, colour_of(status)))
          << "column " << c << " row " << title << ": " << seen << ", expected "
          << colour_of(status);
    }
  }

  gui::testing::Image screenshot() {
    p().idle();
    return guitest::screenshot(w().base.string());
  }

  std::string sql(const fs::path& db, const std::string& q) {
    return dbtest::sqlite3_cmd(db.string(), q);
  }
  fs::path main_db() { return w().copy / "links" / ".db" / "main.db"; }
  std::string run_id(const std::string& runname) {
    return sql(main_db(), "SELECT id FROM runs WHERE runname='" + runname +
                              "' AND SYSTEM='linux' AND RELEASE='1.0';");
  }
  std::string results_of(const std::string& runname) {
    const std::string id = run_id(runname);
    if (id.empty()) return "";
    const fs::path run_db = w().copy / "links" / ".db" / (id + ".db");
    if (!fs::exists(run_db)) return "";
    return sql(run_db,
               "SELECT testname, item_path, state, status FROM tests WHERE state != 'DELETED' "
               "ORDER BY testname, item_path;");
  }
};

TEST_F(DashboardE2E, TheGridAfterTheFirstRun) {
  ASSERT_NO_FATAL_FAILURE(main_dashboard());
  ASSERT_NO_FATAL_FAILURE(show_tab(1));
  ASSERT_TRUE(within(redraw, [&] { return column_intended(0); })) << err();
  EXPECT_EQ(header(0), (std::vector<std::string>{"linux", "1.0", "example"}));

  // The item rows, two blanks and the item path, right under check_items.
  const auto r = rows();
  const int parent = r.at("check_items");
  std::set<int> items;
  for (const char* item : {"  large/fast", "  large/slow", "  small/fast", "  small/slow"})
    items.insert(r.at(item));
  EXPECT_EQ(*items.begin(), parent + 1);
  EXPECT_EQ(*items.rbegin(), parent + 4);

  const auto img = screenshot();
  expect_column_on_screen(img, 0);
  const int ncols = columns();
  ASSERT_GE(ncols, 8);
  for (int c = 1; c < 8; ++c)
    for (const auto& [title, row] : r) {
      EXPECT_EQ(get(cell(c, row), "BGCOLOR"), grey) << c << "," << row;
      const std::string seen = guitest::majority(img, p().rect(p().find("", cell(c, row)).at(0)));
      EXPECT_TRUE(gutils::colors_similar(seen, grey)) << c << "," << row << ": " << seen;
    }

  if (const char* png = std::getenv("ZV_DASHBOARD_SHOT")) {
    const auto c = common::run_argv_capture({"convert", w().base.string() + "/shot.ppm", png});
    EXPECT_EQ(c.status, 0) << c.err;
    // Where the cells of the picture are, for a check of the file.
    const gui::Rect hello = p().rect(p().find("", cell(0, r.at("hello"))).at(0));
    const gui::Rect broken = p().rect(p().find("", cell(0, r.at("broken"))).at(0));
    std::printf("hello cell %d %d %d %d, broken cell %d %d %d %d\n", hello.x, hello.y, hello.w,
                hello.h, broken.x, broken.y, broken.w, broken.h);
  }
}

TEST_F(DashboardE2E, ASecondRunShowsANewColumn) {
  ASSERT_NO_FATAL_FAILURE(main_dashboard());
  ASSERT_NO_FATAL_FAILURE(show_tab(1));
  ASSERT_TRUE(within(redraw, [&] { return column_of("example") == 0; })) << err();
  const auto before = column_cells(0);

  common::SpawnRequest req;
  req.argv = {ZV_ZELVAR_EXE, "-runtests", "%", "-target", "linux/1.0", "-runname", "second"};
  req.cwd = (w().copy / "tests" / "hello").string();
  req.env = {{"ZV_RUN_AREA_HOME", std::nullopt}};
  req.out = common::Stream::file;
  req.out_file = w().tmp / "second.out";
  req.err = common::Stream::file;
  req.err_file = w().tmp / "second.err";
  const pid_t run = common::spawn(req).pid;
  int status = 0;
  ASSERT_TRUE(within(run_end, [&] { return ::waitpid(run, &status, WNOHANG) == run; }))
      << "the run did not end";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << status << read_or_empty(req.out_file) << read_or_empty(req.err_file);

  EXPECT_TRUE(within(redraw, [&] {
    return column_of("second") == 0 && column_of("example") == 1 && column_intended(0) &&
           column_intended(1);
  })) << err();
  EXPECT_EQ(column_cells(1), before);
  const auto img = screenshot();
  expect_column_on_screen(img, 0);
  expect_column_on_screen(img, 1);
}

TEST_F(DashboardE2E, ARunStartedFromTheRunControlTab) {
  ASSERT_NO_FATAL_FAILURE(main_dashboard());
  ASSERT_NO_FATAL_FAILURE(show_tab(3));
  for (const auto& [key, text] : {std::pair{"SYSTEM", "linux"}, std::pair{"RELEASE", "1.0"}}) {
    const gui::Rect r = p().rect(p().find("list", std::string("target:") + key).at(0));
    // The list's edit field is its top line.
    click_at(r.x + 10, r.y + 12, text);
  }
  click_in(p().rect(p().find("", "run-name").at(0)), "fromdash");
  const std::string text = "zelvar -runtests % -target linux/1.0 -runname fromdash";
  const int command = p().find("", "command").at(0);
  ASSERT_TRUE(within(redraw, [&] { return p().get(command, "VALUE") == text; }))
      << p().get(command, "VALUE").value_or("");
  click_in(p().rect(p().find("button", "Execute").at(0)));

  const std::string argv_line = "[-geometry][180x20][-e][bash][-c][" + text +
                                ";echo Press any key to continue;bash -c 'read -n 1 -s']\n";
  EXPECT_TRUE(within(process_start, [&] { return read_or_empty(w().xterm_log) == argv_line; }))
      << read_or_empty(w().xterm_log);
  EXPECT_TRUE(within(run_end, [&] { return results_of("fromdash") == intended_db; }))
      << results_of("fromdash");
  EXPECT_TRUE(within(run_end, [&] { return !read_or_empty(w().xterm_ends).empty(); }));

  ASSERT_NO_FATAL_FAILURE(show_tab(1));
  EXPECT_TRUE(within(redraw, [&] { return column_of("fromdash") == 0; })) << header(0)[2];

  // A run name the shell would split: the logging zelvar gets it whole.
  zvtest::write_file(w().flag, "");
  ASSERT_NO_FATAL_FAILURE(show_tab(3));
  click_in(p().rect(p().find("", "run-name").at(0)), "x; touch PWNED");
  ASSERT_TRUE(within(redraw, [&] {
    return has(p().get(command, "VALUE").value_or(""), "-runname 'x; touch PWNED'");
  })) << p().get(command, "VALUE").value_or("");
  click_in(p().rect(p().find("button", "Execute").at(0)));
  EXPECT_TRUE(within(
      redraw, [&] { return zvtest::split_lines(read_or_empty(w().xterm_ends)).size() == 2; }));
  fs::remove(w().flag);
  const auto args = zvtest::split_lines(read_or_empty(w().zelvar_log));
  const auto at = std::find(args.begin(), args.end(), "-runname");
  ASSERT_NE(at, args.end()) << read_or_empty(w().zelvar_log);
  ASSERT_NE(at + 1, args.end());
  EXPECT_EQ(*(at + 1), "x; touch PWNED");
  EXPECT_EQ(at + 2, args.end());
  for (const auto& f : files_below(w().base)) EXPECT_NE(fs::path(f).filename(), "PWNED") << f;
}

TEST_F(DashboardE2E, TestWindowsAreProcesses) {
  ASSERT_NO_FATAL_FAILURE(main_dashboard());
  ASSERT_NO_FATAL_FAILURE(show_tab(1));
  int c = -1;
  ASSERT_TRUE(within(redraw, [&] { return (c = column_of("example")) >= 0; })) << err();
  const int row = rows().at("broken");
  const std::string run = run_id("example");
  const std::string test = sql(w().copy / "links" / ".db" / (run + ".db"),
                               "SELECT id FROM tests WHERE testname='broken' AND item_path='';");
  ASSERT_FALSE(run.empty());
  ASSERT_FALSE(test.empty());
  const std::string line = std::string(DASHBOARD_EXE) + " -test " + run + "," + test;

  ASSERT_TRUE(pgrep_exact(line).empty());
  click_in(p().rect(p().find("", cell(c, row)).at(0)));
  std::vector<pid_t> child;
  ASSERT_TRUE(within(process_start, [&] { return (child = pgrep_exact(line)).size() == 1; }))
      << err();
  w().started.push_back(child[0]);
  EXPECT_EQ(parent_of(child[0]), w().main_pid);
  {
    Probe cp(w().dirs->probes.string(), child[0]);
    EXPECT_TRUE(within(process_start, [&] {
      return cp.find("", "Test Info").size() == 1 && !cp.find("label", "broken").empty();
    }));
    cp.idle();
    click_in(cp.rect(cp.find("button", "Close").at(0)));
  }
  // Gone, not defunct: the main dashboard collects it.
  EXPECT_TRUE(within(process_start, [&] { return gone(child[0]); }))
      << proc_list(child[0], "stat").size();

  // The same window started by the test ends with 0 on Close.
  {
    const pid_t pid = w().start_test_window(run, test, "own");
    Probe cp(w().dirs->probes.string(), pid);
    ASSERT_TRUE(within(process_start, [&] { return cp.find("button", "Close").size() == 1; }));
    cp.idle();
    click_in(cp.rect(cp.find("button", "Close").at(0)));
    int status = -1;
    ASSERT_TRUE(within(process_start, [&] { return ::waitpid(pid, &status, WNOHANG) == pid; }));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << w().output("own");
  }

  // An empty grey cell starts nothing.
  const int last = columns() - 1;
  ASSERT_EQ(get(cell(last, row), "BGCOLOR"), grey);
  click_in(p().rect(p().find("", cell(last, row)).at(0)));
  EXPECT_FALSE(within(process_start, [&] { return !test_window_children(w().main_pid).empty(); }));
}

TEST_F(DashboardE2E, TheOtherTabs) {
  ASSERT_NO_FATAL_FAILURE(main_dashboard());
  ASSERT_NO_FATAL_FAILURE(show_tab(0));
  EXPECT_EQ(get("area-path", "VALUE"), w().copy.string());
  // The key matrix and the servers table, found by their column titles.
  int keys = -1, servers = -1;
  for (int id = 1; id < 2000 && (keys < 0 || servers < 0); ++id) {
    try {
      const auto t1 = p().get(id, "0:1");
      if (t1 == "Key Name") keys = id;
      if (t1 == "ZVver" && p().get(id, "0:0") == "Id") servers = id;
    } catch (const std::runtime_error&) {
    }
  }
  ASSERT_GT(keys, 0);
  EXPECT_EQ(p().get(keys, "1:1"), "SYSTEM");
  EXPECT_EQ(p().get(keys, "2:1"), "RELEASE");
  EXPECT_GT(servers, 0);

  ASSERT_NO_FATAL_FAILURE(show_tab(2));
  const int tree = p().find("tree", "Runs").at(0);
  const int matrix = p().find("matrix", "run-matrix").at(0);
  // The node of Runs/linux/1.0/example.
  int node = -1;
  ASSERT_TRUE(within(redraw, [&] {
    for (int n = 0; n < 50; ++n)
      if (p().get(tree, "TITLE" + std::to_string(n)) == "example") {
        node = n;
        return true;
      }
    return false;
  }));
  p().fire(tree, "SELECTION_CB", {{"id", node}, {"state", 1}});
  std::map<std::string, int> names;
  ASSERT_TRUE(within(redraw, [&] {
    names.clear();
    for (int col = 1; col < 20; ++col) {
      const auto t = p().get(matrix, "0:" + std::to_string(col));
      if (t && !t->empty()) names[*t] = col;
    }
    return names.size() >= 5;
  }));
  for (const char* t : {"hello", "build", "check_items", "broken", "needs_broken"})
    EXPECT_TRUE(names.count(t)) << t;
  const int col = names.at("broken");
  // broken's status in the first line.
  int line = -1;
  for (int l = 1; l < 10 && line < 0; ++l)
    if (p().get(matrix, std::to_string(l) + ":" + std::to_string(col)) == "FAIL") line = l;
  ASSERT_GT(line, 0);
  const gui::Rect r = p().rect(matrix, line, col);
  const std::string seen = guitest::majority(screenshot(), r);
  EXPECT_TRUE(gutils::colors_similar(seen, red)) << seen;

  // Pictures of the other tabs beside the Runs tab's, for the README.
  if (const char* png = std::getenv("ZV_DASHBOARD_SHOT")) {
    const fs::path dir = fs::path(png).parent_path();
    for (const auto& [pos, name] :
         {std::pair{0, "summary"}, std::pair{2, "run-summary"}, std::pair{3, "run-control"}}) {
      ASSERT_NO_FATAL_FAILURE(show_tab(pos));
      screenshot();
      const auto c = common::run_argv_capture(
          {"convert", w().base.string() + "/shot.ppm", "-crop", "1280x1000+0+0",
           (dir / ("dashboard-" + std::string(name) + ".png")).string()});
      EXPECT_EQ(c.status, 0) << c.err;
    }
  }
}

TEST_F(DashboardE2E, AGeneratedArea) {
  const auto pipe_into = [&](const fs::path& cwd, const std::vector<std::string>& args,
                             const std::string& answers) {
    fs::create_directories(cwd);
    const fs::path in = w().base / "answers";
    zvtest::write_file(in, answers);
    common::SpawnRequest req;
    req.argv = {ZV_ZELVAR_EXE};
    req.argv.insert(req.argv.end(), args.begin(), args.end());
    req.cwd = cwd.string();
    req.env = {{"ZV_RUN_AREA_HOME", std::nullopt}, {"HOME", w().dirs->home.string()}};
    req.in = common::Stream::file;
    req.in_file = in.string();
    return common::run_capture(req);
  };
  const auto a = pipe_into(w().base, {"-genarea"},
                           w().gen.string() + "\nOS\n" + (w().base / "gen-runs").string() + "\n" +
                               (w().base / "gen-links").string() + "\n");
  ASSERT_EQ(a.status, 0) << text_of(a);
  const auto t = pipe_into(w().gen / "tests", {"-gentest", "t1"}, "d\n\n\nhello\nhello.sh\n\n\n");
  ASSERT_EQ(t.status, 0) << text_of(t);
  ASSERT_TRUE(fs::exists(w().gen / "tests" / "t1" / "testconfig"));

  const pid_t pid = w().start(w().gen, "gen");
  Probe gp(w().dirs->probes.string(), pid);
  ASSERT_TRUE(within(20, [&] { return gp.find("", "tabs").size() == 1; })) << w().output("gen");
  const int tabs = gp.find("", "tabs").at(0);
  gp.idle();
  bool shown = false;
  for (int i = 0; i < 10 && !shown; ++i) {
    click_in(gp.rect(tabs, 3));
    shown = within(1, [&] { return gp.get(tabs, "VALUEPOS") == "3"; });
  }
  ASSERT_TRUE(shown);
  const int canvas = gp.find("canvas", "tests-canvas").at(0);
  EXPECT_EQ(gp.get(canvas, "POSX"), "0.5");
  EXPECT_EQ(gp.get(canvas, "POSY"), "0.5");
  // The drawing is the canvas less its scroll bars (16 pixels); the box's
  // lower left corner is 20 pixels right of and 20 above the drawing's.
  const gui::Rect cr = gp.rect(canvas);
  const int corner_x = cr.x + 20, corner_y = cr.y + (cr.h - 16) - 1 - 20;
  gp.idle();
  const auto img = guitest::screenshot(w().base.string());
  const std::string background = gui::testing::to_text(img.pixel(cr.x + 5, cr.y + 5));
  bool outline = false;
  for (int dx = -1; dx <= 1; ++dx)
    for (int dy = -1; dy <= 1; ++dy)
      if (gui::testing::to_text(img.pixel(corner_x + dx, corner_y + dy)) != background)
        outline = true;
  EXPECT_TRUE(outline) << "background " << background;
  // and nothing of it further left or lower.
  EXPECT_EQ(gui::testing::to_text(img.pixel(corner_x - 6, corner_y + 6)), background);
  EXPECT_FALSE(has(w().output("gen"), "ERROR")) << w().output("gen");
  // Its window would lie over the main dashboard's.
  ::kill(pid, SIGTERM);
  EXPECT_TRUE(within(process_start, [&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }));
}

TEST_F(DashboardE2E, BadInputChangesNothing) {
  // A copy whose main.db holds random bytes.
  {
    const auto c = common::run_argv_capture(
        {"cp", "-r", std::string(ZV_SOURCE_DIR) + "/examples/area", w().bad.string()});
    ASSERT_EQ(c.status, 0) << c.err;
    fs::create_directories(w().bad / "links" / ".db");
    const auto r =
        zvtest::run_command("head -c 8192 /dev/urandom >" +
                            zvtest::shell_quote((w().bad / "links/.db/main.db").string()));
    ASSERT_EQ(r.code, 0) << r.out;
  }
  const fs::path bad_db = fs::canonical(w().bad / "links/.db/main.db");
  const auto md5 = [&] { return common::run_argv_capture({"md5sum", bad_db.string()}).lines; };
  const auto sum = md5();
  const pid_t pid = w().start(w().bad, "bad");
  int status = -1;
  bool window = false;
  const std::string title = fs::canonical(w().bad).string();
  const bool ended = within(20, [&] {
    const auto s = common::run_argv_capture({"xdotool", "search", "--name", title});
    if (s.status == 0 && !s.lines.empty()) window = true;
    return ::waitpid(pid, &status, WNOHANG) == pid;
  });
  ASSERT_TRUE(ended) << w().output("bad");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_FALSE(window);
  int errors = 0;
  for (const auto& l : zvtest::split_lines(w().output("bad")))
    if (has(l, "ERROR")) {
      ++errors;
      EXPECT_TRUE(has(l, bad_db.string())) << l;
    }
  EXPECT_EQ(errors, 1) << w().output("bad");
  EXPECT_EQ(md5(), sum);

  // A run-name filter that names a path: the grid empties, nothing is made.
  ASSERT_NO_FATAL_FAILURE(main_dashboard());
  // The search above finds a dashboard's window by its area.
  EXPECT_FALSE(
      common::run_argv_capture({"xdotool", "search", "--name", w().copy.string()}).lines.empty());
  ASSERT_NO_FATAL_FAILURE(show_tab(1));
  ASSERT_TRUE(within(redraw, [&] { return column_of("example") >= 0; })) << err();
  // Whatever the runs left running is stopped first, so that only the
  // dashboard could touch the files.
  w().stop_area_processes();
  const auto files = files_below(w().copy);
  const auto here = files_below(fs::current_path(), false);
  struct stat before {};
  ASSERT_EQ(::stat(main_db().c_str(), &before), 0);
  const auto bytes = zvtest::read_file(main_db());

  const gui::Rect box = p().rect(p().find("", "filter:runname").at(0));
  click_in(box, "../x");
  EXPECT_TRUE(within(redraw, [&] {
    return columns() > 0 && header(0)[2].empty() && get(cell(0, 0), "BGCOLOR") == grey;
  })) << header(0)[2];
  EXPECT_EQ(files_below(w().copy), files);
  EXPECT_EQ(files_below(fs::current_path(), false), here);
  struct stat after {};
  ASSERT_EQ(::stat(main_db().c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_TRUE(zvtest::read_file(main_db()) == bytes);

  click_in(box, "%");
  EXPECT_TRUE(within(redraw, [&] { return column_of("example") >= 0; })) << header(0)[2];
}

// Whether the window answers a probe request within bound seconds: the
// request goes from a thread of its own and the wait ends when it answers.
bool answers_within(Probe& p, int id, double bound) {
  auto answer = std::async(std::launch::async, [&p, id] { return p.get(id, "TITLE"); });
  if (answer.wait_for(std::chrono::duration<double>(bound)) != std::future_status::ready)
    return false;
  answer.get();
  return true;
}

// The test window on a run whose server is up: a waiver, then a re-run of
// the test's step, shows the re-run's comment; status writes leave the
// window answering, also while the server is stopped, and land once it
// goes on.
TEST_F(DashboardE2E, TheTestWindowWritesThroughTheRunServer) {
  const std::string run = run_id("example");
  ASSERT_FALSE(run.empty());
  const fs::path run_db = w().copy / "links" / ".db" / (run + ".db");
  const std::string test =
      sql(run_db, "SELECT id FROM tests WHERE testname='broken' AND item_path='';");
  ASSERT_FALSE(test.empty());
  const auto stored = [&] {
    return sql(run_db, "SELECT status || '|' || comment FROM tests WHERE id=" + test + ";");
  };

  // The run's server, started in the area as a user starts one.
  common::SpawnRequest sreq;
  sreq.argv = {ZV_ZELVAR_EXE, "-server", "-", "-run-id", run};
  sreq.cwd = w().copy.string();
  sreq.env = {{"ZV_RUN_AREA_HOME", w().copy.string()}};
  sreq.out = common::Stream::file;
  sreq.out_file = w().tmp / "server.out";
  sreq.err = common::Stream::file;
  sreq.err_file = w().tmp / "server.err";
  const pid_t server = common::spawn(sreq).pid;
  guitest::Reap reap_server{server};
  const auto server_out = [&] {
    return read_or_empty(sreq.out_file) + read_or_empty(sreq.err_file);
  };
  ASSERT_TRUE(within(30, [&] {
    common::SpawnRequest ping;
    ping.argv = {ZV_ZELVAR_EXE, "-run-id", run, "-ping", "-"};
    ping.cwd = w().copy.string();
    ping.env = {{"ZV_RUN_AREA_HOME", w().copy.string()}};
    return common::run_capture(ping).status == 0;
  })) << server_out();

  const pid_t pid = w().start_test_window(run, test, "testwin");
  const auto out = [&] { return w().output("testwin"); };
  Probe cp(w().dirs->probes.string(), pid);
  ASSERT_TRUE(within(process_start, [&] { return cp.find("", "comment").size() == 1; })) << out();
  const int comment = cp.find("", "comment").at(0);
  const int write_status = cp.find("", "write-status").at(0);
  const auto button = [&](const std::string& title) { return cp.find("button", title).at(0); };
  cp.idle();

  // Opens the waiver dialog, types the justification and applies it.
  const auto apply_waiver = [&](const std::string& text) {
    click_in(cp.rect(button("WAIVED")));
    if (!within(process_start, [&] { return cp.find("", "justification").size() == 1; }))
      return false;
    const int box = cp.find("", "justification").at(0);
    cp.idle();
    click_in(cp.rect(box), text);
    if (!within(redraw, [&] { return cp.get(box, "VALUE") == text; })) return false;
    click_in(cp.rect(button("Apply and Close ")));
    return true;
  };

  // The waiver: its justification is the comment, in the box and stored.
  ASSERT_TRUE(apply_waiver("tolerated for now")) << out();
  EXPECT_TRUE(within(redraw, [&] { return cp.get(comment, "VALUE") == "tolerated for now"; }));
  EXPECT_TRUE(within(run_end, [&] { return stored() == "WAIVED|tolerated for now"; })) << stored();

  // The step re-run writes its own result and comment; the box shows it.
  const int steps = cp.find("matrix", "steps").at(0);
  ASSERT_TRUE(within(redraw, [&] { return cp.get(steps, "1:1") == "fail"; }))
      << cp.get(steps, "1:1").value_or("");
  cp.idle();
  click_in(cp.rect(steps, 1, 1));
  ASSERT_TRUE(within(process_start, [&] { return cp.find("button", "Re-run").size() == 1; }));
  cp.idle();
  click_in(cp.rect(button("Re-run")));
  EXPECT_TRUE(within(run_end, [&] { return cp.get(comment, "VALUE") == "Failed at step fail"; }))
      << cp.get(comment, "VALUE").value_or("") << "\n"
      << out();
  EXPECT_TRUE(within(run_end, [&] { return stored() == "FAIL|Failed at step fail"; })) << stored();

  // Three status writes with the server up: the window answers after each,
  // and the last lands.
  for (const char* status : {"PASS", "WARN", "CHECK"}) {
    click_in(cp.rect(button(status)));
    EXPECT_TRUE(answers_within(cp, write_status, 1)) << status;
  }
  EXPECT_TRUE(within(run_end, [&] { return stored().starts_with("CHECK|"); })) << stored();
  EXPECT_EQ(cp.get(write_status, "TITLE").value_or(""), "");

  // The server stopped: the window answers while its writes wait, a waiver
  // among them, and the writes land in order once the server goes on.
  ASSERT_EQ(::kill(server, SIGSTOP), 0);
  click_in(cp.rect(button("PASS")));
  EXPECT_TRUE(answers_within(cp, write_status, 1));
  cp.idle();
  ASSERT_TRUE(apply_waiver("held back")) << out();
  EXPECT_TRUE(answers_within(cp, write_status, 1));
  EXPECT_TRUE(within(redraw, [&] { return cp.find("", "justification").empty(); }));
  EXPECT_EQ(cp.get(comment, "VALUE").value_or(""), "held back");
  // The client gives up on two exchanges (45 s each) before it names the
  // server as not answering; it then waits for it instead of writing the file.
  EXPECT_TRUE(within(150, [&] {
    return has(read_or_empty(w().base / "testwin.err"), "is alive but does not answer");
  })) << out();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(answers_within(cp, write_status, 1)) << i;
  EXPECT_TRUE(stored().starts_with("CHECK|")) << stored();
  ASSERT_EQ(::kill(server, SIGCONT), 0);
  // The status only, then the waiver: the other order would leave PASS.
  EXPECT_TRUE(within(run_end, [&] { return stored() == "WAIVED|held back"; })) << stored();
  EXPECT_EQ(cp.get(write_status, "TITLE").value_or(""), "") << out();

  cp.idle();
  click_in(cp.rect(button("Close")));
  EXPECT_TRUE(within(process_start, [&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }));
  ::kill(server, SIGINT);
  guitest::exit_status(server);
  reap_server.done = true;
}

TEST_F(DashboardE2E, NothingIsLeftRunning) {
  w().stop_all();
  const std::string tmp = w().base.string();
  EXPECT_TRUE(within(process_start, [&] {
    return common::run_argv_capture({"pgrep", "-f", "--", tmp}).lines.empty();
  })) << text_of(common::run_argv_capture({"pgrep", "-af", "--", tmp}));
  for (const fs::path& area : {w().copy, w().bad, w().gen})
    EXPECT_TRUE(area_processes(area).empty()) << area;
}

}  // namespace
