/*
 * Sorts errors of the database library into those that condemn a file and those that may pass, and
 * words the message for the first kind. unusable_from reads the SQLite result code, and for a
 * missing table also the message and the caller's schema_checked; raise_if_unusable throws what it
 * returns. The constructor settles the whole text at once, testing the directory on disk when the
 * reason is read_only, so what() stays the same even if permissions change later.
 */
#include "db/unusable_file.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/sqlite.hpp"

namespace db {

namespace {

std::string parent_of(const std::string& file) {
  auto p = std::filesystem::path(file).parent_path();
  return p.empty() ? std::string(".") : p.string();
}

std::string advice(unusable_file::why w) {
  switch (w) {
    case unusable_file::why::read_only:
      return "make it writable for this user";
    default:
      return "move it away or restore it";
  }
}

std::string text_of(unusable_file::why w) {
  switch (w) {
    case unusable_file::why::not_a_database:
      return "not a database";
    case unusable_file::why::damaged:
      return "damaged";
    case unusable_file::why::read_only:
      return "read-only";
    case unusable_file::why::tables_missing:
      return "its tables are missing";
  }
  return "unusable";
}

std::string message(const std::string& file, unusable_file::why w, const std::string& detail,
                    const std::optional<std::string>& dir) {
  if (dir) return "the run area's database directory " + *dir + " is read-only";
  std::string m = "this file cannot be used: " + file + ": " + text_of(w);
  // The library's own words, without the file name it repeats.
  if (const auto at = detail.find("no such table"); at != std::string::npos)
    m += " (" + detail.substr(at) + ")";
  return m + ": " + advice(w);
}

std::optional<std::string> read_only_dir_of(const std::string& file, unusable_file::why w) {
  if (w != unusable_file::why::read_only) return std::nullopt;
  const std::string dir = parent_of(file);
  if (directory_read_only(dir)) return dir;
  return std::nullopt;
}

}  // namespace

// The base class is built first, so it reads file before file_ takes it by move. dir_ is declared
// last and can use file_; the directory is therefore tested twice, once for the text and once for
// the field.
unusable_file::unusable_file(std::string file, why reason, std::string detail)
    : std::runtime_error(message(file, reason, detail, read_only_dir_of(file, reason))),
      file_(std::move(file)),
      reason_(reason),
      dir_(read_only_dir_of(file_, reason)) {}

std::string unusable_file::reason_text() const { return text_of(reason_); }

bool directory_read_only(const std::string& dir) {
  // access tests the real user id, not the effective one. A directory that does not exist fails
  // with ENOENT and gives false.
  if (::access(dir.c_str(), W_OK) == 0) return false;
  return errno == EROFS || errno == EACCES || errno == EPERM;
}

std::optional<unusable_file> unusable_from(const std::exception& e, const std::string& given,
                                           bool schema_checked) {
  // Keeps the file and reason found first when the error passes several handlers.
  if (const auto* u = dynamic_cast<const unusable_file*>(&e)) return *u;
  const auto* s = dynamic_cast<const zv::sqlite::Error*>(&e);
  if (!s) return std::nullopt;
  const std::string& file = given.empty() ? s->file() : given;
  if (file.empty() || file == ":memory:") return std::nullopt;
  // The low byte is the primary code: SQLITE_READONLY_DIRECTORY is 1544, and 1544 & 0xff is 8,
  // SQLITE_READONLY.
  switch (s->code() & 0xff) {
    case SQLITE_NOTADB:
      return unusable_file(file, unusable_file::why::not_a_database, s->what());
    case SQLITE_CORRUPT:
      return unusable_file(file, unusable_file::why::damaged, s->what());
    case SQLITE_READONLY:
      return unusable_file(file, unusable_file::why::read_only, s->what());
    case SQLITE_ERROR: {
      const std::string what = s->what();
      if (schema_checked && what.find("no such table") != std::string::npos)
        return unusable_file(file, unusable_file::why::tables_missing, what);
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

void raise_if_unusable(const std::exception& e, const std::string& file, bool schema_checked) {
  if (auto u = unusable_from(e, file, schema_checked)) throw *u;
}

}  // namespace db
