/*
 * Runs SQL on SQLite databases through connections that threads can share, and keeps result rows
 * in memory in a packed form. A Connection and its Statements share one core with the mutex, the
 * handle, the pool of idle compiled statements and the record of written rowids. Preparing a
 * statement locks the connection, and the Statement carries that lock until it dies, when its
 * compiled form goes back to the pool. A Transaction holds the lock in the same way from begin to
 * end. Failures are thrown as Error, with SQLite's code and the database file where there is one.
 */
#include "platform/sqlite.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace zv::sqlite {

// The variant's index tells the type: 0 null, 1 integer, 2 double, 3 text, 4 blob. std::to_string
// gives a double six decimals, so 0.5 becomes "0.500000" and 1e-9 becomes "0.000000": the text
// does not always lead back to the number. Null and empty text both give an empty string.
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

// The type's index seeds the hash, so that integer 1 and text "1" start from different values.
// Null has index 0 and hashes to 0.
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

Error::Error(int code, const std::string& message, std::string file)
    : std::runtime_error(message), code_(code), file_(std::move(file)) {}

std::string Error::status() const {
  // The low byte of a SQLite code is its primary code, so an extended one gets the same word: 517
  // (2 * 256 + 5) gives "busy". The default case prints the whole code.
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
  // An in-memory or temporary database has an empty file name, and the message then names no file.
  const char* name = db ? sqlite3_db_filename(db, "main") : nullptr;
  return name && *name ? std::string(" in ") + name : std::string();
}

// With a connection the text is that of its latest error, so this must run before another call on
// the same connection replaces it. Without one, the general text for rc is used.
[[noreturn]] void fail(sqlite3* db, int rc, std::string_view what) {
  std::string msg(what);
  msg += where(db);
  msg += ": ";
  msg += db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  const char* name = db ? sqlite3_db_filename(db, "main") : nullptr;
  throw Error(rc, msg, name ? name : "");
}
}  // namespace

namespace detail {
// Held by shared_ptr from the Connection and from each Statement, so the mutex outlives the
// Connection while a Statement still needs it. The mutex is recursive because a thread that holds
// it through a Statement or a Transaction goes on to call other methods of the connection.
struct ConnectionCore {
  std::recursive_mutex mu;
  sqlite3* db = nullptr;  // null once closed
  // Change tracking, guarded by mu: every writer holds it while SQLite calls
  // the hook.
  const void* reference = nullptr;
  // Rowids by table name. A row written several times is held once.
  std::unordered_map<std::string, std::unordered_set<std::int64_t>> touched;
  // The set of the table last written, to spare a lookup per row.
  std::string last_table;
  // Points into touched. A rehash of the map does not move its elements, so the pointer survives
  // new tables; erasing an entry or clearing the map would leave it dangling unless it is set to
  // null too.
  std::unordered_set<std::int64_t>* last = nullptr;
  // Statements done with, by their SQL text, guarded by mu; each with the
  // number of its last use.
  struct Idle {
    sqlite3_stmt* st;
    std::uint64_t used;
  };
  std::unordered_map<std::string, Idle> idle;
  std::uint64_t uses = 0;
  static constexpr std::size_t max_idle = 48;
  // The busy time-out and the start of the wait under way, for busy_wait.
  int busy_ms = 0;
  std::chrono::steady_clock::time_point busy_since;

