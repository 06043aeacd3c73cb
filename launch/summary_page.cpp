// tests:summarize-test: the page test-summary.html in a test's run directory.
#include <string>
#include <vector>

#include "common/debug.hpp"
#include "common/state.hpp"
#include "common/time_text.hpp"
#include "db/files.hpp"
#include "launch/rundb_calls.hpp"
#include "launch/step_table.hpp"
#include "launch/summaries.hpp"
#include "platform/html_builder.hpp"

namespace tests {

namespace {

using zv::html::el;
using zv::html::Element;

// A step field as the page shows it: a text as it is, a number in decimal.
std::string shown(const zv::Value& v) { return v.is_text() ? v.as_text() : v.display(); }

// Takes the cells by value so that each text can be moved into its td.
Element row(std::vector<std::string> cells) {
  Element tr = el("tr");
  for (auto& c : cells) tr.add(el("td", std::move(c)));
  return tr;
}

Element link(const std::string& href, Element content) {
  return el("a", {{"href", href}}, {std::move(content)});
}

Element bordered_table() { return el("table", {{"cellspacing", "0"}, {"border", "1"}}); }

// Builds the whole page in memory from the record and the steps alone, reading no database and
// writing no file, so summarize_test has the complete text before it touches the run directory.
Element page(const db::test& t, const std::vector<tdb::step_row>& steps) {
  const std::string full_name = db::test_make_full_name(t.testname, t.item_path);
  const std::string color = common::get_color_from_status(t.status);

  Element facts = bordered_table();
  facts.add(row({"run id", std::to_string(t.run_id), "test id", std::to_string(t.id)}));
  facts.add(row({"testname", t.testname, "itempath", t.item_path}));
  // Built by hand because row takes plain texts only, while the status cell holds a link to the
  // final log around a font element in the colour of the status.
  facts.add(el("tr", {el("td", "state"), el("td", t.state), el("td", "status"),
                      el("td", {link(t.final_logf, el("font", {{"color", color}}, t.status))})}));
  facts.add(
      row({"TestDate", common::seconds_to_work_week_day_time(static_cast<double>(t.event_time)),
           "Duration", common::seconds_to_hr_min_sec(t.run_duration)}));

  Element logs = bordered_table();
  logs.add(el(
      "tr", {el("td", "Final log"), el("td", {link(t.final_logf, zv::html::text(t.final_logf))})}));

  Element step_table = bordered_table();
  step_table.add(row({"Step Name", "Start", "End", "Status", "Duration", "Log File"}));
  // Start, end, status and duration may each be a text or a number and so go through shown; the
  // name and the log file are plain strings. A log file named by a relative path resolves against
  // the page's own directory, which is the run directory. With no steps the table keeps its header
  // row alone.
  for (const auto& s : steps)
    step_table.add(el("tr", {el("td", s.stepname), el("td", shown(s.start)), el("td", shown(s.end)),
                             el("td", shown(s.status)), el("td", shown(s.duration)),
                             el("td", {link(s.logfile, zv::html::text(s.logfile))})}));

  return el("html", {el("title", "Summary for " + full_name),
                     el("body", {el("h2", "Summary for " + full_name), std::move(facts),
                                 el("h3", "Log files"), std::move(logs), std::move(step_table)})});
}

}  // namespace

void summarize_test(int run_id, std::int64_t test_id, const zelvar::area& area_dat) {
  const auto t = launch::rundb::get_test_info_by_id(run_id, test_id, area_dat);
  if (!t) {
    debug::print(0, "ERROR: no record for test-id=", test_id, " in run-id=", run_id,
                 ", test-summary.html not written");
    return;
  }
  // An empty run directory would put the page at the top of the file
  // system, the placeholder one into a directory anybody may have made.
  if (db::is_placeholder_rundir(t->rundir)) {
    debug::print(0, "ERROR: no run directory for test-id=", test_id, " in run-id=", run_id,
                 ", test-summary.html not written");
    return;
  }
  // The null handle makes get_compressed_steps fetch the rows through the run's server, as the
  // record above was, so no local database is opened here.
  const auto steps = get_compressed_steps(nullptr, run_id, test_id, area_dat);
  zv::html::replace_file(t->rundir + "/test-summary.html", page(*t, steps).str() + "\n");
}

}  // namespace tests
