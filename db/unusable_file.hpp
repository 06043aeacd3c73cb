// A database file that no retry can mend: it is not a database, it is
// damaged, it cannot be written, or its tables are missing although its
// schema was made. The opening and the calls around it raise this to their
// caller instead of trying again; a command prints its one line and ends
// with status 1, a reader that goes on (the dashboard) shows the run as
// unreadable. The file itself is left as it is.
#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

namespace db {

class unusable_file : public std::runtime_error {
 public:
  enum class why { not_a_database, damaged, read_only, tables_missing };
  // detail: what the database library said (may be empty).
  unusable_file(std::string file, why reason, std::string detail = "");
  const std::string& file() const { return file_; }
  why reason() const { return reason_; }
  // "not a database", "damaged", "read-only", "its tables are missing".
  std::string reason_text() const;
  // The directory that cannot be written, when that is why: the message
  // then names it instead of the file.
  const std::optional<std::string>& read_only_dir() const { return dir_; }

 private:
  std::string file_;
  why reason_;
  std::optional<std::string> dir_;
};

// The unusable_file that an error of the database library on the file means,
// nothing for an error that may pass or that is not about a file. An empty
// file: the one the error names.
// `schema_checked`: the file's tables were there when it was opened, so a
// missing table is a lasting fault too.
std::optional<unusable_file> unusable_from(const std::exception& e, const std::string& file,
                                           bool schema_checked = false);

// Raises e as an unusable_file when it is one (see unusable_from); returns
// otherwise.
void raise_if_unusable(const std::exception& e, const std::string& file,
                       bool schema_checked = false);

// Whether the directory cannot be written (a read-only mount, no write
// permission).
bool directory_read_only(const std::string& dir);

}  // namespace db
