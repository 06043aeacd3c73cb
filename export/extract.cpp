/*
 * Builds the spreadsheet in two passes over the run databases and hands it as nested lists to
 * ods::list_to_ods. The first pass takes the runs chosen in main.db and makes a Runs row for each
 * of their tests that has metadata, collecting the test names; the second goes through all ids in
 * runs and keeps the measured data of those names. A missing run file is skipped, while one that
 * exists but cannot be read raises read_failure, which ends the extract with false before the
 * output is touched.
 */
#include "export/extract.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>

#include "common/debug.hpp"
#include "common/state.hpp"
#include "common/utils.hpp"
#include "db/files.hpp"
#include "db/runkeys.hpp"
#include "db/runlist.hpp"
#include "export/ods.hpp"
#include "platform/env.hpp"
#include "platform/fatal.hpp"

namespace db {

namespace {

using zv::Value;
using zv::ValueList;
using zv::sqlite::Cell;
using zv::sqlite::Row;

// SQL NULL is an empty text cell; numbers stay numbers.
Value cell_value(const Cell& c) {
  if (auto* i = std::get_if<std::int64_t>(&c)) return Value(static_cast<long long>(*i));
  if (auto* d = std::get_if<double>(&c)) return Value(*d);
  if (auto* s = std::get_if<std::string>(&c)) return Value(*s);
  if (auto* b = std::get_if<zv::sqlite::Blob>(&c)) return Value(std::string(b->begin(), b->end()));
  return Value(std::string());
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The strings of pw point into buf, so pw_dir is copied into the result before buf goes away.
std::optional<std::string> user_home(const std::string& name) {
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found)
    return std::nullopt;
  return std::string(found->pw_dir);
}

// The home held in common::home wins, then a non-empty HOME, then the password entry of the
// effective user.
std::optional<std::string> own_home() {
  if (auto h = common::home.get()) return h;
  if (auto h = zv::env::get("HOME"); h && !h->empty()) return h;
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found)
    return std::nullopt;
  return std::string(found->pw_dir);
}

// Where the spreadsheet goes: "/..." as it is, "~" and "~user" expanded,
// anything else below the current directory (with the warning).
std::optional<std::string> output_path(const std::string& outputfile) {
  if (!outputfile.empty() && outputfile[0] == '/') return outputfile;
  if (!outputfile.empty() && outputfile[0] == '~') {
    // With ~user/a.ods the slash is at 5, so name is the 4 characters "user" and rest is "/a.ods";
    // "~" alone gives an empty name and an empty rest, which means the own home directory.
    const auto slash = outputfile.find('/');
    const std::string name =
        outputfile.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    const std::string rest = slash == std::string::npos ? "" : outputfile.substr(slash);
    const auto home = name.empty() ? own_home() : user_home(name);
    if (!home) {
      debug::print(0, "ERROR: could not write spreadsheet ", outputfile,
                   name.empty() ? ": no home directory" : ": no user " + name);
      return std::nullopt;
    }
    return *home + rest;
  }
  debug::print(0, "WARNING: path given, ", outputfile,
               " is relative, prefixing with current directory");
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  if (ec) {
    debug::print(0, "ERROR: could not write spreadsheet ", outputfile, ": ", ec.message());
    return std::nullopt;
  }
  return cwd.string() + "/" + outputfile;
}

// A private directory for one package tree, removed (links not followed)
// when the extract is done, whatever happened.
struct TempPackageDir {
  std::string path;
  ~TempPackageDir() {
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// Makes sure of the per-user parent, then creates a fresh directory in it. A parent that exists
// already is accepted only after the checks below, since its name can be predicted and in a shared
// /tmp another user may have made it first.
bool make_temp_dir(TempPackageDir& dir) {
  const std::string parent = extract_tmp_parent();
  auto unusable = [&](const std::string& reason) {
    debug::print(0, "ERROR: unusable temporary directory ", parent, ": ", reason);
    return false;
  };
  if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) return unusable(std::strerror(errno));
  struct stat st {};
  // lstat looks at the name itself; stat would follow a link, and the test for one could not
  // succeed.
  if (::lstat(parent.c_str(), &st) != 0) return unusable(std::strerror(errno));
  if (S_ISLNK(st.st_mode)) return unusable("it is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return unusable("it is not a directory");
  if (st.st_uid != ::geteuid()) return unusable("it belongs to another user");
  // 077 masks the group and other bits: 0700 passes, 0750 leaves 050 and is refused.
  if (st.st_mode & 077) return unusable("it is open to group or others");
  std::string tmpl = parent + "/ods-XXXXXX";
  // mkdtemp replaces the six X in place, so tmpl must be a writable string; dir.path is set only
  // once the directory exists.
  if (!::mkdtemp(tmpl.data())) return unusable(std::strerror(errno));
  dir.path = tmpl;
  return true;
}

struct read_failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Every row of a statement on a database file; a failure names the file.
std::vector<Row> read_rows(const dbdat& d, const std::string& file, const std::string& sql,
                           const Row& params = {}) {
  try {
    if (!d) throw std::runtime_error("cannot be opened");
    return d.db->query(sql, params);
  } catch (const zv::Fatal&) {
    // Fatal must pass unchanged: turned into read_failure it would be caught in extract_ods_file
    // and reduced to a false result.
    throw;
  } catch (const std::exception& e) {
    throw read_failure("ERROR: could not read the run database " + file + ": " + e.what());
  }
}

// Whether a file can be an SQLite database: empty, or its header's text.
bool sqlite_header(const std::string& file) {
  static constexpr char magic[] = "SQLite format 3";  // with its NUL: 16 bytes
  std::ifstream in(file, std::ios::binary);
  char head[sizeof magic] = {};
  in.read(head, sizeof head);
  // An empty file passes because SQLite takes it as a database without tables; a file of 1 to 15
  // bytes fails the length test. One that cannot be opened also reads 0 bytes and passes, which
  // leaves it to get_run_db.
  return in.gcount() == 0 ||
         (in.gcount() == sizeof head && std::memcmp(head, magic, sizeof head) == 0);
}

// A run database, only where its file exists (none is ever created). A file
// that is no database is reported here, once, rather than opened.
std::optional<dbdat> run_db(dbstruct& h, const zelvar::area& area, int run_id, std::string& file) {
  // Set before any return or throw, since the caller names this file in its own read errors.
  file = dbfile_path(run_id, area);
  if (!is_regular_file(file)) return std::nullopt;
  if (!sqlite_header(file))
    throw read_failure("ERROR: could not read the run database " + file + ": not a database");
  try {
    return get_run_db(h, area, run_id);
  } catch (const zv::Fatal&) {
    throw;
  } catch (const std::exception& e) {
    throw read_failure("ERROR: could not read the run database " + file + ": " + e.what());
  }
}

const std::vector<std::string> data_header{"Run Id",   "Testname", "Item Path", "Category",
                                           "Variable", "Value",    "Expected",  "Tol",
                                           "Units",    "Status",   "Comment"};

ValueList texts(const std::vector<std::string>& v) {
  ValueList out;
  for (const auto& s : v) out.emplace_back(s);
  return out;
}

std::string text_of(const Cell& c) { return zv::sqlite::to_text(c); }

}  // namespace

std::string extract_tmp_parent() {
  auto base = zv::env::get("TMPDIR");
  if (!base || base->empty()) base = "/tmp";
  return *base + "/zelvar-ods-" + std::to_string(::geteuid());
}

bool extract_ods_file(dbstruct& h, const zelvar::area& area, const std::string& outputfile,
                      const std::vector<key_like>& keypatt_alist, const std::string& runspatt,
                      const std::optional<std::string>& pathmod) {
  // "When Run" is local time as TZ says now.
  ::tzset();
  std::vector<std::string> names, patterns;
  for (const auto& [k, p] : keypatt_alist) {
    names.push_back(k);
    patterns.push_back(p);
  }
  std::vector<std::string> cols;
  if (!names.empty()) {
    bool keys_ok = true;
    const auto keys = get_keys(h, area, &keys_ok);
    if (!keys_ok) return false;
    // Column names cannot be bound as parameters and go into the SQL text, so they are checked
    // against the area's keys first; the patterns are bound.
    auto checked = checked_key_columns(names, keys);
    if (!checked) return false;
    cols = *checked;
  }
  std::vector<std::string> conds;
  // For columns a and b the condition becomes "a LIKE ?  AND b LIKE ? "; with no keys these
  // strings stay empty and runs_qry leaves out their commas and AND.
  for (const auto& c : cols) conds.push_back(c + " LIKE ? ");
  const std::string keyqry = common::join(conds, " AND ");
  const std::string keystr = common::join(cols, ",");

  const std::string runs_qry = "SELECT id,runname" + (cols.empty() ? "" : "," + keystr) +
                               ",owner FROM runs WHERE runname LIKE ?" +
                               (cols.empty() ? "" : " AND " + keyqry) + " ORDER BY id;";
  const std::string meta_qry =
      "SELECT testname,description,tags,author,owner,reviewed FROM test_meta;";
  // The loop below picks these columns by position, for example t[4] for final_logf and t[10] for
  // rundir, so a change of order here must be made there too.
  const std::string tests_qry =
      "SELECT testname,item_path,state,status,final_logf,run_duration,"
      "strftime('%m/%d/%Y %H:%M:%S',event_time,'unixepoch','localtime'),comment,diskfree,uname,"
      "rundir,host,cpuload FROM tests WHERE run_id=? ORDER BY id;";
  const std::string data_qry =
      "SELECT t.run_id,t.testname,t.item_path,d.category,d.variable,d.value,d.expected,d.tol,"
      "d.units,d.status,d.comment FROM test_data AS d INNER JOIN tests AS t ON d.test_id=t.id "
      "ORDER BY t.id,d.id;";

  // Declared outside the try block because list_to_ods still works in it at the end; the
  // destructor removes it on every return.
  TempPackageDir tmp;
  if (!make_temp_dir(tmp)) return false;

  std::vector<std::string> header{"Run Id", "Runname"};
  header.insert(header.end(), names.begin(), names.end());
  for (const char* n :
       {"Testname", "Item Path", "Description", "State", "Status", "Final Log", "Run Duration",
        "When Run", "Tags", "Run Owner", "Comment", "Author", "Test Owner", "Reviewed", "Diskfree",
        "Uname", "Rundir", "Host", "Cpu Load"})
    header.emplace_back(n);

  debug::print(2, "Using ", tmp.path, " for constructing the ods file. keyqry: ", keyqry,
               " keystr: ", keystr, " with keys: ", patterns, "\n      mainqry: ", runs_qry, " ",
               meta_qry, " ", tests_qry, " ", data_qry);

  ValueList runs_sheet{Value("Runs"), Value::list(texts(header))};
  std::vector<ValueList> data_sheets;
  try {
    const std::string main_file = dbfile_path(0, area);
    // Opened inside a lambda so that main can be const and a failure to open still becomes a
    // read_failure naming the main file.
    const dbdat main = [&] {
      try {
        return get_db(h, area, 0);
      } catch (const zv::Fatal&) {
        throw;
      } catch (const std::exception& e) {
        throw read_failure("ERROR: could not read the run database " + main_file + ": " + e.what());
      }
    }();
    // Binding is by position: the run-name pattern first, then the key patterns in the order of
    // their LIKE conditions.
    Row params{Cell(runspatt)};
    for (const auto& p : patterns) params.emplace_back(p);
    const auto runs = read_rows(main, main_file, runs_qry, params);
    // A test without a metadata record is in no row (the inner join).
    std::map<std::string, Row> meta;
    // emplace keeps the first record when a testname occurs twice.
    for (auto& m : read_rows(main, main_file, meta_qry)) meta.emplace(text_of(m[0]), m);

    std::set<std::string> testnames;
    std::size_t found = 0;
    // A run row is id, runname, the keys, owner: with two keys they are r[2] and r[3] and the
    // owner is r[4].
    const std::size_t nkeys = cols.size();
    for (const auto& r : runs) {
      const auto* id = std::get_if<std::int64_t>(&r[0]);
      if (!id) continue;
      std::string file;
      auto d = run_db(h, area, static_cast<int>(*id), file);
      if (!d) continue;
      for (const auto& t : read_rows(*d, file, tests_qry, {Cell(*id)})) {
        auto m = meta.find(text_of(t[0]));
        if (m == meta.end()) continue;
        const Row& md = m->second;
        ++found;
        testnames.insert(text_of(t[0]));
        Value final_log = cell_value(t[4]);
        // Without pathmod the stored final_logf is shown as it is. With it the file is looked up
        // on this machine first, and a missing log leaves an empty cell, or the name with
        // "not-found" in debug mode.
        if (pathmod) {
          const std::string full = text_of(t[10]) + "/" + text_of(t[4]);
          const bool exists = ::access(full.c_str(), F_OK) == 0;
          debug::print(4, "log: ", full, " exists: ", exists);
          if (exists) {
            std::string s = *pathmod + full;
            // With pathmod C:\x and the log /r/t/a.log the cell is C:\x\r\t\a.log.
            if (pathmod->find('\\') != std::string::npos)
              std::replace(s.begin(), s.end(), '/', '\\');
            final_log = Value(s);
          } else {
            final_log = Value(debug::debug_mode(1) ? text_of(t[4]) + " not-found" : std::string());
          }
        }
        ValueList row{cell_value(r[0]), cell_value(r[1])};
        for (std::size_t k = 0; k < nkeys; ++k) row.push_back(cell_value(r[2 + k]));
        const Cell& run_owner = r[2 + nkeys];
        row.insert(row.end(),
                   {cell_value(t[0]), cell_value(t[1]), cell_value(md[1]), cell_value(t[2]),
                    cell_value(t[3]), final_log, cell_value(t[5]), cell_value(t[6]),
                    cell_value(md[2]), cell_value(run_owner), cell_value(t[7]), cell_value(md[3]),
                    cell_value(md[4]), cell_value(md[5]), cell_value(t[8]), cell_value(t[9]),
                    cell_value(t[10]), cell_value(t[11]), cell_value(t[12])});
        runs_sheet.push_back(Value::list(std::move(row)));
      }
    }
    debug::print(2, "Found ", found, " records");

    // A test's data from every run of the area, in run-id order.
    std::map<std::string, ValueList> data;
    if (!testnames.empty()) {
      for (const auto& r : read_rows(main, main_file, "SELECT id FROM runs ORDER BY id;")) {
        const auto* id = std::get_if<std::int64_t>(&r[0]);
        if (!id) continue;
        std::string file;
        auto d = run_db(h, area, static_cast<int>(*id), file);
        if (!d) continue;
        for (const auto& row : read_rows(*d, file, data_qry)) {
          const std::string name = text_of(row[1]);
          // data_qry returns the data of all tests in a file; names that gave no Runs row are
          // dropped here.
          if (!testnames.count(name)) continue;
          ValueList cells;
          for (const auto& c : row) cells.push_back(cell_value(c));
          data[name].push_back(Value::list(std::move(cells)));
        }
      }
    }
    // The map gives the sheets in byte order of the test names; a test without measured data has
    // no entry and so no sheet.
    for (auto& [name, rows] : data) {
      ValueList sheet{Value(name), Value::list(texts(data_header))};
      sheet.insert(sheet.end(), std::make_move_iterator(rows.begin()),
                   std::make_move_iterator(rows.end()));
      data_sheets.push_back(std::move(sheet));
    }
  } catch (const read_failure& e) {
    debug::print(0, e.what());
    return false;
  }

  const auto out = output_path(outputfile);
  if (!out) return false;
  ValueList sheets{Value::list(std::move(runs_sheet))};
  for (auto& s : data_sheets) sheets.push_back(Value::list(std::move(s)));
  const auto res = ods::list_to_ods(tmp.path, *out, Value::list(std::move(sheets)));
  // Nothing means the package directory was absent, 1 that writing failed; both count as false.
  return res && *res == 0;
}

}  // namespace db
