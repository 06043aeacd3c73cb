/*
 * Appends diagnostic lines to an SQLite file that several processes may share. Each event opens
 * the database, creating the table if the file is new, inserts one row and closes it again, so no
 * connection is held between events.
 */
#include "db/eventlog.hpp"

#include <unistd.h>

#include <fstream>
#include <iterator>

#include "common/args.hpp"
#include "common/utils.hpp"
#include "db/files.hpp"

namespace db {

namespace {

const char* const create_log =
    "CREATE TABLE IF NOT EXISTS log (id INTEGER PRIMARY KEY,event_time TIMESTAMP DEFAULT "
    "(strftime('%s','now')),logline TEXT,pwd TEXT,cmdline TEXT,pid INTEGER);";

int busy_timeout() { return args::override_timeout_ms(logging_busy_timeout_ms); }

// The program name and its arguments as the kernel holds them, joined by
// single blanks.
std::string command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  // The kernel ends each argument with a NUL. The trailing ones are dropped first, so that
  // "prog\0-x\0" becomes "prog -x" without a blank at the end.
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!raw.empty() && raw.back() == '\0') raw.pop_back();
  for (char& ch : raw)
    if (ch == '\0') ch = ' ';
  return raw;
}

}  // namespace

ConnPtr open_logging_db(const zelvar::area* area) {
  const std::string path =
      area && !area->path.empty() ? area->path + "/logging.db" : std::string("logging.db");
  // Must be asked before the open, which can itself create the file.
  const bool existed = common::file_exists(path);
  auto c = Connection::open(path);
  c->busy_timeout(busy_timeout());
  if (!existed) {
    // Two processes may both find the file missing; IF NOT EXISTS lets the second one pass.
    c->exec(create_log);
    set_sync(*c, area);
  }
  return c;
}

std::string log_event(const std::string& line) {
  auto c = open_logging_db();
  zv::sqlite::Cell pwd;  // NULL when the directory cannot be read
  if (auto d = common::current_directory()) pwd = *d;
  c->run("INSERT INTO log (logline,pwd,cmdline,pid) VALUES (?,?,?,?);",
         {line, pwd, command_line(), static_cast<std::int64_t>(::getpid())});
  c->close();
  return line;
}

}  // namespace db
