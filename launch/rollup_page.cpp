// tests:summarize-items and the page it writes: the roll-up page of an
// iterated test, zelvar-rollup-<test>.html in the top-level test's directory.
#include <sys/stat.h>

#include <cerrno>
#include <iostream>
#include <map>
#include <string>
#include <system_error>

#include "common/debug.hpp"
#include "common/simple_lock.hpp"
#include "common/state.hpp"
#include "launch/summaries.hpp"
#include "launch/test_status.hpp"
#include "platform/clock.hpp"
#include "platform/html.hpp"
#include "platform/html_builder.hpp"
#include "remote/rmt_db.hpp"
#include "stores/random.hpp"

namespace tests {

namespace {

using zv::html_escape;
using zv::Value;

std::string text_of(const Value& v) { return v.is_text() ? v.as_text() : v.display(); }

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The lock file's modification time in whole seconds; nothing once the file
// has gone.
std::optional<std::int64_t> lock_time(const std::string& lock) {
  struct stat st;
  if (::stat(lock.c_str(), &st) == 0) return static_cast<std::int64_t>(st.st_mtim.tv_sec);
  if (errno == ENOENT) return std::nullopt;
  throw std::system_error(errno, std::generic_category(), "cannot look at lock file " + lock);
}

void count_rows(std::string& page, const std::map<std::string, int>& counts, bool colored) {
  int total = 0;
  for (const auto& [key, n] : counts) {
    page += "<tr><td>";
    if (colored)
      page += "<font color=\"" + common::get_color_from_status(key) + "\">" + html_escape(key) +
              "</font>";
    else
      page += html_escape(key);
    page += "</td><td>" + std::to_string(n) + "</td></tr>\n";
    total += n;
  }
  page += "<tr><td>Total</td><td>" + std::to_string(total) + "</td></tr></table>\n";
}

}  // namespace

void generate_html_summary_for_iterated_test(int run_id, std::int64_t /*test_id*/,
                                             const std::string& test_name,
                                             const std::string& outputfilename,
                                             const zelvar::area& area_dat) {
  std::map<std::string, int> states, statuses;
  std::string rows;
  const Value records = rmt::test_get_records_for_index_file(run_id, test_name, area_dat);
  const std::string name = html_escape(test_name);
  std::string page =
      "<html><title>Summary: " + name + "</title><body><h2>Summary for " + name + "</h2>\n";
  if (!records.is_list())
    page += "ERROR: failed to get records with rmt:test-get-records-for-index-file run-id=" +
            std::to_string(run_id) + "test-name=" + name + "\n";
  else
    for (const auto& r : records.items()) {
      if (!r.is_vector() || r.size() < 7) continue;
      const std::string item_path = text_of(r[1]), state = text_of(r[2]), status = text_of(r[3]),
                        comment = text_of(r[6]);
      ++statuses[status];
      ++states[state];
      const std::string path = html_escape(item_path);
      rows += "<tr><td><a href=\"" + path + "/test-summary.html\"> " + path + "</a></td><td>" +
              html_escape(state) + "</td><td><font color=" + common::get_color_from_status(status) +
              ">" + html_escape(status) + "</font></td><td>" +
              (comment.empty() ? "&nbsp;" : html_escape(comment)) + "</td></tr>";
    }
  page += "<table><tr><td valign=\"top\">\n";
  page +=
      "<table cellspacing=\"0\" border=\"1\"><tr><td colspan=\"2\"><h2>State "
      "stats</h2></td></tr>\n";
  count_rows(page, states, false);
  page += "</td><td valign=\"top\">\n";
  page +=
      "<table cellspacing=\"0\" border=\"1\"><tr><td colspan=\"2\"><h2>Status "
      "stats</h2></td></tr>\n";
  count_rows(page, statuses, true);
  page += "</td></tr></table>\n";
  page +=
      "<table cellspacing=\"0\" border=\"1\"><tr><td>Item</td><td>State</td><td>Status</td>"
      "<td>Comment</td>" +
      rows + "</table></body></html>\n";
  zv::html::replace_file(outputfilename, page);
}

void summarize_items(int run_id, std::int64_t test_id, const std::string& test_name, bool force,
                     const zelvar::area& area_dat) {
  const std::string page = "zelvar-rollup-" + test_name + ".html";
  const Value info = rmt::test_get_logfile_info(run_id, test_name, area_dat);
  Value path(false), logf(false);
  if (info.is_list() && info.size() >= 2) {
    path = info[0];
    logf = info[1];
  }
  // The page and its lock lie in the top-level test's directory, named by
  // path rather than by moving this process there.
  std::string dir;
  if (path.is_text() && db::is_placeholder_rundir(path.as_text())) {
    debug::print(0, "ERROR: summarize-items for run-id=", run_id, ", test-name=", test_name,
                 ", the test has no run directory (", path.as_text(), "), ", page,
                 " not written");
    return;
  } else if (path.is_text() && is_directory(path.as_text())) {
    debug::print(4, "Found path: ", path);
    dir = path.as_text() + "/";
  } else {
    debug::print(0, "ERROR: summarize-items for run-id=", run_id, ", test-name=", test_name,
                 ", no such path: ", path);
  }
  debug::print(4, "summarize-items with logf ", logf, ", outputfilename ", page, " and force ",
               force);
  const bool regenerate =
      force || (logf.is_text() && (logf.as_text() == "logs/final.log" || logf.as_text() == page));
  if (!regenerate) return;

  const std::string file = dir + page;
  const std::string lock = file + ".lock";
  const std::int64_t start = zv::clock::now_seconds();
  bool got = common::simple_file_lock(lock);
  for (;;) {
    if (got) {
      std::cout << "Obtained lock for " << page << std::endl;
      try {
        generate_html_summary_for_iterated_test(run_id, test_id, test_name, file, area_dat);
      } catch (...) {
        common::simple_file_release_lock(lock);
        throw;
      }
      common::simple_file_release_lock(lock);
      test_set_toplog(run_id, test_name, page, area_dat);
      return;
    }
    const auto mtime = lock_time(lock);
    if (!mtime) {
      // Its holder has just released it.
      got = common::simple_file_lock(lock);
      continue;
    }
    // A regeneration that began at or after this call includes this item.
    if (start <= *mtime) return;
    debug::print_info(1, "Waiting to update ", page, ", another test currently updating it");
    zv::clock::sleep(5 + static_cast<double>(stores::random_below(5)));
    got = common::simple_file_lock(lock);
  }
}

}  // namespace tests
