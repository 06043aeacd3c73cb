#include "platform/sqlite.hpp"

#include <sqlite3.h>

#include <functional>

namespace zv::sqlite {

std::string to_text(const Cell& c) {
  switch (c.index()) {
    case 1:
      return std::to_string(std::get<std::int64_t>(c));
    case 2: {
      std::string s = std::to_string(std::get<double>(c));
      return s;
    }
    case 3:
      return std::get<std::string>(c);
    case 4: {
      const auto& b = std::get<Blob>(c);
      return std::string(b.begin(), b.end());
    }
    default:
      return "";
  }
}

std::size_t CellHash::operator()(const Cell& c) const {
  std::size_t h = c.index() * 0x9e3779b97f4a7c15ull;
  switch (c.index()) {
    case 1:
      return h ^ std::hash<std::int64_t>{}(std::get<std::int64_t>(c));
    case 2:
      return h ^ std::hash<double>{}(std::get<double>(c));
    case 3:
      return h ^ std::hash<std::string>{}(std::get<std::string>(c));
    case 4: {
      const auto& b = std::get<Blob>(c);
      return h ^ std::hash<std::string_view>{}(
                     std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    }
    default:
      return h;
  }
}

Error::Error(int code, const std::string& message) : std::runtime_error(message), code_(code) {}

std::string Error::status() const {
  switch (code_ & 0xff) {
    case SQLITE_OK:
      return "ok";
    case SQLITE_ERROR:
      return "error";
    case SQLITE_BUSY:
      return "busy";
    case SQLITE_LOCKED:
      return "locked";
    case SQLITE_NOMEM:
      return "nomem";
    case SQLITE_READONLY:
      return "readonly";
    case SQLITE_IOERR:
      return "ioerr";
    case SQLITE_CORRUPT:
      return "corrupt";
    case SQLITE_FULL:
      return "full";
    case SQLITE_CANTOPEN:
      return "cantopen";
    case SQLITE_CONSTRAINT:
      return "constraint";
    case SQLITE_MISMATCH:
      return "mismatch";
    case SQLITE_MISUSE:
      return "misuse";
    case SQLITE_RANGE:
      return "range";
    case SQLITE_NOTADB:
      return "notadb";
    case SQLITE_DONE:
      return "done";
    default:
      return "code " + std::to_string(code_);
  }
}

namespace {
// The message names the database file, so that a report of it says which.
std::string where(sqlite3* db) {
  const char* name = db ? sqlite3_db_filename(db, "main") : nullptr;
  return name && *name ? std::string(" in ") + name : std::string();
}

[[noreturn]] void fail(sqlite3* db, int rc, std::string_view what) {
  std::string msg(what);
  msg += where(db);
  msg += ": ";
  msg += db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  throw Error(rc, msg);
}
}  // namespace

namespace detail {
struct ConnectionCore {
  std::recursive_mutex mu;
  sqlite3* db = nullptr;  // null once closed
};
}  // namespace detail

std::shared_ptr<Connection> Connection::open(const std::string& path, bool create, bool nofollow) {
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX;
  if (create) flags |= SQLITE_OPEN_CREATE;
  if (nofollow) flags |= SQLITE_OPEN_NOFOLLOW;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = "cannot open " + path + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    throw Error(rc, msg);
  }
  sqlite3_extended_result_codes(db, 0);
  return std::shared_ptr<Connection>(new Connection(db, path));
}

Connection::Connection(sqlite3* db, std::string path)
    : core_(std::make_shared<detail::ConnectionCore>()), path_(std::move(path)) {
  core_->db = db;
}

Connection::~Connection() { close(); }

Connection::Lock Connection::use() const { return Lock(core_->mu); }

sqlite3* Connection::handle() const {
  if (!core_->db) throw Error(SQLITE_MISUSE, "database connection is closed: " + path_);
  return core_->db;
}

sqlite3* Connection::raw() const {
  Lock l = use();
  return handle();
}

bool Connection::is_open() const {
  Lock l = use();
  return core_->db != nullptr;
}

void Connection::close() {
  Lock l = use();
  if (core_->db) sqlite3_close_v2(core_->db);
  core_->db = nullptr;
}

void Connection::busy_timeout(int ms) {
  Lock l = use();
  sqlite3_busy_timeout(handle(), ms);
}

void Connection::exec(std::string_view sql) {
  Lock l = use();
  sqlite3* db = handle();
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = path_ + ": " + (err ? err : sqlite3_errstr(rc));
    sqlite3_free(err);
    throw Error(rc, msg);
  }
}

Statement Connection::prepare(std::string_view sql) {
  Lock l = use();
  sqlite3* db = handle();
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) fail(db, rc, "prepare failed");
  if (!st) throw Error(SQLITE_MISUSE, "empty statement");
  return Statement(core_, std::move(l), db, st);
}

