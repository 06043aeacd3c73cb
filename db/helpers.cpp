/*
 * Turns comma-separated name patterns into SQL conditions, finds a field's position in a list, and
 * answers a client's login. Both condition builders split the pattern list, choose an operator for
 * each piece and join the pieces with the caller's comparator; they differ in whether values are
 * quoted into the text or bound as parameters. Login compares the caller's path, run id and
 * version with this process's own, and records the client in shared state only when all three
 * agree.
 */
#include "db/helpers.hpp"

#include "common/state.hpp"
#include "platform/clock.hpp"
#include "platform/sqlite.hpp"

namespace db {

namespace {

// No pattern at all becomes "%", which matches any non-null value. Empty pieces are dropped, so
// "a,,b" gives a and b.
std::vector<std::string> split_patterns(const std::optional<std::string>& patt) {
  std::vector<std::string> out;
  if (!patt) return {"%"};
  std::string cur;
  for (char ch : *patt) {
    if (ch == ',') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += ch;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  // Text with no usable piece still yields one pattern, so the builders never return an empty
  // condition.
  if (out.empty()) out.push_back("");
  return out;
}

// A column name as it goes into SQL text: a plain (possibly table-qualified)
// or already quoted name as it is, anything else quoted.
std::string column_text(const std::string& field) {
  // A name the caller has checked and quoted already.
  if (field.size() >= 2 && field.front() == '"' && field.back() == '"' &&
      zv::sqlite::quote_identifier(field.substr(1, field.size() - 2)) == field)
    return field;
  std::size_t dot = field.find('.');
  if (dot == std::string::npos) {
    if (zv::sqlite::is_plain_identifier(field)) return field;
  } else if (zv::sqlite::is_plain_identifier(field.substr(0, dot)) &&
             zv::sqlite::is_plain_identifier(field.substr(dot + 1))) {
    return field;
  }
  // If either side of the first dot is not plain, the whole name, dot included, is quoted as one
  // identifier.
  return zv::sqlite::quote_identifier(field);
}

// A single % selects LIKE for the whole piece, so in "a%*" the star is literal. LIKE ignores ASCII
// case by default; GLOB does not.
const char* op_for(const std::string& p) {
  return p.find('%') != std::string::npos ? " LIKE " : " GLOB ";
}

}  // namespace

// With comparator " OR ", "a%,b*" on field f gives: f LIKE 'a%' OR f GLOB 'b*'. No parentheses are
// added, so a caller joining this to other conditions must supply them.
std::string patt_to_like(const std::string& field, const std::optional<std::string>& patt,
                         const std::string& comparator) {
  const std::string col = column_text(field);
  std::string out;
  bool first = true;
  for (const auto& p : split_patterns(patt)) {
    if (!first) out += comparator;
    first = false;
    out += col + op_for(p) + zv::sqlite::quote_literal(p);
  }
  return out;
}

std::pair<std::string, zv::sqlite::Row> patt_to_like_params(const std::string& field,
                                                            const std::optional<std::string>& patt,
                                                            const std::string& comparator) {
  const std::string col = column_text(field);
  std::string out;
  zv::sqlite::Row params;
  bool first = true;
  for (const auto& p : split_patterns(patt)) {
    if (!first) out += comparator;
    first = false;
    out += col + op_for(p) + "?";
    // Pushed in step with its "?", so values bind in order from left to right.
    params.emplace_back(p);
  }
  return {out, params};
}

std::optional<std::size_t> field_to_number(const std::string& field,
                                           const std::vector<std::string>& fields) {
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i] == field) return i;
  return std::nullopt;
}

zv::Value login(dbstruct&, const zelvar::area& area, const zv::Value& calling_path,
                const zv::Value& calling_version, const zv::Value& run_id,
                const zv::Value& client_signature) {
  using zv::Value;
  const std::string top = area.path;
  if (!(calling_path.is_text() && calling_path.as_text() == top))
    return Value::list({false, "Login failed due to mismatch paths: ", calling_path, ", ", top});
  const std::optional<int> served = common::run_id.get();
  const Value served_v = served ? Value(*served) : Value(false);
  // A process serving no run matches only a caller that sends false, not 0.
  const bool same_run = (run_id.is_integer() && served && run_id.as_integer() == *served) ||
                        (run_id.is_false() && !served);
  if (!same_run)
    return Value::list({false, "Login failed due to mismatch run-id: ", run_id, ", ", served_v});
  const bool same_version =
      (calling_version.is_number() && calling_version.as_real() == common::zelvar_version) ||
      (calling_version.is_text() && calling_version.as_text() == common::zelvar_version_text());
  if (!same_version)
    return Value::list({false, "Login failed due to mismatch zelvar version: ", calling_version,
                        ", ", Value(common::zelvar_version)});
  // A signature that is not text is keyed by its written form; a repeated login just renews the
  // time.
  const std::string sig =
      client_signature.is_text() ? client_signature.as_text() : client_signature.write();
  common::logged_in_clients.with([&](auto& t) { t[sig] = zv::clock::now_seconds(); });
  return Value::list({true, "successful login"});
}

}  // namespace db
