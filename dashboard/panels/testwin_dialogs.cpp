/*
 * Builds the two dialogs of the test window and wires their buttons; showing them is left to the
 * caller. The step dialog's handlers go through a replaceable starter, by default one that
 * launches the re-run on a detached thread, so a press does not wait for the step to finish. The
 * waiver dialog checks its text twice: while it is typed, to update a label, and again on apply. A
 * text that passes goes to the caller's write function, then the shared row is marked and the
 * dialog closes.
 */
#include "dashboard/panels/testwin_dialogs.hpp"

#include <algorithm>
#include <utility>

#include "common/config_table.hpp"
#include "common/program.hpp"
#include "db/files.hpp"
#include "launch/rerun.hpp"
#include "platform/regex.hpp"

namespace dashboard_tests {

namespace {

void start_detached(const db::test& testdat, const std::string& step_name, bool run_one,
                    const zelvar::area& area_dat) {
  // The thread names itself, reports its own failure and ends on its own.
  ezsteps::start_run_from(testdat, step_name, run_one, area_dat).detach();
}

// A function-local static is built on first use, so it is ready even for a caller that runs during
// start-up. The reference lets set_step_starter assign through it.
step_starter& starter() {
  static step_starter s = start_detached;
  return s;
}

gui::Handle wide_button(const std::string& title) {
  gui::Handle b = gui::button(title);
  gui::set(b, "EXPAND", "HORIZONTAL");
  return b;
}

}  // namespace

// An empty function is swapped for the default here because calling an empty std::function throws;
// the press handlers can then call the starter unchecked.
void set_step_starter(step_starter s) { starter() = s ? std::move(s) : start_detached; }

gui::Handle step_run_control(const db::test& testdat, const std::string& stepname,
                             const zelvar::area& area_dat,
                             const std::vector<std::string>& step_names) {
  // The handlers copy this pointer and not the area. The row and the step name are captured by
  // value, so the dialog keeps them as they were when it was built.
  const zelvar::area* area = &area_dat;
  // Decided once, from the names given at build time: a step recorded later stays unknown to this
  // dialog.
  const bool known = std::find(step_names.begin(), step_names.end(), stepname) != step_names.end();
  auto start = [=](bool run_one) {
    return [=](gui::Handle, const gui::Event&) {
      if (!known) {
        program::message_window("No step named \"" + stepname + "\" in test " +
                                db::test_make_full_name(testdat.testname, testdat.item_path));
        return gui::DEFAULT;
      }
      // The starter is looked up at the press, so a replacement set after the dialog was built
      // still takes effect.
      starter()(testdat, stepname, run_one, *area);
      return gui::DEFAULT;
    };
  };
  gui::Handle rerun = wide_button("Re-run");
  gui::set_callback(rerun, "ACTION", start(true));
  gui::Handle rerun_on = wide_button("Re-run and continue");
  gui::set_callback(rerun_on, "ACTION", start(false));
  gui::Handle d = gui::dialog(gui::vbox({gui::label("Step: " + stepname +
                                                    "\nNB// These buttons only run the test step"
                                                    "\nfor the purpose of debugging."
                                                    "\nNot all database updates are done."),
                                         rerun, rerun_on}));
  gui::set(d, "TITLE", stepname);
  return d;
}

bool run_a_step(const zv::Value& info) {
  (void)info;
  return true;
}

gui::Handle waiver(std::shared_ptr<db::test> testdat, const std::optional<std::string>& ovrdval,
                   waiver_write write, std::function<void(const std::string&)> cmtcmd,
                   const zelvar::area& area_dat) {
  const auto source = configf::lookup(area_dat.configdat.get(), "setup", "waivercommentpatt");
  std::optional<zv::regex::Pattern> pattern;
  std::string pattern_title;
  bool broken = false;
  if (source) {
    // A bad pattern must not stop the dialog from opening: pattern stays empty, broken is set and
    // the label carries the error. With no pattern configured both stay unset and apply accepts
    // any text.
    try {
      pattern = zv::regex::Pattern::get(*source);
      pattern_title = "Comment must match pattern " + *source;
    } catch (const zv::regex::Error& e) {
      broken = true;
      pattern_title =
          "Comment pattern " + *source +
          " in [setup] waivercommentpatt is not a valid regular expression: " + e.what();
    }
  }
  gui::Handle pattern_label = gui::label(pattern_title);
  gui::Handle box = gui::text();
  // An offered justification wins even when it is an empty string; only a missing one falls back
  // to the stored comment.
  gui::set(box, "VALUE", ovrdval.value_or(testdat->comment));
  gui::set(box, "EXPAND", "HORIZONTAL");
  gui::set(box, "NAME", "justification");
  if (pattern) {
    gui::set_callback(box, "ACTION", [=](gui::Handle, const gui::Event& ev) {
      gui::set(
          pattern_label, "TITLE",
          (pattern->matches(ev.text) ? "Comment matches " : "Comment does not match ") + *source);
      return gui::DEFAULT;
    });
  }
  gui::Handle apply = wide_button("Apply and Close ");
  gui::Handle cancel = wide_button("Cancel");
  std::string title = "Enter justification for waiving test " + testdat->testname;
  if (!testdat->item_path.empty()) title += "/" + testdat->item_path;
  gui::Handle d =
      gui::dialog(gui::vbox({gui::label(title), pattern_label, box, gui::hbox({apply, cancel})}));
  gui::set(d, "TITLE", "SET WAIVER");
  gui::set_callback(apply, "ACTION", [=](gui::Handle, const gui::Event&) {
    // Read from the box and not from the last key event, so an offered text that nobody edited is
    // checked and written too.
    const std::string text = gui::get(box, "VALUE").value_or("");
    // A pattern that does not compile accepts nothing; its label says why.
    if (broken || (pattern && !pattern->matches(text))) return gui::DEFAULT;
    write(text);
    // The row is marked without waiting for a result from write, so whoever shares it sees WAIVED
    // at once.
    testdat->status = "WAIVED";
    if (cmtcmd) cmtcmd(text);
    gui::destroy(d);
    return gui::DEFAULT;
  });
  gui::set_callback(cancel, "ACTION", [d](gui::Handle, const gui::Event&) {
    gui::destroy(d);
    return gui::DEFAULT;
  });
  return d;
}

}  // namespace dashboard_tests