  // A statement of the SQL text, taken from the idle ones; nullptr when none.
  sqlite3_stmt* take(const std::string& text) {
    auto it = idle.find(text);
    if (it == idle.end()) return nullptr;
    sqlite3_stmt* st = it->second.st;
    // Taken out, not lent: a second prepare of the same text meanwhile finds nothing here and
    // compiles its own, so two live Statements do not share one cursor.
    idle.erase(it);
    return st;
  }
  // Keeps a statement for the next use of its text, dropping the least
  // recently used one when full; one idle statement per text.
  void give_back(std::string text, sqlite3_stmt* st) {
    // The reset ends the run and what it held of the database. Clearing the bindings matters as
    // well: RowStore::bind leaves pointers into its own memory, which must not be kept in an idle
    // statement.
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    auto it = idle.find(text);
    // Two statements of one text were in use at once. The one coming back is dropped, and the one
    // already idle counts as just used.
    if (it != idle.end()) {
      sqlite3_finalize(st);
      it->second.used = ++uses;
      return;
    }
    // A plain scan is enough for at most 48 entries. The smallest number is the oldest use: of 5,
    // 9 and 7, the statement with 5 goes.
    if (idle.size() >= max_idle) {
      auto oldest = idle.begin();
      for (auto i = idle.begin(); i != idle.end(); ++i)
        if (i->second.used < oldest->second.used) oldest = i;
      sqlite3_finalize(oldest->second.st);
      idle.erase(oldest);
    }
    idle.emplace(std::move(text), Idle{st, ++uses});
  }
  void drop_idle() {
    for (auto& [text, i] : idle) sqlite3_finalize(i.st);
    idle.clear();
  }
};

namespace {
// Another process holds the lock: SQLite gives no notice when it lets go,
// so the lock is tried again, at first after tens of microseconds (most
// holders commit within a millisecond), then every millisecond, and after
// the first 50 ms every 10 ms, until the time-out. SQLite's own handler
// waits 1, 2, 5, 10 ... 100 ms, which leaves a short commit's waiters
// asleep for milliseconds after it ended.
int busy_wait(void* arg, int count) {
  // SQLite calls this with count 0 at the start of each wait and one more each time. Returning 1
  // makes it try the lock again; returning 0 gives up, and the statement fails as busy. The
  // connection's own lock stays held during the sleeps, so other threads using this connection
  // wait too.
  auto* core = static_cast<ConnectionCore*>(arg);
  const auto now = std::chrono::steady_clock::now();
  if (count == 0) core->busy_since = now;
  const auto waited = now - core->busy_since;
  if (waited >= std::chrono::milliseconds(core->busy_ms)) return 0;
  // The shift gives 20, 40, 80, 160, 320 and 640 microseconds for counts 0 to 5, then 1000 for
  // each later try within the first 50 ms.
  std::chrono::microseconds pause = waited < std::chrono::milliseconds(50)
                                        ? std::chrono::microseconds(count < 6 ? 20 << count : 1000)
                                        : std::chrono::microseconds(10000);
  // The last pause is cut to the time left: with a time-out of 100 ms and 95 ms waited, it sleeps
  // 5 ms, not 10.
  const auto left = std::chrono::milliseconds(core->busy_ms) - waited;
  if (pause > left) pause = std::chrono::duration_cast<std::chrono::microseconds>(left);
  std::this_thread::sleep_for(pause);
  return 1;
}

// Called by SQLite from inside a running step, so it only records the rowid and does not touch the
// connection. The rowid is noted as the row is written and stays noted if the transaction is
// rolled back later.
void on_update(void* arg, int op, const char* dbname, const char* table, sqlite3_int64 rowid) {
  // A deleted row is never deleted in a copy, so only writes count.
  if (op == SQLITE_DELETE || std::strcmp(dbname, "main") != 0) return;
  auto* core = static_cast<ConnectionCore*>(arg);
  if (!core->last || core->last_table != table) {
    core->last_table = table;
    core->last = &core->touched[core->last_table];
  }
  core->last->insert(rowid);
}
}  // namespace
}  // namespace detail

std::shared_ptr<Connection> Connection::open(const std::string& path, bool create, bool nofollow) {
  sqlite3* db = nullptr;
  // Our connection lock serialises every use, so SQLite need not lock too.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
  if (create) flags |= SQLITE_OPEN_CREATE;
  if (nofollow) flags |= SQLITE_OPEN_NOFOLLOW;
  // SQLite makes a new file 0644 whatever the umask; made here first, it
  // gets the mode the umask gives (0664 under 002), so that the users who
  // share a run area can all write its databases. Its journals take the
  // file's mode.
  if (create && !path.empty() && path != ":memory:" && path.compare(0, 5, "file:") != 0) {
    // O_EXCL fails on a file that exists, which is left to SQLite to open. Opening it here and
    // closing it again would also drop the POSIX locks that other connections of this process hold
    // on it. Other failures are ignored too, as sqlite3_open_v2 meets and reports them.
    const int fd = ::open(path.c_str(),
                          O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | (nofollow ? O_NOFOLLOW : 0), 0666);
    if (fd >= 0) ::close(fd);
  }
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  // A failed open usually still yields a handle, which holds the message and has to be closed. The
  // message is therefore built first.
  if (rc != SQLITE_OK) {
    std::string msg = "cannot open " + path + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    throw Error(rc, msg, path);
  }
  sqlite3_extended_result_codes(db, 0);
  return std::shared_ptr<Connection>(new Connection(db, path));
}

