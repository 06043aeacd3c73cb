/*
 * Converts rows between SQLite cells, the C++ record types and wire values, and guards access to a
 * handle set's per-run connections. A test row is selected with test_record_qry_selector, read by
 * from_row, sent by to_value and rebuilt by from_value, all relying on one column order. A numeric
 * field that cannot be read is marked in the record, and the mark crosses the wire as a false.
 */
#include "db/records.hpp"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "common/debug.hpp"

namespace db {

using zv::Value;
using zv::sqlite::Cell;

std::shared_ptr<dbstruct> make_dbstruct(std::optional<std::string> path, bool local) {
  auto h = std::make_shared<dbstruct>();
  auto f = h->fields.lock();
  f->path = std::move(path);
  f->local = local;
  return h;
}

// Uses find, so asking for an unknown run adds no entry. The returned copy shares the connection
// and keeps the object alive even if the entry is erased meanwhile.
dbdat dbstruct_get_localdb(dbstruct& h, int run_id) {
  auto f = h.fields.lock();
  auto it = f->localdb.find(run_id);
  return it == f->localdb.end() ? dbdat{} : it->second;
}

// Takes the fields lock itself; open_rundb_unlocked ends its own locked block before calling here.
// An empty pair erases the entry, so the map gains no empty ones.
void dbstruct_set_localdb(dbstruct& h, int run_id, dbdat d) {
  auto f = h.fields.lock();
  if (d)
    f->localdb[run_id] = std::move(d);
  else
    f->localdb.erase(run_id);
}

// Not an exact inverse of value_to_cell: true is bound as 1 and comes back as the integer 1, and a
// blob comes back as text.
Value cell_to_value(const Cell& c) {
  switch (c.index()) {
    case 1:
      return Value(static_cast<long long>(std::get<std::int64_t>(c)));
    case 2:
      return Value(std::get<double>(c));
    case 3:
      return Value(std::get<std::string>(c));
    case 4: {
      const auto& b = std::get<zv::sqlite::Blob>(c);
      return Value(std::string(b.begin(), b.end()));
    }
    default:
      return Value(false);
  }
}

Cell value_to_cell(const Value& v) {
  if (v.is_bool()) return v.as_bool() ? Cell(std::int64_t{1}) : Cell();
  if (v.is_integer()) return Cell(v.as_integer());
  if (v.is_real()) return Cell(v.as_real());
  if (v.is_text() || v.is_symbol()) return Cell(v.as_string());
  return Cell(v.write());
}

namespace {

// A number read from a stored row; nothing (reported at debug level 4) for a
// text that is no number in whole.
std::optional<double> number_of_text(const std::string& s, std::string_view field) {
  const char* begin = s.c_str();
  char* end = nullptr;
  // strtod does not clear errno on success, so an old ERANGE would otherwise reject a good number.
  errno = 0;
  double d = std::strtod(begin, &end);
  // Rejects the empty text (nothing consumed), trailing characters as in "12abc", and out-of-range
  // values such as "1e999".
  if (end != begin && *end == '\0' && errno != ERANGE) return d;
  debug::print(4, "WARNING: the stored ", field, " \"", s, "\" is no number");
  return std::nullopt;
}

// Reads numeric fields into a test record, marking the ones that are no
// number.
struct FieldReader {
  test& t;
  // Integers are taken directly, without a detour through double; other numbers lose their
  // fraction, so a stored "12.7" gives 12.
  std::int64_t int_of(const Cell& c, int field) {
    if (auto* i = std::get_if<std::int64_t>(&c)) return *i;
    return static_cast<std::int64_t>(real_of(c, field));
  }
  double real_of(const Cell& c, int field) {
    if (auto* i = std::get_if<std::int64_t>(&c)) return static_cast<double>(*i);
    if (auto* d = std::get_if<double>(&c)) return *d;
    // NULL counts as a plain 0 and sets no mark, unlike a text that is no number.
    if (zv::sqlite::is_null(c)) return 0;
    if (auto n = number_of_text(zv::sqlite::to_text(c), test_record_fields[field])) return *n;
    t.unreadable |= 1u << field;
    return 0;
  }
  std::int64_t int_of(const Value& v, int field) {
    if (v.is_integer()) return v.as_integer();
    return static_cast<std::int64_t>(real_of(v, field));
  }
  // A false written by to_value matches none of the cases and is marked again here, which carries
  // the unreadable state across the wire.
  double real_of(const Value& v, int field) {
    if (v.is_integer()) return static_cast<double>(v.as_integer());
    if (v.is_real()) return v.as_real();
    if (v.is_text())
      if (auto n = number_of_text(v.as_string(), test_record_fields[field])) return *n;
    t.unreadable |= 1u << field;
    return 0;
  }
};

std::string text_of(const Cell& c) { return zv::sqlite::to_text(c); }
std::string text_of(const Value& v) {
  if (v.is_text() || v.is_symbol()) return v.as_string();
  if (v.is_false()) return "";
  return v.display();
}
}  // namespace

// Built from test_record_fields, so the columns arrive in the order from_row reads by position.
std::string test_record_qry_selector() {
  std::string s;
  for (const auto& f : test_record_fields) {
    if (!s.empty()) s += ',';
    s += f;
  }
  return s;
}

test test::from_row(const zv::sqlite::Row& r) {
  if (r.size() < 18) throw std::invalid_argument("a test row has 18 columns");
  test t;
  // The reader refers to t, so its marks land in the returned record. Each numeric call passes the
  // column position again as the bit to set, and the two must agree.
  FieldReader n{t};
  t.id = n.int_of(r[0], 0);
  t.run_id = n.int_of(r[1], 1);
  t.testname = text_of(r[2]);
  t.state = text_of(r[3]);
  t.status = text_of(r[4]);
  t.event_time = n.int_of(r[5], 5);
  t.host = text_of(r[6]);
  t.cpuload = n.real_of(r[7], 7);
  t.diskfree = n.int_of(r[8], 8);
  t.uname = text_of(r[9]);
  t.rundir = text_of(r[10]);
  t.item_path = text_of(r[11]);
  t.run_duration = n.int_of(r[12], 12);
  t.final_logf = text_of(r[13]);
  t.comment = text_of(r[14]);
  t.shortdir = text_of(r[15]);
  t.attemptnum = n.int_of(r[16], 16);
  t.archived = n.int_of(r[17], 17);
  return t;
}

Value test::to_value() const {
  auto num = [&](int field, std::int64_t v) {
    return is_unreadable(field) ? Value(false) : Value(static_cast<long long>(v));
  };
  // cpuload has its own test because num takes integers and would drop the fraction.
  return Value::vector({num(0, id), num(1, run_id), testname, state, status, num(5, event_time),
                        host, is_unreadable(7) ? Value(false) : Value(cpuload), num(8, diskfree),
                        uname, rundir, item_path, num(12, run_duration), final_logf, comment,
                        shortdir, num(16, attemptnum), num(17, archived)});
}

test test::from_value(const Value& v) {
  const auto& f = v.items();
  // Fifteen is the length test_short_record_to_norm produces; shortdir, attemptnum and archived
  // then keep their defaults, the empty text and 0.
  if (f.size() < 15) throw std::invalid_argument("a test record has at least 15 fields");
  test t;
  FieldReader n{t};
  t.id = n.int_of(f[0], 0);
  t.run_id = n.int_of(f[1], 1);
  t.testname = text_of(f[2]);
  t.state = text_of(f[3]);
  t.status = text_of(f[4]);
  t.event_time = n.int_of(f[5], 5);
  t.host = text_of(f[6]);
  t.cpuload = n.real_of(f[7], 7);
  t.diskfree = n.int_of(f[8], 8);
  t.uname = text_of(f[9]);
  t.rundir = text_of(f[10]);
  t.item_path = text_of(f[11]);
  t.run_duration = n.int_of(f[12], 12);
  t.final_logf = text_of(f[13]);
  t.comment = text_of(f[14]);
  if (f.size() > 15) t.shortdir = text_of(f[15]);
  if (f.size() > 16) t.attemptnum = n.int_of(f[16], 16);
  if (f.size() > 17) t.archived = n.int_of(f[17], 17);
  return t;
}

// Fields the short row lacks get fillers: -1 for numbers, "-" or the empty text for texts.
// item_path moves from fourth place in the short selector to index 11, where from_value reads it.
Value test_short_record_to_norm(const short_test& s) {
  return Value::vector({Value(static_cast<long long>(s.id)),
                        Value(static_cast<long long>(s.run_id)), s.testname, s.state, s.status,
                        Value(-1), std::string(), Value(-1), Value(-1), std::string(), "-",
                        s.item_path, Value(-1), "-", "-"});
}

Value mintest::to_value() const {
  return Value::vector({Value(static_cast<long long>(id)), Value(static_cast<long long>(run_id)),
                        testname, state, status, Value(static_cast<long long>(event_time)),
                        item_path});
}

Value testmeta::to_value() const {
  return Value::vector({id, testname, author, owner, description, reviewed, iterated, avg_runtime,
                        avg_disk, tags, jobgroup});
}

Value step::to_value() const {
  return Value::vector({Value(static_cast<long long>(id)), Value(static_cast<long long>(test_id)),
                        stepname, state, status, Value(static_cast<long long>(event_time)),
                        logfile});
}

Value test_data::to_value() const {
  return Value::vector({Value(static_cast<long long>(id)), Value(static_cast<long long>(test_id)),
                        category, variable, value, expected, tol, units, comment, status, type});
}

std::optional<Value> get_value_by_header(const zv::ValueList& row,
                                         const std::vector<std::string>& header,
                                         const std::string& name) {
  for (std::size_t i = 0; i < header.size(); ++i) {
    if (header[i] == name) {
      // A row shorter than its header gives nothing here; a later column of the same name is not
      // tried.
      if (i < row.size()) return row[i];
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace db
