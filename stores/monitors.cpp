/*
 * Keeps one row per monitor process in the monitors table and lists the rows as text. A process
 * inserts its row once; the later refresh and the final delete find it again by the same pid and
 * host name that the insert wrote. Times are stored as Unix seconds and compared in SQL, so an age
 * is a plain subtraction. The listing reads the rows into monitor_row values, and the table
 * formatter works on those alone, without the database. Nothing is kept here between calls.
 */
#include "stores/monitors.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <iostream>

#include "stores/identity.hpp"

namespace tasks {

namespace {

using zv::sqlite::to_text;

// A real loses its fraction, so 12.9 becomes 12; a cell of any other type, such as NULL or text,
// gives 0.
std::int64_t as_int(const zv::sqlite::Cell& c) {
  if (auto* i = std::get_if<std::int64_t>(&c)) return *i;
  if (auto* d = std::get_if<double>(&c)) return static_cast<std::int64_t>(*d);
  return 0;
}

// The width is a minimum: a longer text is kept whole and pushes the columns after it to the
// right.
std::string pad(const std::string& s, int width) { return fmt::format("{:<{}}", s, width); }

}  // namespace

zv::Value monitor_row::to_value() const {
  return zv::Value::vector({id, pid, start_time, last_update, hostname, username});
}

void register_monitor(db::Connection*, db::Connection& mdb) {
  const std::int64_t pid = ::getpid();
  const std::string host = stores::host_name();
  const std::string user = stores::login_name();
  std::cout << "Register monitor, pid: " << pid << ", hostname: " << host << ", username: " << user
            << std::endl;
  // Both times start equal, so a new row has age 0. The id is left out and SQLite assigns it.
  mdb.run(
      "INSERT INTO monitors (pid,start_time,last_update,hostname,username) VALUES "
      "(?,CAST(strftime('%s','now') AS INTEGER),CAST(strftime('%s','now') AS INTEGER),?,?);",
      {pid, host, user});
}

void monitors_update(db::Connection& mdb) {
  // The own row is refreshed before the search for stale ones, so a monitor that paused for 900 s
  // does not delete itself. When the row is already gone, this changes nothing and does not insert
  // it again.
  mdb.run(
      "UPDATE monitors SET last_update=CAST(strftime('%s','now') AS INTEGER) WHERE pid=? AND "
      "hostname=?;",
      {std::int64_t(::getpid()), stores::host_name()});
  zv::sqlite::Row stale;
  // An age of exactly 700 s stays and 701 s goes. The fifth column is that age, used for the
  // message.
  for (const auto& r : mdb.query(
           "SELECT id,pid,hostname,last_update,CAST(strftime('%s','now') AS INTEGER) - "
           "last_update FROM monitors WHERE CAST(strftime('%s','now') AS INTEGER) - last_update "
           "> 700;")) {
    std::cout << "Going to delete stale record for monitor with pid " << to_text(r[1])
              << " on host " << to_text(r[2]) << " last updated " << to_text(r[4]) << " seconds ago"
              << std::endl;
    stale.push_back(r[0]);
  }
  // With nothing stale, the shared database is spared a second write.
  if (stale.empty()) return;
  std::string marks;
  // Three stale ids give "?,?,?"; only the marks enter the SQL text, and the ids are bound.
  for (std::size_t i = 0; i < stale.size(); ++i) marks += i ? ",?" : "?";
  mdb.run("DELETE FROM monitors WHERE id IN (" + marks + ");", stale);
}

// The monitor with the oldest heartbeat comes first, and the id settles ties.
std::vector<monitor_row> get_monitors(db::Connection& mdb) {
  std::vector<monitor_row> out;
  for (const auto& r : mdb.query(
           "SELECT id,pid,strftime('%m/%d/%Y %H:%M',start_time,'unixepoch','localtime'),"
           "strftime('%m/%d/%Y %H:%M:%S',last_update,'unixepoch','localtime'),hostname,username "
           "FROM monitors ORDER BY last_update ASC, id ASC;"))
    out.push_back(monitor_row{as_int(r[0]), as_int(r[1]), to_text(r[2]), to_text(r[3]),
                              to_text(r[4]), to_text(r[5])});
  return out;
}

int get_num_alive_monitors(db::Connection& mdb) {
  auto rows = mdb.query(
      "SELECT count(id) FROM monitors WHERE last_update < CAST(strftime('%s','now') AS INTEGER) "
      "- 300 AND username=?;",
      {stores::login_name()});
  return rows.empty() ? 0 : static_cast<int>(as_int(rows[0][0]));
}

void remove_monitor_record(db::Connection& mdb) {
  mdb.run("DELETE FROM monitors WHERE pid=? AND hostname=?;",
          {std::int64_t(::getpid()), stores::host_name()});
}

std::string monitors_to_text_table(const std::vector<monitor_row>& rows) {
  auto line = [](const std::string& a, const std::string& b, const std::string& c,
                 const std::string& d, const std::string& e, const std::string& f) {
    // A last update text has 19 characters, so a width of 20 leaves one space before the next
    // column.
    return pad(a, 4) + pad(b, 8) + pad(c, 20) + pad(d, 20) + pad(e, 10) + pad(f, 10);
  };
  std::string out = line("id", "pid", "start time", "last update", "hostname", "user") + "\n";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& m = rows[i];
    // The line break goes before each row but the first, so the result does not end in one unless
    // the list is empty.
    if (i) out += "\n";
    out += line(std::to_string(m.id), std::to_string(m.pid), m.start_time, m.last_update,
                m.hostname, m.username);
  }
  return out;
}

}  // namespace tasks