Connection::Connection(sqlite3* db, std::string path)
    : core_(std::make_shared<detail::ConnectionCore>()), path_(std::move(path)) {
  core_->db = db;
}

Connection::~Connection() { close(); }

// A caller that needs several calls to act as one, such as a write followed by changes(), keeps
// this lock across them. The methods lock again inside, which the recursive mutex allows.
Connection::Lock Connection::use() const { return Lock(core_->mu); }

// The caller must hold the lock, or another thread could close the connection between the test and
// the use.
sqlite3* Connection::handle() const {
  if (!core_->db) throw Error(SQLITE_MISUSE, "database connection is closed: " + path_);
  return core_->db;
}

// The lock is released on return. A caller that goes on using the pointer holds use() around it,
// as Transaction and copy_database do.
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
  // Idle statements go first, since an unfinalised statement keeps the database open. One still in
  // use by this thread delays the real close: sqlite3_close_v2 waits for its finalising, and the
  // null handle tells Statement::finalize not to pool it. A second close finds null and does
  // nothing.
  core_->drop_idle();
  if (core_->db) sqlite3_close_v2(core_->db);
  core_->db = nullptr;
}

void Connection::busy_timeout(int ms) {
  Lock l = use();
  sqlite3* db = handle();
  core_->busy_ms = ms;
  // With zero or less there is no handler, and a locked database fails at once as busy.
  if (ms > 0)
    sqlite3_busy_handler(db, detail::busy_wait, core_.get());
  else
    sqlite3_busy_handler(db, nullptr, nullptr);
}

int Connection::busy_timeout_ms() const {
  Lock l = use();
  return core_->busy_ms;
}

void Connection::exec(std::string_view sql) {
  Lock l = use();
  sqlite3* db = handle();
  // sqlite3_exec needs a terminating null, which a string_view does not promise. The text may hold
  // several statements; they run in order up to the first that fails, and the ones before it keep
  // their effect unless a transaction undoes it.
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = path_ + ": " + (err ? err : sqlite3_errstr(rc));
    sqlite3_free(err);
    throw Error(rc, msg, path_ == ":memory:" ? "" : path_);
  }
}

// The lock moves into the Statement, so other threads are kept off the connection until that
// Statement is destroyed. Both ways out hand over the SQL text, the key under which the compiled
// form is pooled later.
Statement Connection::prepare(std::string_view sql) {
  Lock l = use();
  sqlite3* db = handle();
  std::string text(sql);
  if (sqlite3_stmt* st = core_->take(text))
    return Statement(core_, std::move(l), db, st, std::move(text));
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) fail(db, rc, "prepare failed");
  // SQLite reports success with no statement for text that is blank or only a comment.
  if (!st) throw Error(SQLITE_MISUSE, "empty statement");
  return Statement(core_, std::move(l), db, st, std::move(text));
}