void Connection::run(std::string_view sql, const Row& params) {
  Statement st = prepare(sql);
  st.bind_all(params);
  while (st.step()) {
  }
}

std::vector<Row> Connection::query(std::string_view sql, const Row& params) {
  Statement st = prepare(sql);
  st.bind_all(params);
  std::vector<Row> rows;
  while (st.step()) rows.push_back(st.row());
  return rows;
}

std::int64_t Connection::last_insert_rowid() const {
  Lock l = use();
  return sqlite3_last_insert_rowid(handle());
}
int Connection::changes() const {
  Lock l = use();
  return sqlite3_changes(handle());
}
bool Connection::read_only() const {
  Lock l = use();
  return sqlite3_db_readonly(handle(), "main") == 1;
}

Statement::Statement(std::shared_ptr<detail::ConnectionCore> core, Connection::Lock lock,
                     sqlite3* db, sqlite3_stmt* st)
    : core_(std::move(core)), lock_(std::move(lock)), db_(db), st_(st) {}

Statement::Statement(Statement&& o) noexcept
    : core_(std::move(o.core_)), lock_(std::move(o.lock_)), db_(o.db_), st_(o.st_) {
  o.st_ = nullptr;
}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    finalize();
    lock_ = Connection::Lock();
    core_ = std::move(o.core_);
    lock_ = std::move(o.lock_);
    db_ = o.db_;
    st_ = o.st_;
    o.st_ = nullptr;
  }
  return *this;
}

void Statement::finalize() {
  if (st_) sqlite3_finalize(st_);
  st_ = nullptr;
}

Statement::~Statement() { finalize(); }

void Statement::bind(int index, const Cell& v) {
  int rc = SQLITE_OK;
  switch (v.index()) {
    case 0:
      rc = sqlite3_bind_null(st_, index);
      break;
    case 1:
      rc = sqlite3_bind_int64(st_, index, std::get<std::int64_t>(v));
      break;
    case 2:
      rc = sqlite3_bind_double(st_, index, std::get<double>(v));
      break;
    case 3: {
      const auto& s = std::get<std::string>(v);
      rc = sqlite3_bind_text(st_, index, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
      break;
    }
    case 4: {
      const auto& b = std::get<Blob>(v);
      rc = sqlite3_bind_blob(st_, index, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
      break;
    }
  }
  if (rc != SQLITE_OK) fail(db_, rc, "bind failed");
}

void Statement::bind_all(const Row& values) {
  int n = sqlite3_bind_parameter_count(st_);
  if (static_cast<int>(values.size()) != n)
    throw Error(SQLITE_RANGE, "statement takes " + std::to_string(n) + " parameters, given " +
                                  std::to_string(values.size()));
  for (int i = 0; i < n; ++i) bind(i + 1, values[i]);
}

bool Statement::step() {
  if (!core_->db) throw Error(SQLITE_MISUSE, "database connection is closed");
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  sqlite3_reset(st_);
  fail(db_, rc, "step failed");
}

void Statement::reset() {
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
}

int Statement::column_count() const { return sqlite3_column_count(st_); }

Cell Statement::column(int i) const {
  switch (sqlite3_column_type(st_, i)) {
    case SQLITE_INTEGER:
      return Cell(static_cast<std::int64_t>(sqlite3_column_int64(st_, i)));
    case SQLITE_FLOAT:
      return Cell(sqlite3_column_double(st_, i));
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, i));
      return Cell(std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st_, i))));
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(st_, i));
      return Cell(Blob(p, p + sqlite3_column_bytes(st_, i)));
    }
    default:
      return Cell();
  }
}

Row Statement::row() const {
  int n = column_count();
  Row r;
  r.reserve(n);
  for (int i = 0; i < n; ++i) r.push_back(column(i));
  return r;
}

std::string Statement::column_name(int i) const {
  const char* n = sqlite3_column_name(st_, i);
  return n ? n : "";
}

Transaction::Transaction(Connection& c) : c_(&c), lock_(c.use()) { c.exec("BEGIN IMMEDIATE;"); }

Transaction::~Transaction() {
  if (done_) return;
  try {
    c_->exec("ROLLBACK;");
  } catch (...) {
    // The failed statement may already have ended the transaction.
  }
}

void Transaction::commit() {
  c_->exec("COMMIT;");
  done_ = true;
}

bool is_plain_identifier(std::string_view name) {
  if (name.empty()) return false;
  auto alpha = [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '_';
  };
  if (!alpha(name[0])) return false;
  for (char ch : name)
    if (!alpha(ch) && !(ch >= '0' && ch <= '9')) return false;
  return true;
}

std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (char ch : name) {
    if (ch == '"') out += '"';
    out += ch;
  }
  out += '"';
  return out;
}

std::string quote_literal(std::string_view text) {
  std::string out = "'";
  for (char ch : text) {
    if (ch == '\'') out += '\'';
    out += ch;
  }
  out += '\'';
  return out;
}

}  // namespace zv::sqlite
