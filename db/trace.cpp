/*
 * Turns a caught exception into text for the log, telling SQLite errors from others by their
 * dynamic type.
 */
#include "db/trace.hpp"

#include <iostream>

#include "platform/sqlite.hpp"
#include "platform/value.hpp"

namespace db {

void print_call_chain(std::string_view where) {
  std::cerr << "  called from: " << where << std::endl;
}

std::optional<std::string> error_status(const std::exception& e) {
  if (auto* s = dynamic_cast<const zv::sqlite::Error*>(&e)) return s->status();
  return std::nullopt;
}

std::string error_as_list(const std::exception& e) {
  auto st = error_status(e);
  // A busy database gives sqlite3, busy and the message; any other exception gives exn, false and
  // the message.
  zv::Value v = zv::Value::list({zv::Value::symbol(st ? "sqlite3" : "exn"),
                                 st ? zv::Value::symbol(*st) : zv::Value(false),
                                 zv::Value(std::string(e.what()))});
  return v.write();
}

}  // namespace db
