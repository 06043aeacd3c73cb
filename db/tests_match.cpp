#include "db/tests_match.hpp"

#include <glob.h>
#include <sys/stat.h>

#include <mutex>
#include <unordered_set>

#include "common/args.hpp"
#include "common/debug.hpp"
#include "common/utils.hpp"
#include "db/helpers.hpp"
#include "platform/regex.hpp"

namespace tests {

namespace {

using common::split_commas;

// Test part and item part (nothing when the pattern has no "/").
std::pair<std::string, std::optional<std::string>> split_item(const std::string& patt) {
  std::size_t slash = patt.find('/');
  if (slash == std::string::npos) return {patt, std::nullopt};
  return {patt.substr(0, slash), patt.substr(slash + 1)};
}

std::mutex paths_fn_mutex;
PathsMatchingFn paths_fn;

// A directory name with the characters that glob reads as wildcards escaped,
// so that only the file pattern acts as one.
std::string glob_escape(const std::string& s) {
  std::string out;
  for (char ch : s) {
    if (ch == '*' || ch == '?' || ch == '[' || ch == ']' || ch == '\\') out += '\\';
    out += ch;
  }
  return out;
}

// One column's condition and its parameters, as db::patt_to_like_params
// gives it for a pattern without commas. A pattern without wildcards is an
// equality, which is what GLOB makes of it on a text column, and "%" alone a
// LIKE of the constant: SQLite prepares a statement again each time a LIKE
// or GLOB is given a pattern to bind, and an equality finds the row through
// the index of names.
std::pair<std::string, zv::sqlite::Row> column_condition(const std::string& column,
                                                         const std::optional<std::string>& patt) {
  const std::string p = patt.value_or("%");
  if (p == "%") return {column + " LIKE '%'", {}};
  if (p.find_first_of("%*?[") == std::string::npos) return {column + "=?", {zv::sqlite::Cell(p)}};
  return db::patt_to_like_params(column, p);
}

}  // namespace

bool glob_like_match(const std::string& patt, const std::string& str) {
  const bool like = patt.find('%') != std::string::npos;
  const char wildcard = like ? '%' : '*';
  const bool negate = !patt.empty() && patt.front() == '~';
  std::string re;
  re.reserve(patt.size() + 8);
  for (std::size_t i = negate ? 1 : 0; i < patt.size(); ++i) {
    if (patt[i] == wildcard)
      re += ".*";
    else
      re += patt[i];
  }
  bool found;
  try {
    found = zv::regex::Pattern::get(re, like ? zv::regex::icase : zv::regex::none).matches(str);
  } catch (const zv::regex::Error&) {
    if (common::low_noise_print(60, "tests:glob-like-match bad pattern", patt))
      debug::print(0, "WARNING: the test pattern ", patt,
                   " is not a valid regular expression and matches no test");
    return false;
  }
  return negate ? !found : found;
}

bool match(const std::optional<std::string>& patterns, const std::string& testname,
           const std::optional<std::string>& itempath, const std::vector<std::string>& required) {
  if (!patterns) return true;
  // The patterns, then the required tests, taken in place: the required
  // list may hold every test of the run, and is met once per decision.
  // nothing: no match yet, go on; true/false: the answer.
  const auto one = [&](const std::string& p) -> std::optional<bool> {
    if (p.empty()) return false;
    auto [test_part, item_part] = split_item(p);
    if (!glob_like_match(test_part, testname)) return std::nullopt;
    if (!itempath) return true;
    if (glob_like_match(item_part.value_or("%"), *itempath)) return true;
    return std::nullopt;
  };
  for (const auto& p : split_commas(*patterns))
    if (const auto answer = one(p)) return *answer;
  for (const auto& p : required)
    if (const auto answer = one(p)) return *answer;
  return false;
}

std::optional<std::string> match_to_sqlqry(const std::optional<std::string>& patterns) {
  if (!patterns) return std::nullopt;
  const auto pieces = split_commas(*patterns);
  if (pieces.empty()) return std::nullopt;
  std::string out;
  for (const auto& p : pieces) {
    auto [test_part, item_part] = split_item(p);
    if (!out.empty()) out += " OR ";
    out += "(" + db::patt_to_like("testname", test_part) + " AND " +
           db::patt_to_like("item_path", item_part) + ")";
  }
  return out;
}

std::optional<SqlCondition> match_to_sqlqry_params(const std::optional<std::string>& patterns) {
  if (!patterns) return std::nullopt;
  const auto pieces = split_commas(*patterns);
  if (pieces.empty()) return std::nullopt;
  SqlCondition out;
  for (const auto& p : pieces) {
    auto [test_part, item_part] = split_item(p);
    auto [tsql, tparams] = column_condition("testname", test_part);
    auto [isql, iparams] = column_condition("item_path", item_part);
    if (!out.sql.empty()) out.sql += " OR ";
    out.sql += "(" + tsql + " AND " + isql + ")";
    out.params.insert(out.params.end(), tparams.begin(), tparams.end());
    out.params.insert(out.params.end(), iparams.begin(), iparams.end());
  }
  return out;
}

std::vector<std::string> filter_test_names(const std::vector<std::string>& test_names,
                                           const std::optional<std::string>& test_patts) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& name : test_names)
    if (match(test_patts, name, std::nullopt) && seen.insert(name).second) out.push_back(name);
  return out;
}

void set_paths_matching_fn(PathsMatchingFn fn) {
  std::lock_guard g(paths_fn_mutex);
  paths_fn = std::move(fn);
}

std::vector<std::string> test_get_paths_matching(const std::vector<std::string>& keynames,
                                                 const std::string& target,
                                                 const std::optional<std::string>& fnamepatt,
                                                 const zelvar::area& area,
                                                 const std::vector<std::string>& res) {
  const std::string testpatt = args::get_arg("-testpatt", "%");
  const std::string statepatt = args::get_arg(":state", "%");
  const std::string statuspatt = args::get_arg(":status", "%");
  const std::string runname = args::get_arg(":runname", "%");
  PathsMatchingFn fn;
  {
    std::lock_guard g(paths_fn_mutex);
    fn = paths_fn;
  }
  std::vector<std::string> dirs =
      fn ? fn(keynames, target, res, testpatt, statepatt, statuspatt, runname, area) : res;
  if (!fnamepatt) return dirs;
  std::vector<std::string> out;
  for (const auto& dir : dirs) {
    if (!common::is_directory(dir)) continue;
    const std::string patt = glob_escape(dir) + "/" + *fnamepatt;
    glob_t g{};
    if (::glob(patt.c_str(), 0, nullptr, &g) == 0)
      for (std::size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
    ::globfree(&g);
  }
  return out;
}

}  // namespace tests
