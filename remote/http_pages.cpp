// The status page of an HTTP server (/ and /runs). Every text in it is
// escaped and every link percent-encoded: entry names come from the disk.
#include <dirent.h>

#include <exception>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/debug.hpp"
#include "common/state.hpp"
#include "common/time_text.hpp"
#include "db/files.hpp"
#include "db/state.hpp"
#include "remote/api.hpp"
#include "remote/http_server.hpp"
#include "platform/html.hpp"

namespace http_transport {

std::string html_escape(const std::string& s) { return zv::html_escape(s); }

// Works byte by byte, so a multi-byte character becomes one %XX group per byte: a space (0x20)
// gives "%20", the bytes 0xC3 0xA9 give "%C3%A9". "/" is kept, so a path of several segments keeps
// its shape.
std::string percent_encode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // As unsigned char, bytes from 0x80 up stay positive; a negative value is outside what isalnum
  // accepts and would index hex before its start.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

namespace {

// The count of zero is taken out first, since the division would give nan or inf. It divides as
// double: a total of 7 over 2 gives 3.5, not 3.
std::string average_text(std::int64_t total, std::int64_t count, const char* none) {
  if (count == 0) return none;
  return debug::concat(static_cast<double>(total) / static_cast<double>(count));
}

// Trailing slashes go first: "/a/b/" becomes "/a/b" and gives "b", and a path without a slash
// comes back whole. "/" keeps its one character through the loop and gives an empty text.
std::string last_component(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

std::string stats_table() {
  // Each count is read once, so the number shown in the table and the divisor of its average agree
  // even when requests are counted meanwhile.
  const std::int64_t writes = db::number_of_writes, queries = db::number_non_write_queries;
  std::string t = "<table>";
  t += "<tr><td>Max cached queries</td>        <td>" +
       std::to_string(static_cast<long long>(common::max_cache_size)) + "</td></tr>";
  t += "<tr><td>Number of cached writes</td>   <td>" + std::to_string(writes) + "</td></tr>";
  t += "<tr><td>Average cached write time</td> <td>" +
       average_text(db::writes_total_delay, writes, "n/a (no writes)") + " ms</td></tr>";
  t += "<tr><td>Number non-cached queries</td> <td>" + std::to_string(queries) + "</td></tr>";
  t += "<tr><td>Average non-cached time</td>   <td>" +
       average_text(db::total_non_write_delay, queries, "n/a (no queries)") + " ms</td></tr>";
  t += "<tr><td>Last access</td><td>" +
       common::seconds_to_time_string(static_cast<double>(common::last_db_access.load())) +
       "</td></tr>";
  return t + "</table>";
}

std::string runs(const std::string& root) {
  std::string out = "<h3>Runs</h3>";
  DIR* d = ::opendir(root.c_str());
  // A root that cannot be opened leaves the heading alone; the rest of the page is still built.
  if (!d) return out;
  bool first = true;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.empty() || name.front() == '.') continue;
    if (!first) out += ' ';
    first = false;
    // The name is written twice, percent-encoded for the link and HTML-escaped for the text. The
    // link is relative: from "/" and from "/runs" alike, an entry x leads to "/x", which the
    // listener's ".*" route hands to serve_path.
    out += "<a href=\"" + percent_encode(name) + "\">" + html_escape(name) + "</a><br>";
  }
  ::closedir(d);
  return out;
}

std::string run_stats(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out = "<table>";
  bool first = true;
  for (const auto& [label, value] : entries) {
    if (!first) out += ' ';
    first = false;
    out += "<tr><td>" + html_escape(label) + "</td><td>" + html_escape(value) + "</td></tr>";
  }
  return out + "</table>";
}

std::vector<std::pair<std::string, std::string>> running_statistics(const zelvar::area& area) {
  std::vector<std::pair<std::string, std::string>> out;
  try {
    auto h = db::inmemdb.get();
    if (!h) return out;
    const int run_id = common::run_id.get().value_or(0);
    // Taken before the database is looked up and held until the rows are read, so the page waits
    // for whoever else holds dispatch_mutex.
    std::lock_guard lock(api::dispatch_mutex);
    const db::dbdat d = db::get_db(*h, area, run_id);
    if (!d) return out;
    const auto rows =
        run_id == 0
            ? d.db->query(
                  "SELECT state, count(*) FROM runs WHERE state != 'deleted' GROUP BY state "
                  "ORDER BY state;")
            : d.db->query(
                  "SELECT state, count(*) FROM tests WHERE run_id=? AND state != 'DELETED' "
                  "GROUP BY state ORDER BY state;",
                  {std::int64_t(run_id)});
    for (const auto& r : rows)
      if (r.size() >= 2) out.emplace_back(zv::sqlite::to_text(r[0]), zv::sqlite::to_text(r[1]));
  } catch (const std::exception&) {
    // A failure part way leaves no half-filled counts: the page then shows an empty table.
    out.clear();
  }
  return out;
}

std::string main_page(const zelvar::area& area) {
  const std::string root = area.linktree;
  return "<head><h1>" + html_escape(last_component(area.path)) + "</h1></head>" + "<body>" +
         "Run area: " + html_escape(area.path) + "<h2>Server Stats</h2>" + stats_table() + "<hr>" +
         (root.empty() ? std::string("<h3>Runs</h3>") : runs(root)) + "<hr>" +
         run_stats(running_statistics(area)) + "</body>";
}

}  // namespace http_transport