void Connection::run(std::string_view sql, const Row& params) {
  Statement st = prepare(sql);
  st.bind_all(params);
  // Rows are stepped over and dropped, so that a statement which returns some still runs to its
  // end.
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

// The value belongs to the connection, not to a statement: another thread's insert through the
// same connection can replace it unless the caller has held use() since its own. The same goes for
// changes().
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

void Connection::track_changes(const void* reference) {
  Lock l = use();
  sqlite3* db = handle();
  // Starting, changing and stopping the tracking all discard what was recorded. last must go with
  // the map, since it points into it.
  core_->touched.clear();
  core_->last = nullptr;
  core_->reference = reference;
  if (reference)
    sqlite3_update_hook(db, &detail::on_update, core_.get());
  else
    sqlite3_update_hook(db, nullptr, nullptr);
}

const void* Connection::change_reference() const {
  Lock l = use();
  return core_->reference;
}

std::vector<std::int64_t> Connection::take_changes(const std::string& table) {
  Lock l = use();
  std::vector<std::int64_t> out;
  auto it = core_->touched.find(table);
  if (it == core_->touched.end()) return out;
  // The set is emptied in place and not erased from the map, because last may point at it and the
  // next write would go through that pointer. Sorting makes the order independent of the hashing.
  out.assign(it->second.begin(), it->second.end());
  it->second = {};  // gives the buckets back as well
  std::sort(out.begin(), out.end());
  return out;
}

void Connection::restore_changes(const std::string& table,
                                 const std::vector<std::int64_t>& rowids) {
  Lock l = use();
  // Rowids taken earlier are merged with those recorded since, duplicates falling together in the
  // set. With tracking off they are ignored, as nothing would collect them.
  if (!core_->reference) return;
  auto& set = core_->touched[table];
  set.insert(rowids.begin(), rowids.end());
}

Statement::Statement(std::shared_ptr<detail::ConnectionCore> core, Connection::Lock lock,
                     sqlite3* db, sqlite3_stmt* st, std::string text)
    : core_(std::move(core)), lock_(std::move(lock)), db_(db), st_(st), text_(std::move(text)) {}

Statement::Statement(Statement&& o) noexcept
    : core_(std::move(o.core_)),
      lock_(std::move(o.lock_)),
      db_(o.db_),
      st_(o.st_),
      text_(std::move(o.text_)) {
  // Leaves the source with nothing to finalise, so the compiled statement is given back once.
  o.st_ = nullptr;
}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    // The order matters. The old statement goes back to the pool while its lock is still held;
    // then the lock is released; only then is core_ replaced, since this may be the last owner of
    // the core and so of the mutex that the lock refers to.
    finalize();
    lock_ = Connection::Lock();
    core_ = std::move(o.core_);
    lock_ = std::move(o.lock_);
    db_ = o.db_;
    st_ = o.st_;
    text_ = std::move(o.text_);
    o.st_ = nullptr;
  }
  return *this;
}

void Statement::finalize() {
  if (!st_) return;
  // The lock is still held here. A statement of a connection closed since is
  // only finalised.
  if (core_ && core_->db == db_ && lock_.owns_lock())
    core_->give_back(std::move(text_), st_);
  else
    sqlite3_finalize(st_);
  st_ = nullptr;
}

Statement::~Statement() { finalize(); }

// Parameters count from 1. SQLITE_TRANSIENT makes SQLite copy text and blobs at once, so v need
// not live until the step.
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
  // This is the highest parameter number, not the number of marks: "a = ?1 OR b = ?1" takes one
  // value. A wrong count is refused before anything is bound, and values[0] goes to parameter 1.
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
  // Ends the failed run, so that it holds nothing of the database while the error travels up.
  // SQLite still reports the step's error after the reset, and fail reads it from there.
  sqlite3_reset(st_);
  fail(db_, rc, "step failed");
}

// Clears the bindings too, which sqlite3_reset alone would keep: a parameter not bound again is
// NULL in the next run.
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
      // The pointer is fetched before the length, because fetching it may convert the text and the
      // length must be that of the result. The copy is needed since the pointer dies with the next
      // step; the explicit length keeps null bytes inside the text.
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

// Passes a value from one statement to another with its type, without building a Cell. The source
// must be standing on a row.
void Statement::bind_column(int index, const Statement& from, int col) {
  int rc = sqlite3_bind_value(st_, index, sqlite3_column_value(from.st_, col));
  if (rc != SQLITE_OK) fail(db_, rc, "bind failed");
}

