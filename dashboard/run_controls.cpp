/*
 * Builds the Run Control tab and turns its widgets into one command line. Each callback stores its
 * value in the shared state record (data) and then calls update_run_command, which composes the
 * text from the record alone and puts it in the command box; Execute runs what that box holds.
 * What the widgets share beyond the record sits in a run_control_tab, which tabs_built keeps alive
 * while callbacks reach it through weak pointers. The command box has to be recorded before
 * anything refreshes the command line.
 */
#include "dashboard/run_controls.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <sstream>
#include <system_error>

#include "common/debug.hpp"
#include "common/process.hpp"
#include "common/state.hpp"
#include "common/time_text.hpp"
#include "dashboard/grid_ops.hpp"
#include "dashboard/panels/dashboard_state.hpp"
#include "dashboard/panels/records.hpp"
#include "dashboard/state.hpp"
#include "dashboard/target_selector.hpp"
#include "dashboard/test_canvas.hpp"
#include "db/runlist.hpp"
#include "launch/queue.hpp"
#include "launch/registry.hpp"
#include "platform/clock.hpp"
#include "platform/fatal.hpp"

namespace dashboard {

namespace {

const std::vector<std::string> actions = {"runtests", "remove-runs", "set-state-status",
                                          "lock-runs", "unlock-runs"};

// What the tab keeps for its life; its callbacks share it.
struct run_control_tab {
  std::vector<std::string> sorted_testnames;
  dcommon::tests_draw_state draw_state;
  // The target's list boxes, one per key column, kept so that later updates reuse them instead of
  // asking for new ones.
  std::optional<std::vector<gui::Handle>> key_lists;
  std::function<void()> updater_for_runs;
  gui::Handle run_name_box, run_list, pattern_box;
  std::function<void(double, double)> updater;
  // The position last drawn; the wheel moves on from it and a click redraws at it.
  double last_x = 0, last_y = 0;
  // Empty until the canvas has had its first ACTION, and until then the wheel draws nothing.
  gui::Handle drawing_canvas;
  std::string default_run_name;
};

// A failure inside the tab is reported and leaves the tab as it is; a
// fatal one has printed its line already.
template <class F>
int guarded(F&& body) {
  // Toolkit callbacks run their bodies through here so that these exceptions do not travel into
  // the event loop; the result is DEFAULT even after a failure.
  try {
    body();
  } catch (const zv::Fatal&) {
  } catch (const std::exception& e) {
    debug::print(0, "ERROR: ", e.what());
  }
  return gui::DEFAULT;
}

std::string join(const std::vector<std::string>& v, const std::string& sep) {
  std::string s;
  for (std::size_t i = 0; i < v.size(); ++i) s += (i ? sep : "") + v[i];
  return s;
}

// No checked names means no selector at all, not an empty one. The names are joined before
// quoting, so {"A", "B"} after :state becomes the single shell word A,B. The leading blank lets
// the caller append the result directly.
std::string selector_part(const char* word, const std::optional<std::vector<std::string>>& names) {
  if (!names || names->empty()) return "";
  return std::string(" ") + word + " " + common::shell_quote(join(*names, ","));
}

// Any run of blanks or newlines separates words and yields no empty ones, so it reads the
// one-per-line pattern box as well.
std::vector<std::string> split_blanks(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Lists the runs of the target in the state record, so the target must be stored before the call.
// The default name stays first and selected even when no run matches.
void refresh_runs_list(run_control_tab& tab) {
  const std::string target = dboard::data_get_target_string(data);
  const db::header_rows runs = db::get_runs_by_patt(*dbstruct_local, area_dat, keys, "%", target,
                                                    zv::Value(false), zv::Value(false));
  std::vector<std::string> names{tab.default_run_name};
  for (const auto& row : runs.rows)
    if (const auto v = db::get_value_by_header(row, runs.header, "runname"))
      names.push_back(v->is_text() ? v->as_string() : v->display());
  // The old entries go first, so that runs of the previous target do not stay in the list.
  gui::set(tab.run_list, "REMOVEITEM", "ALL");
  iuplistbox_fill_list(tab.run_list, names, tab.default_run_name);
}

// The order matters: the new target is stored first, since both the runs list and the command line
// are made from it.
void update_keyvals(run_control_tab& tab) {
  const selector s = update_target_selector(tab.key_lists);
  // With no key lists the stored target is left as it is rather than replaced by an empty one.
  if (!s.key_lists.empty()) {
    std::vector<std::string> target;
    for (gui::Handle lb : s.key_lists) target.push_back(gui::get(lb, "VALUE").value_or(""));
    dboard::data_set_target(data, target);
  }
  if (tab.updater_for_runs) tab.updater_for_runs();
  update_run_command();
}

// Returns the handle so that a widget can be sized inside the expression that places it. A size
// such as 40x sets the width and leaves the height open.
gui::Handle sized(gui::Handle h, const char* size) {
  gui::set(h, "SIZE", size);
  return h;
}

gui::Handle framed(const char* title, gui::Handle child) {
  gui::Handle f = gui::frame(child);
  gui::set(f, "TITLE", title);
  return f;
}

gui::Handle command_frame(const std::shared_ptr<run_control_tab>& /*tab*/) {
  gui::Handle local = sized(gui::toggle("Local"), "40x");
  gui::Handle server = sized(gui::toggle("Server"), "40x");
  gui::Handle where = gui::radio(gui::hbox({local, server}));
  gui::Handle tb = gui::text();
  gui::set(tb, "VALUE", "zelvar ");
  gui::set(tb, "EXPAND", "HORIZONTAL");
  gui::set(tb, "READONLY", "YES");
  gui::set(tb, "FONT", "Courier New, -12");
  gui::set(tb, "NAME", "command");
  // update_run_command and Execute find the box through the record, so it is stored while the
  // frame is being built.
  dboard::data_set_command_tb(data, tb);
  gui::Handle execute = sized(gui::button("Execute"), "50x");
  gui::set_callback(execute, "ACTION", [](gui::Handle, const gui::Event&) {
    return guarded([] {
      // The command is read back from the box, so what runs is the text on screen.
      const std::string command = gui::get(dboard::data_get_command_tb(data), "VALUE").value_or("");
      common::SpawnRequest req;
      req.argv = execute_argv(command);
      // A session of its own detaches the terminal from the dashboard's controlling terminal, and
      // the null input keeps it from reading the dashboard's standard input.
      req.new_session = true;
      req.in = common::Stream::null;
      try {
        common::run_in_background(req);
      } catch (const std::system_error& e) {
        // Caught here rather than in guarded so that the message can name the program that did not
        // start.
        debug::print(0, "ERROR: cannot start ", req.argv.front(), ": ", e.what());
      }
    });
  });
  return framed("Command to be exectuted",
                gui::hbox({sized(gui::label("Run on"), "40x"), where, tb, execute}));
}

gui::Handle action_frame() {
  gui::Handle lb = gui::list();
  gui::set(lb, "DROPDOWN", "YES");
  gui::set(lb, "EXPAND", "HORIZONTAL");
  gui::set(lb, "NAME", "action");
  iuplistbox_fill_list(lb, actions, std::string("runtests"));
  // Stored to match the preselected entry; otherwise the record would hold no action until the
  // user picked one.
  dboard::data_set_command(data, std::string("runtests"));
  gui::set_callback(lb, "ACTION", [](gui::Handle, const gui::Event& ev) {
    return guarded([&] {
      dboard::data_set_command(data, ev.text);
      update_run_command();
    });
  });
  return framed("Set the action to take", gui::hbox({lb}));
}

gui::Handle runname_frame(const std::shared_ptr<run_control_tab>& tab) {
  tab->default_run_name = common::seconds_to_work_week_day(zv::clock::now());
  tab->run_name_box = gui::text();
  gui::set(tab->run_name_box, "EXPAND", "HORIZONTAL");
  gui::set(tab->run_name_box, "VALUE", tab->default_run_name);
  gui::set(tab->run_name_box, "NAME", "run-name");
  gui::set_callback(tab->run_name_box, "ACTION", [](gui::Handle, const gui::Event& ev) {
    return guarded([&] {
      dboard::data_set_run_name(data, ev.text);
      update_run_command();
    });
  });
  tab->run_list = gui::list();
  gui::set(tab->run_list, "EXPAND", "HORIZONTAL");
  gui::set(tab->run_list, "DROPDOWN", "YES");
  gui::set(tab->run_list, "NAME", "run-list");
  // updater_for_runs is stored inside the tab itself, so a shared pointer in it would make the tab
  // own itself.
  std::weak_ptr<run_control_tab> weak = tab;
  gui::set_callback(tab->run_list, "ACTION", [weak](gui::Handle, const gui::Event& ev) {
    return guarded([&] {
      const auto t = weak.lock();
      if (!t) return;
      gui::set(t->run_name_box, "VALUE", ev.text);
      // The record is set along with the box, because the command line is composed from the record
      // and not from the widgets.
      dboard::data_set_run_name(data, ev.text);
      update_run_command();
    });
  });
  tab->updater_for_runs = [weak] {
    if (const auto t = weak.lock()) refresh_runs_list(*t);
  };
  // Fills the list once during construction; later calls come from update_keyvals when the target
  // changes.
  tab->updater_for_runs();
  dboard::data_set_run_name(data, tab->default_run_name);
  return framed("Runname", gui::hbox({tab->run_name_box, tab->run_list}));
}

std::vector<std::string> names_of(const auto& table) {
  std::vector<std::string> out;
  for (const auto& [index, name] : table) out.emplace_back(name);
  return out;
}

gui::Handle selectors_frame(const std::shared_ptr<run_control_tab>& tab) {
  tab->pattern_box = gui::text();
  gui::set(tab->pattern_box, "EXPAND", "YES");
  gui::set(tab->pattern_box, "SIZE", "x50");
  gui::set(tab->pattern_box, "MULTILINE", "YES");
  gui::set(tab->pattern_box, "VALUE",
           dboard::test_patt_to_lines(dboard::data_get_test_patts(data)));
  gui::set(tab->pattern_box, "NAME", "test-patterns");
  gui::set_callback(tab->pattern_box, "ACTION", [](gui::Handle, const gui::Event& ev) {
    return guarded([&] {
      dboard::data_set_test_patts(data, dboard::lines_to_test_patt(ev.text));
      update_run_command();
    });
  });

  std::weak_ptr<run_control_tab> weak = tab;
  // Without existing lists the selector makes its own; the callback then runs update_keyvals on
  // each change, which passes the kept lists back in.
  const selector s = update_target_selector(std::nullopt, [weak] {
    guarded([&] {
      if (const auto t = weak.lock()) update_keyvals(*t);
    });
  });
  tab->key_lists = s.key_lists;

  gui::Handle states = text_list_toggle_box(names_of(common::std_states), [](const auto& checked) {
    guarded([&] {
      dboard::data_set_states(data, checked);
      update_run_command();
    });
  });
  gui::Handle statuses =
      text_list_toggle_box(names_of(common::std_statuses), [](const auto& checked) {
        guarded([&] {
          dboard::data_set_statuses(data, checked);
          update_run_command();
        });
      });
  return framed("SELECTORS",
                gui::vbox({framed("Test patterns (one per line)", tab->pattern_box),
                           framed("Target", gui::hbox(s.columns)),
                           gui::hbox({framed("States", states), framed("Statuses", statuses)})}));
}

// Toggles the clicked test in the pattern box. With "a b" in the box, a click on b leaves "a", and
// a click on c then gives c and a on separate lines.
void canvas_click(run_control_tab& tab, gui::Handle cnv, const gui::Event& ev) {
  // Only the press counts; acting on the release too would toggle the test straight back.
  if (ev.pressed != 1) return;
  // A copy: the redraw below stores the boxes again.
  const auto boxes = tab.draw_state.tests_info;
  for (const auto& [name, b] : boxes) {
    // The comparisons are strict, so a click exactly on an edge hits nothing. y grows downwards,
    // from top to bottom.
    if (!(ev.x > b.llx && ev.y > b.top && ev.x < b.urx && ev.y < b.bottom)) continue;
    std::vector<std::string> patts = split_blanks(gui::get(tab.pattern_box, "VALUE").value_or(""));
    // True when the name was not yet among the patterns, so it is both the test for adding and the
    // new mark for the box.
    const bool selected = std::find(patts.begin(), patts.end(), name) == patts.end();
    if (selected)
      patts.insert(patts.begin(), name);
    else
      std::erase(patts, name);
    const std::string text = join(patts, "\n");
    gui::set(cnv, "REDRAW", "ALL");
    tab.draw_state.selected_tests[name] = selected;
    gui::set(tab.pattern_box, "VALUE", text);
    dboard::data_set_test_patts(data, dboard::lines_to_test_patt(text));
    update_run_command();
    // Draws again now that the mark has changed, at the position last shown. There is no updater
    // before the canvas's first ACTION.
    if (tab.updater) tab.updater(tab.last_x, tab.last_y);
  }
}

gui::Handle test_canvas(const std::shared_ptr<run_control_tab>& tab) {
  gui::Handle cnv = gui::canvas();
  gui::set(cnv, "EXPAND", "YES");
  gui::set(cnv, "SCROLLBAR", "YES");
  gui::set(cnv, "POSX", "0.5");
  gui::set(cnv, "POSY", "0.5");
  gui::set(cnv, "NAME", "tests-canvas");
  std::weak_ptr<run_control_tab> weak = tab;
  gui::set_callback(cnv, "ACTION", [weak](gui::Handle c, const gui::Event& ev) {
    return guarded([&] {
      const auto t = weak.lock();
      if (!t) return;
      if (!t->updater) {
        // The function is a member of the tab and cannot outlive it, so a raw pointer is enough
        // and avoids a cycle of ownership.
        run_control_tab* raw = t.get();
        t->updater = [raw, c](double x, double y) {
          draw_tests(c, x, y, raw->draw_state, raw->sorted_testnames);
          raw->last_x = x;
          raw->last_y = y;
        };
      }
      t->updater(ev.posx, ev.posy);
      t->drawing_canvas = c;
    });
  });
  gui::set_callback(cnv, "WHEEL_CB", [weak](gui::Handle, const gui::Event& ev) {
    return guarded([&] {
      const auto t = weak.lock();
      if (!t) return;
      // A positive delta moves up by a hundredth: from 0.50 to 0.49.
      const double y = ev.delta > 0 ? t->last_y - 0.01 : t->last_y + 0.01;
      if (t->drawing_canvas)
        draw_tests(t->drawing_canvas, t->last_x, y, t->draw_state, t->sorted_testnames);
      t->last_y = y;
    });
  });
  gui::set_callback(cnv, "BUTTON_CB", [weak](gui::Handle c, const gui::Event& ev) {
    return guarded([&] {
      if (const auto t = weak.lock()) canvas_click(*t, c, ev);
    });
  });
  return cnv;
}

// Every tab built lives until the process ends: its callbacks refer to it.
std::vector<std::shared_ptr<run_control_tab>> tabs_built;

}  // namespace

// Everything after -e is the program xterm runs. The command is spliced into shell text, so its
// values must be quoted beforehand, as run_command_text does. The semicolons make the prompt
// follow even a failed command, and read holds the window open until a key is pressed.
std::vector<std::string> execute_argv(const std::string& command) {
  return {"xterm",
          "-geometry",
          "180x20",
          "-e",
          "bash",
          "-c",
          command + ";echo Press any key to continue;bash -c 'read -n 1 -s'"};
}

// For runtests with target {"x", "y"}, run name r1 and no patterns the result is, quoting aside,
// zelvar -runtests % -target x/y -runname r1. States and statuses enter only for remove-runs.
std::string run_command_text() {
  const std::string patts = dboard::data_get_test_patts(data);
  const std::string p = common::shell_quote(patts.empty() ? "%" : patts);
  const auto& target = dboard::data_get_target(data);
  // A placeholder word keeps the argument in place while no target has been chosen.
  const std::string t = common::shell_quote(target ? join(*target, "/") : "no-target-selected");
  const std::string run_name = common::shell_quote(dboard::data_get_run_name(data).value_or(""));
  const std::string command = dboard::data_get_command(data).value_or("");
  if (command == "runtests")
    return "zelvar -runtests " + p + " -target " + t + " -runname " + run_name;
  if (command == "remove-runs")
    return "zelvar -remove-runs -runname " + run_name + " -target " + t + " -testpatt " + p +
           selector_part(":state", dboard::data_get_states(data)) +
           selector_part(":status", dboard::data_get_statuses(data));
  return " no valid command ";
}

void update_run_command() {
  gui::set(dboard::data_get_command_tb(data), "VALUE", run_command_text());
}

// The toggles share one vector of flags, and each change rebuilds the whole list from it: with
// items A, B, C, checking C and then A gives {A, C}. proc may be empty. It runs unguarded here, so
// callers wrap their own body in guarded.
gui::Handle text_list_toggle_box(const std::vector<std::string>& items,
                                 std::function<void(const std::vector<std::string>&)> proc) {
  auto checked = std::make_shared<std::vector<bool>>(items.size(), false);
  std::vector<gui::Handle> toggles;
  for (std::size_t i = 0; i < items.size(); ++i) {
    gui::Handle t = gui::toggle(items[i]);
    gui::set(t, "EXPAND", "YES");
    gui::set_callback(t, "ACTION", [checked, items, proc, i](gui::Handle, const gui::Event& ev) {
      (*checked)[i] = ev.state != 0;
      std::vector<std::string> on;
      for (std::size_t k = 0; k < items.size(); ++k)
        if ((*checked)[k]) on.push_back(items[k]);
      if (proc) proc(on);
      return gui::DEFAULT;
    });
    toggles.push_back(t);
  }
  return gui::vbox(toggles);
}

gui::Handle run_controls() {
  auto tab = std::make_shared<run_control_tab>();
  // This is the lasting owner. The callbacks hold weak or raw pointers, so without it the tab
  // would be freed on return and they would find nothing.
  tabs_built.push_back(tab);
  {
    const tests::Registry registry = tests::get_all(area_dat);
    std::vector<std::string> names;
    for (const auto& [name, dir] : registry) names.push_back(name);
    std::sort(names.begin(), names.end());
    tests::TestRecords test_records;
    tests::get_full_data(names, test_records, {}, registry, area_dat);
    // The order of the boxes on the canvas; it needs the records that get_full_data has just
    // filled in.
    tab->sorted_testnames = tests::sort_by_priority_and_waiton(test_records);
  }
  tab->draw_state.first_time = true;
  tab->draw_state.scalef = 8;

  // Built first, because the callbacks of the other frames end in update_run_command, which writes
  // to the box recorded here.
  gui::Handle command = command_frame(tab);
  // A braced list is evaluated from left to right, so runname_frame has set updater_for_runs
  // before selectors_frame installs the callback that uses it.
  gui::Handle left = gui::vbox({action_frame(), runname_frame(tab), selectors_frame(tab)});
  gui::Handle right = framed("Tests and Tasks", test_canvas(tab));
  gui::Handle upper = gui::split(left, right);
  gui::set(upper, "ORIENTATION", "VERTICAL");
  gui::set(upper, "VALUE", "300");
  gui::Handle logs = gui::text();
  gui::set(logs, "EXPAND", "YES");
  gui::set(logs, "MULTILINE", "YES");
  dboard::data_set_logs_textbox(data, logs);
  gui::Handle lower = framed("Logs", logs);
  gui::Handle parts = gui::split(upper, lower);
  gui::set(parts, "ORIENTATION", "HORIZONTAL");
  return gui::vbox({command, parts});
}

}  // namespace dashboard
