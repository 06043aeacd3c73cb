// Small RAII layer over the SQLite C API: a shared connection, a prepared
// statement and a write transaction. Values are always bound, never pasted
// into SQL text; identifiers go through quote_identifier after a check.
//
// A connection keeps the statements it prepared once they are done, reset
// and with their bindings cleared, and hands them out again for the same SQL
// text, so that a statement run again and again is compiled once (a few
// dozen statements per connection, the least recently used go first).
//
// A connection is used by one thread at a time: a statement holds the
// connection's lock from its preparation to its finalisation, a transaction
// from BEGIN to COMMIT or ROLLBACK, and close() waits for both. The lock is
// re-entrant, so one thread may hold several statements of one connection.
// SQLite's own per-connection mutex is therefore off (multi-thread mode).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace zv::sqlite {

using Blob = std::vector<unsigned char>;
// One SQLite value with its storage class: the integer 1 and the real 1.0
// are different cells.
using Cell = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;
using Row = std::vector<Cell>;

inline bool is_null(const Cell& c) { return std::holds_alternative<std::monostate>(c); }
// Display text of a cell ("" for NULL).
std::string to_text(const Cell& c);
// Hash of a cell consistent with its typed equality.
struct CellHash {
  std::size_t operator()(const Cell& c) const;
};

// An SQLite failure with its primary result code.
class Error : public std::runtime_error {
 public:
  Error(int code, const std::string& message, std::string file = "");
  int code() const { return code_; }
  // The database file the failure is about; empty when not known (or an
  // in-memory database).
  const std::string& file() const { return file_; }
  // The status as a short name: busy, locked, done, constraint, error ...
  std::string status() const;

 private:
  int code_;
  std::string file_;
};

class Statement;

namespace detail {
// The handle and the lock that its users hold; outlives the Connection while
// a statement still uses it.
struct ConnectionCore;
}  // namespace detail

class Connection {
 public:
  // Opens (and, unless read_only, creates) the file; ":memory:" gives a
  // private in-memory database. With nofollow, a symbolic link at path is
  // refused instead of followed.
  static std::shared_ptr<Connection> open(const std::string& path, bool create = true,
                                          bool nofollow = false);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  using Lock = std::unique_lock<std::recursive_mutex>;
  // Holds the connection for the calling thread, waiting while another thread
  // runs a statement or a transaction on it.
  Lock use() const;

  // The bare handle, for settings made while no other thread uses it.
  sqlite3* raw() const;
  bool is_open() const;
  const std::string& path() const { return path_; }
  // Closes once no other thread uses the connection; later use raises an
  // Error. A statement this thread still holds keeps the underlying handle
  // until it is finalised.
  void close();

  void busy_timeout(int ms);
  // The busy time-out last set, in milliseconds (0: none).
  int busy_timeout_ms() const;
  // Runs one or more statements without parameters.
  void exec(std::string_view sql);
  Statement prepare(std::string_view sql);
  // Prepares, binds the parameters in order and steps to the end.
  void run(std::string_view sql, const Row& params = {});
  // Every row of a query.
  std::vector<Row> query(std::string_view sql, const Row& params = {});
  std::int64_t last_insert_rowid() const;
  int changes() const;
  bool read_only() const;

  // Change tracking: from now on the rowids of rows inserted or updated in
  // the main database are recorded per table, as changes relative to the
  // copy named by reference (an opaque tag; nullptr stops the tracking).
  void track_changes(const void* reference);
  // The tag given to track_changes; nullptr when not tracking.
  const void* change_reference() const;
  // The rowids recorded for a table since the last take, ascending; the
  // record is emptied.
  std::vector<std::int64_t> take_changes(const std::string& table);
  // Records rowids again (taken by a write-back that then failed).
  void restore_changes(const std::string& table, const std::vector<std::int64_t>& rowids);

