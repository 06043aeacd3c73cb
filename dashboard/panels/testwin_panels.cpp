/*
 * Builds the window's information frames and the functions that later refresh them. The test,
 * metadata and host builders hand value labels, each with a function from row to text, to the
 * store procedure they are given; the status label enters its own updater into the widget table
 * instead. The run frame is filled once and registers no updater. The comment updater does more
 * than return text: it compares the row with what the comment box shows and has written, state it
 * shares with the "Set fields" panel, and may replace the box's text.
 */
#include "dashboard/panels/testwin_panels.hpp"

#include <algorithm>
#include <sstream>
#include <utility>
#include <vector>

#include "common/time_text.hpp"
#include "dashboard/panels/gutils.hpp"
#include "db/runs.hpp"
#include "platform/value.hpp"

namespace dtests {

namespace {

gui::Handle value_label(const std::string& title) {
  gui::Handle l = gui::label(title);
  gui::set(l, "EXPAND", "HORIZONTAL");
  return l;
}

// An empty label that takes up spare height, so that the labels above it stay together at the top
// of their column.
gui::Handle filler() {
  gui::Handle l = gui::label();
  gui::set(l, "EXPAND", "VERTICAL");
  return l;
}

// A frame of two columns: captions on the left, values on the right, lined
// up by position only.
gui::Handle panel(const std::string& title, const std::vector<std::string>& captions,
                  std::vector<gui::Handle> values, bool filler_left) {
  // Rows pair by index alone and nothing compares the counts: a caption and its value have to be
  // added, moved or removed together. The filler comes last so that it shifts no pair.
  std::vector<gui::Handle> left;
  for (const auto& c : captions) left.push_back(gui::label(c));
  if (filler_left)
    left.push_back(filler());
  else
    values.push_back(filler());
  gui::Handle f = gui::frame(gui::hbox({gui::vbox(left), gui::vbox(values)}));
  gui::set(f, "TITLE", title);
  return f;
}

std::string number_text(double d) { return zv::format_real(d); }

// The stored comment shown in the label; the shared comment box (once a
// waiver has set it) takes a comment that reached the database from
// elsewhere, but keeps what was typed while the database still shows one of
// the box's own earlier writes.
std::string follow_comment(const db::test& row) {
  // Example: the box took "old", then "a" and "ab" were typed, each sent as a write. While the row
  // still says "old" it equals taken_comment and the box is kept. When it says "a", that is found
  // in written_comments and the box is kept. When it says "ab", the box's own text has landed and
  // taken_comment is reset. If a step then stores "x", it is neither written nor taken, and the
  // box changes to "x".
  const std::string& comment = row.comment;
  gui::Handle box = dashboard_comment_share_slot;
  if (box) {
    const std::string shown = gui::get(box, "VALUE").value_or("");
    const bool written = std::find(written_comments.begin(), written_comments.end(),
                                   comment) != written_comments.end();
    // The box's last write has landed: nothing it held before is on its
    // way any more.
    if (written && comment == shown) taken_comment.reset();
    // An empty taken_comment differs from any text, so after the reset even the earlier "old" is
    // accepted when it is stored again from elsewhere.
    if (comment != shown && !written && comment != taken_comment) {
      gui::set(box, "VALUE", comment);
      // The history starts over with the text just taken. An entry left behind would make the same
      // text, stored later from elsewhere, look like the box's own write.
      written_comments.clear();
      taken_comment = comment;
    }
  }
  // The label gets the stored comment in either case, even while the box keeps a different text.
  return comment;
}

}  // namespace

gui::Handle test_info_panel(const db::test& testdat, const store_proc<db::test>& store_label,
                            updater_table<db::test>& widgets) {
  std::vector<gui::Handle> values;
  values.push_back(store_label("testname", value_label(testdat.testname),
                               [](const db::test& r) { return r.testname; }));
  values.push_back(store_label("item-path", value_label(testdat.item_path),
                               [](const db::test& r) { return r.item_path; }));
  values.push_back(store_label("teststate", value_label(testdat.state),
                               [](const db::test& r) { return r.state; }));
  gui::Handle status = value_label(testdat.status);
  // Entered by hand because the colour depends on state and status together, while store_label is
  // given only a function from row to text.
  widgets["teststatus"] = [status](const db::test& r) {
    if (gui::get(status, "TITLE").value_or("") == r.status) return;
    gui::set(status, "FGCOLOR", gutils::get_color_for_state_status(r.state, r.status).first);
    gui::set(status, "TITLE", r.status);
  };
  values.push_back(status);
  // The placeholder reserves width until an update brings the real text: 11 letters and 29 blanks
  // make 40 columns. The id and date labels below start at 35 in the same way.
  values.push_back(store_label("testcomment", value_label("TestComment" + std::string(29, ' ')),
                               follow_comment));
  values.push_back(store_label("testid", value_label("TestId" + std::string(29, ' ')),
                               [](const db::test& r) { return std::to_string(r.id); }));
  values.push_back(store_label(
      "testdate", value_label("TestDate" + std::string(27, ' ')), [](const db::test& r) {
        return common::seconds_to_work_week_day_time(static_cast<double>(r.event_time));
      }));
  return panel("Test Info",
               {"Testname: ", "Item path: ", "Current state: ", "Current status: ",
                "Test comment: ", "Test id: ", "Test date: "},
               std::move(values), true);
}

// Greedy wrap: a line is closed only when the next word and its blank would pass 40. A line of 35
// takes a word of 4 (35 + 1 + 4 = 40) but not one of 5. Reading with >> drops the description's
// own line breaks and repeated blanks, and an empty description gives an empty string.
std::string test_meta_panel_get_description(const db::testmeta& testmeta) {
  std::istringstream words(testmeta.description);
  std::string word, line, out;
  while (words >> word) {
    if (line.empty()) {
      line = word;
    } else if (line.size() + 1 + word.size() <= 40) {
      line += ' ';
      line += word;
    } else {
      out += (out.empty() ? "" : "\n") + line;
      line = word;
    }
  }
  // The loop emits a line only when a following word does not fit, so the last line is still
  // pending here.
  if (!line.empty()) out += (out.empty() ? "" : "\n") + line;
  return out;
}

gui::Handle test_meta_panel(const db::testmeta& testmeta,
                            const store_proc<db::testmeta>& store_meta) {
  using M = db::testmeta;
  // One function per field gives both the first text and the refreshed one, so the two cannot
  // drift apart. The order must match the captions passed to panel below.
  const std::pair<const char*, std::string (*)(const M&)> fields[] = {
      {"author", [](const M& m) { return m.author; }},
      {"owner", [](const M& m) { return m.owner; }},
      {"reviewed", [](const M& m) { return m.reviewed.display(); }},
      {"tags", [](const M& m) { return m.tags; }},
  };
  std::vector<gui::Handle> values;
  for (const auto& [name, value] : fields)
    values.push_back(store_meta(name, value_label(value(testmeta)), value));
  gui::Handle description = gui::label(test_meta_panel_get_description(testmeta));
  gui::set(description, "SIZE", "x50");
  values.push_back(store_meta("description", description, test_meta_panel_get_description));
  return panel("Test Meta Data", {"Author: ", "Owner: ", "Reviewed: ", "Tags: ", "Description: "},
               std::move(values), true);
}

gui::Handle host_info_panel(const db::test& testdat, const store_proc<db::test>& store_label) {
  using T = db::test;
  struct Field {
    const char* name;
    std::string (*value)(const T&);
  };
  // Kept in the order of the captions below. The entry ProcessId shows the row's attemptnum.
  const Field fields[] = {
      {"HostName", [](const T& r) { return r.host; }},
      {"Uname", [](const T& r) { return r.uname; }},
      {"DiskFree", [](const T& r) { return std::to_string(r.diskfree); }},
      {"CPULoad", [](const T& r) { return number_text(r.cpuload); }},
      {"RunDuration", [](const T& r) { return common::seconds_to_hr_min_sec(r.run_duration); }},
      {"LogFile", [](const T& r) { return r.final_logf; }},
      {"ProcessId", [](const T& r) { return std::to_string(r.attemptnum); }},
  };
  std::vector<gui::Handle> values;
  for (const auto& f : fields) {
    // The uname is long: its label starts wide enough for it.
    const std::string first =
        std::string(f.name) == "Uname" ? std::string(51, ' ') : f.value(testdat);
    values.push_back(store_label(f.name, value_label(first), f.value));
  }
  return panel("Remote host and Test Run Info",
               {"Hostname: ", "Uname -a: ", "Disk free: ", "CPU Load: ", "Run duration: ",
                "Logfile: ", "Top process id: "},
               std::move(values), true);
}

gui::Handle run_info_panel(db::dbstruct& db, const db::keyval_list& keydat, const db::test& testdat,
                           const std::string& runname, const zelvar::area& area_dat) {
  const int run_id = static_cast<int>(testdat.run_id);
  const db::run_record run = db::get_run_info(db, area_dat, run_id);
  // The date stays empty, leaving a blank beside "run-date", when the run has no row or its
  // event_time is missing or not a number.
  std::string date;
  if (run.row) {
    const auto t = db::get_value_by_header(*run.row, run.header, "event_time");
    if (t && t->is_number()) date = common::seconds_to_year_work_week_day_time(t->as_real());
  }
  std::vector<std::string> captions;
  std::vector<gui::Handle> values;
  // A key without a value still adds an empty label; skipping it would move the later values up
  // beside the wrong captions. With two keys, both columns come to five rows before the filler.
  for (const auto& [key, value] : keydat) {
    captions.push_back(key + " ");
    values.push_back(value_label(value.value_or("")));
  }
  for (const char* c : {"runname ", "run-id", "run-date"}) captions.push_back(c);
  values.push_back(gui::label(runname));
  values.push_back(gui::label(std::to_string(run_id)));
  values.push_back(gui::label(date));
  return panel("Zelvar Run Info", captions, std::move(values), false);
}

}  // namespace dtests
