// The test pattern language: comma-separated patterns, each a test part and
// an optional item part after the first "/", with "%" or "*" wildcards. It is
// evaluated in memory (a regular expression per part) and as an SQL
// condition on the testname and item_path columns of table tests.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/zelvar.hpp"
#include "platform/sqlite.hpp"
#include "platform/value.hpp"

namespace tests {

// tests:glob-like-match: one part against a whole name. A part with "%"
// ignores letter case; a leading "~" inverts the answer. A part that is not
// a valid regular expression once its wildcards are replaced matches
// nothing (a warning names it, at most once a minute).
bool glob_like_match(const std::string& patt, const std::string& str);

// tests:match: true when one pattern selects the test. No patterns (nullopt)
// select every test; an itempath of nullopt compares test parts only. An
// empty entry of `required` ends the search with false.
bool match(const std::optional<std::string>& patterns, const std::string& testname,
           const std::optional<std::string>& itempath,
           const std::vector<std::string>& required = {});

// tests:match->sqlqry: the condition as SQL text (patterns written as
// quoted literals), or nothing when no pattern is given.
std::optional<std::string> match_to_sqlqry(const std::optional<std::string>& patterns);

// The same condition with "?" in place of every pattern, and the patterns to
// bind in order. The queries use this form.
struct SqlCondition {
  std::string sql;
  zv::sqlite::Row params;
};
std::optional<SqlCondition> match_to_sqlqry_params(const std::optional<std::string>& patterns);

// A test pattern as the queries receive it: a text, or anything else for
// "no pattern".
inline std::optional<std::string> pattern_of(const zv::Value& v) {
  if (v.is_text()) return v.as_text();
  return std::nullopt;
}

// tests:filter-test-names: the names that the patterns select, each once, in
// their first order. Item parts play no part.
std::vector<std::string> filter_test_names(const std::vector<std::string>& test_names,
                                           const std::optional<std::string>& test_patts);

// What tests:test-get-paths-matching asks of the remote layer
// (rmt:test-get-paths-matching-keynames-target-new): the run directories of
// the matching tests followed by `res`.
using PathsMatchingFn = std::function<std::vector<std::string>(
    const std::vector<std::string>& keynames, const std::string& target,
    const std::vector<std::string>& res, const std::string& testpatt, const std::string& statepatt,
    const std::string& statuspatt, const std::string& runname, const zelvar::area& area)>;
// Installs that call (an empty function removes it). Without one the
// directories are `res` as given.
// seam: tests::set_paths_matching_fn
void set_paths_matching_fn(PathsMatchingFn fn);

// tests:test-get-paths-matching: the directories of the matching tests
// (options -testpatt, :state, :status and :runname, each "%" when absent);
// with a file pattern, the entries of each existing directory that match it.
std::vector<std::string> test_get_paths_matching(const std::vector<std::string>& keynames,
                                                 const std::string& target,
                                                 const std::optional<std::string>& fnamepatt,
                                                 const zelvar::area& area,
                                                 const std::vector<std::string>& res = {});

}  // namespace tests