 private:
  Connection(sqlite3* db, std::string path);
  // The handle, raising an Error once closed; the caller holds the lock.
  sqlite3* handle() const;
  std::shared_ptr<detail::ConnectionCore> core_;
  std::string path_;
};

class Statement {
 public:
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1.
  void bind(int index, const Cell& value);
  void bind_all(const Row& values);
  // One step: true while a row is available.
  bool step();
  void reset();
  int column_count() const;
  Cell column(int index) const;
  Row row() const;
  std::string column_name(int index) const;
  // Binds parameter index to the current value of column col of another
  // statement, as it is (storage class included).
  void bind_column(int index, const Statement& from, int col);
  // Whether column col equals column ocol of other's current row: the same
  // storage class and the same value (1 and 1.0 differ).
  bool same_column(int col, const Statement& other, int ocol) const;
  // Whether the current rows of both statements are equal column by column.
  bool same_row(const Statement& other) const;

 private:
  friend class Connection;
  friend class RowStore;
  Statement(std::shared_ptr<detail::ConnectionCore> core, Connection::Lock lock, sqlite3* db,
            sqlite3_stmt* st, std::string text);
  // Gives the statement back to its connection's cache (reset, bindings
  // cleared) or finalises it.
  void finalize();
  // Declared in this order so that the statement is finalised before the
  // lock is given back.
  std::shared_ptr<detail::ConnectionCore> core_;
  Connection::Lock lock_;
  sqlite3* db_;
  sqlite3_stmt* st_;
  std::string text_;  // the SQL it was prepared from: its key in the cache
};

// Rows copied from statements into one compact buffer (a type byte and the
// value's bytes per column), for rows that must be kept until they are
// written elsewhere.
class RowStore {
 public:
  // Appends the current row of a statement.
  void append(const Statement& st);
  std::size_t size() const { return offsets_.size(); }
  bool empty() const { return offsets_.empty(); }
  // Binds the values of row i to the parameters 1, 2 ... of a statement; the
  // bound texts point into the store, which must not change until the
  // statement is reset or finalised.
  void bind(Statement& st, std::size_t i) const;
  // Row i as cells.
  Row row(std::size_t i) const;
  void clear();

 private:
  std::vector<std::vector<unsigned char>> chunks_;
  std::vector<std::uint64_t> offsets_;  // chunk << 32 | offset in the chunk
  std::vector<unsigned char> row_;      // the row being appended
};

// A write transaction. It starts with BEGIN IMMEDIATE so that the write lock
// is taken (or waited for under the busy time-out) at the start, not halfway
// through; it rolls back unless committed. Begun while the connection is
// already in a transaction, it is a savepoint of that one: its commit
// releases the savepoint, its rollback undoes only its own work.
class Transaction {
 public:
  explicit Transaction(Connection& c);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();

 private:
  Connection* c_;
  Connection::Lock lock_;  // held from BEGIN to the end
  bool nested_ = false;    // a savepoint inside the connection's transaction
  bool done_ = false;
};

// Makes the main database of to a page-for-page copy of that of from.
void copy_database(Connection& from, Connection& to);

// A plain identifier: ASCII letters, digits and underscores, not starting
// with a digit.
bool is_plain_identifier(std::string_view name);
// The identifier in double quotes, inner double quotes doubled.
std::string quote_identifier(std::string_view name);
// A text as an SQL string literal, single quotes doubled.
std::string quote_literal(std::string_view text);

// Whether a connection of this machine is in the middle of writing the file:
// it holds the write lock of the write-ahead log (in the file's "-shm") or
// the reserved or pending lock of the rollback journal's mode. A reader that
// was woken by the writer's first pages and found no change yet sees the
// commit once this is false. Taken from the kernel's list of locks, so that
// the check neither opens the file (a close would end this process's own
// locks on it) nor stands in a writer's way; false when the list cannot be
// read.
bool write_in_progress(const std::string& path);

}  // namespace zv::sqlite