// Stricter than SQL's = on types and looser on NULL: integer 1 and float 1.0 differ, while two
// NULLs are the same.
bool Statement::same_column(int col, const Statement& other, int ocol) const {
  sqlite3_stmt* b = other.st_;
  const int type = sqlite3_column_type(st_, col);
  if (type != sqlite3_column_type(b, ocol)) return false;
  switch (type) {
    case SQLITE_INTEGER:
      return sqlite3_column_int64(st_, col) == sqlite3_column_int64(b, ocol);
    case SQLITE_FLOAT:
      return sqlite3_column_double(st_, col) == sqlite3_column_double(b, ocol);
    case SQLITE_TEXT:
    case SQLITE_BLOB: {
      const void* x = type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_column_text(st_, col))
                                          : sqlite3_column_blob(st_, col);
      const void* y = type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_column_text(b, ocol))
                                          : sqlite3_column_blob(b, ocol);
      const int n = sqlite3_column_bytes(st_, col);
      if (n != sqlite3_column_bytes(b, ocol)) return false;
      // An empty blob may come as a null pointer, which memcmp must not be given.
      return n == 0 || std::memcmp(x, y, static_cast<std::size_t>(n)) == 0;
    }
    default:
      return true;  // both NULL
  }
}

bool Statement::same_row(const Statement& other) const {
  const int n = column_count();
  if (n != other.column_count()) return false;
  for (int i = 0; i < n; ++i)
    if (!same_column(i, other, i)) return false;
  return true;
}

namespace {
template <class T>
void put(std::vector<unsigned char>& d, const T& v) {
  const auto* p = reinterpret_cast<const unsigned char*>(&v);
  d.insert(d.end(), p, p + sizeof v);
}
// Copies instead of casting the pointer, because values lie unaligned in the packed bytes, and
// moves p past what it read. The bytes are in the machine's own order, as put wrote them.
template <class T>
T get(const unsigned char*& p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  p += sizeof v;
  return v;
}
}  // namespace

// Packs the row the statement stands on: two bytes for the column count, then for each column a
// type byte followed by eight bytes for a number, or a four-byte length and the content for text
// or a blob. NULL is its type byte alone. The row (7, 'ab', NULL) takes 2 + 9 + 7 + 1 = 19 bytes.
void RowStore::append(const Statement& s) {
  sqlite3_stmt* st = s.st_;
  // The row is built in a buffer reused between calls, so its full size is known before a chunk is
  // chosen.
  std::vector<unsigned char>& data_ = row_;
  data_.clear();
  const int n = sqlite3_column_count(st);
  put(data_, static_cast<std::uint16_t>(n));
  for (int i = 0; i < n; ++i) {
    const int type = sqlite3_column_type(st, i);
    data_.push_back(static_cast<unsigned char>(type));
    switch (type) {
      case SQLITE_INTEGER:
        put(data_, static_cast<std::int64_t>(sqlite3_column_int64(st, i)));
        break;
      case SQLITE_FLOAT:
        put(data_, sqlite3_column_double(st, i));
        break;
      case SQLITE_TEXT:
      case SQLITE_BLOB: {
        const auto* p = type == SQLITE_TEXT
                            ? static_cast<const unsigned char*>(sqlite3_column_text(st, i))
                            : static_cast<const unsigned char*>(sqlite3_column_blob(st, i));
        const auto len = static_cast<std::uint32_t>(sqlite3_column_bytes(st, i));
        put(data_, len);
        if (len) data_.insert(data_.end(), p, p + len);
        break;
      }
      default:
        break;
    }
  }
  // Kept in chunks, so that growing never copies what is already stored.
  constexpr std::size_t chunk = 1 << 20;
  // A row is never split between chunks, and a chunk never outgrows what it reserved, so stored
  // bytes keep their address. A row larger than 1 MiB gets a chunk of its own size.
  if (chunks_.empty() || chunks_.back().size() + row_.size() > chunks_.back().capacity()) {
    chunks_.emplace_back();
    chunks_.back().reserve(std::max(chunk, row_.size()));
  }
  auto& last = chunks_.back();
  // The chunk number is in the upper 32 bits and the position inside it in the lower: chunk 2,
  // byte 300 gives 2 * 4294967296 + 300 = 8589934892.
  offsets_.push_back((static_cast<std::uint64_t>(chunks_.size() - 1) << 32) | last.size());
  last.insert(last.end(), row_.begin(), row_.end());
}

namespace {
// Walks the columns of one stored row, calling f(index, type, pointer, length).
template <class F>
void each_column(const std::vector<std::vector<unsigned char>>& chunks, std::uint64_t off, F f) {
  const unsigned char* p = chunks.at(off >> 32).data() + (off & 0xffffffffu);
  const int n = get<std::uint16_t>(p);
  for (int i = 0; i < n; ++i) {
    // Follows the layout append wrote: numbers have no stored length and take 8 bytes, and NULL
    // leaves len at 0, so p moves straight to the next type byte.
    const int type = *p++;
    std::uint32_t len = 0;
    if (type == SQLITE_INTEGER || type == SQLITE_FLOAT) {
      len = 8;
    } else if (type == SQLITE_TEXT || type == SQLITE_BLOB) {
      len = get<std::uint32_t>(p);
    }
    f(i, type, p, len);
    p += len;
  }
}
}  // namespace

// Text and blobs are bound with SQLITE_STATIC, without a copy: SQLite reads them from the chunks
// while the statement runs. The store must not be cleared or destroyed until the statement has
// finished and been bound anew or reset. Appending more rows meanwhile does not move them.
void RowStore::bind(Statement& s, std::size_t row) const {
  sqlite3_stmt* st = s.st_;
  const int want = sqlite3_bind_parameter_count(st);
  int have = 0;
  each_column(chunks_, offsets_.at(row),
              [&](int i, int type, const unsigned char* p, std::uint32_t len) {
                ++have;
                // Surplus columns are counted but not bound, so the error can give both numbers:
                // three columns for two parameters end as "takes 2 parameters, given 3".
                if (i >= want) return;
                int rc = SQLITE_OK;
                const unsigned char* q = p;
                switch (type) {
                  case SQLITE_INTEGER:
                    rc = sqlite3_bind_int64(st, i + 1, get<std::int64_t>(q));
                    break;
                  case SQLITE_FLOAT:
                    rc = sqlite3_bind_double(st, i + 1, get<double>(q));
                    break;
                  case SQLITE_TEXT:
                    rc = sqlite3_bind_text(st, i + 1, reinterpret_cast<const char*>(p),
                                           static_cast<int>(len), SQLITE_STATIC);
                    break;
                  case SQLITE_BLOB:
                    rc = sqlite3_bind_blob(st, i + 1, p, static_cast<int>(len), SQLITE_STATIC);
                    break;
                  default:
                    rc = sqlite3_bind_null(st, i + 1);
                }
                if (rc != SQLITE_OK) fail(s.db_, rc, "bind failed");
              });
  if (have != want)
    throw Error(SQLITE_RANGE, "statement takes " + std::to_string(want) + " parameters, given " +
                                  std::to_string(have));
}

// Unlike bind, this copies text and blobs, so the Row outlives the store.
Row RowStore::row(std::size_t row) const {
  Row out;
  each_column(chunks_, offsets_.at(row),
              [&](int, int type, const unsigned char* p, std::uint32_t len) {
                const unsigned char* q = p;
                switch (type) {
                  case SQLITE_INTEGER:
                    out.emplace_back(get<std::int64_t>(q));
                    break;
                  case SQLITE_FLOAT:
                    out.emplace_back(get<double>(q));
                    break;
                  case SQLITE_TEXT:
                    out.emplace_back(std::string(reinterpret_cast<const char*>(p), len));
                    break;
                  case SQLITE_BLOB:
                    out.emplace_back(Blob(p, p + len));
                    break;
                  default:
                    out.emplace_back();
                }
              });
  return out;
}

void RowStore::clear() {
  // Destroys the chunks, and with them the memory that statements bound from this store still
  // point to.
  chunks_ = {};
  offsets_ = {};
  row_ = {};
}

Transaction::Transaction(Connection& c) : c_(&c), lock_(c.use()) {
  // Inside a transaction already (one step of a larger change): a savepoint,
  // so that the step's writes still end with the outer transaction.
  nested_ = sqlite3_get_autocommit(c.raw()) == 0;
  // IMMEDIATE takes the write lock now, so waiting for another writer happens here, before any
  // work is done, and not at the first write. The connection's lock is held as long as this
  // object, which keeps other threads' statements out of the transaction.
  c.exec(nested_ ? "SAVEPOINT zv_nested;" : "BEGIN IMMEDIATE;");
}

Transaction::~Transaction() {
  if (done_) return;
  try {
    // ROLLBACK TO undoes the writes but leaves the savepoint open, hence the RELEASE. Deeper
    // levels can share the one name because SQLite picks the innermost savepoint that has it.
    c_->exec(nested_ ? "ROLLBACK TO zv_nested; RELEASE zv_nested;" : "ROLLBACK;");
  } catch (...) {
    // The failed statement may already have ended the transaction.
  }
}

void Transaction::commit() {
  // A nested commit only merges into the outer transaction, which can still undo it. If the
  // statement throws, done_ stays false and the destructor rolls back.
  c_->exec(nested_ ? "RELEASE zv_nested;" : "COMMIT;");
  done_ = true;
}

void copy_database(Connection& from, Connection& to) {
  Connection::Lock a = from.use();
  Connection::Lock b = to.use();
  sqlite3* dst = to.raw();
  // A failure to start is recorded on the destination, so the error is read from there. Both
  // connections stay locked during the copy, which overwrites what the destination held.
  sqlite3_backup* bk = sqlite3_backup_init(dst, "main", from.raw(), "main");
  if (!bk) fail(dst, sqlite3_errcode(dst), "copy failed");
  sqlite3_backup_step(bk, -1);
  int rc = sqlite3_backup_finish(bk);
  if (rc != SQLITE_OK) fail(dst, rc, "copy failed");
}

// Accepts ASCII letters, digits and underscore whatever the locale, with no digit first: "a1"
// passes, "1a" does not. SQL keywords pass as well.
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

// A quote inside is doubled, so that it does not end the name: a"b becomes "a""b". quote_literal
// does the same with single quotes: it's becomes 'it''s'.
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

// Reads the kernel's list of locks and takes none itself, so it cannot get in a writer's way. The
// answer holds for the moment of reading, and is false when neither file exists or the list cannot
// be read.
bool write_in_progress(const std::string& path) {
  // The file's own locks: the pending byte and the reserved byte after it
  // (held from a writer's first page to its commit's end). The log's: the
  // write lock, the first byte of the index's locks. Readers take read locks
  // only (a reader takes the pending byte's for a moment).
  constexpr std::uint64_t pending_byte = 0x40000000, log_write_lock = 120;
  struct stat st {};
  const auto inode = [&st](const std::string& file) -> std::uint64_t {
    return ::stat(file.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
  };
  // A database with a rollback journal is locked in its own file, one with a write-ahead log in
  // the "-shm" index beside it, so both are looked for. 0 stands for a file that is not there.
  const std::uint64_t file_inode = inode(path), log_inode = inode(path + "-shm");
  if (!file_inode && !log_inode) return false;
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    // "1: POSIX  ADVISORY  WRITE 4242 fe:00:1234567 120 120"; a waiter's
    // line has "->" after the number, and its lock is not held.
    std::istringstream in(line);
    std::string number, kind, mode, type, pid, id, start, end;
    if (!(in >> number >> kind) || kind == "->") continue;
    if (!(in >> mode >> type >> pid >> id >> start >> end)) continue;
    if (type != "WRITE" || (kind != "POSIX" && kind != "OFDLCK")) continue;
    const auto colon = id.rfind(':');
    if (colon == std::string::npos) continue;
    // The inode is the decimal number after the last colon: 1234567 in "fe:00:1234567".
    const std::uint64_t ino = std::strtoull(id.c_str() + colon + 1, nullptr, 10);
    const std::uint64_t from = std::strtoull(start.c_str(), nullptr, 10);
    const std::uint64_t to = end == "EOF" ? UINT64_MAX : std::strtoull(end.c_str(), nullptr, 10);
    // Both ranges include their ends. A lock on byte 1073741825 alone overlaps the pair 1073741824
    // to 1073741825 and counts; in the index, one on 123 to 123 does not reach 120.
    const auto covers = [&](std::uint64_t a, std::uint64_t b) { return from <= b && a <= to; };
    if (ino == file_inode && covers(pending_byte, pending_byte + 1)) return true;
    if (ino == log_inode && covers(log_write_lock, log_write_lock)) return true;
  }
  return false;
}

}  // namespace zv::sqlite
