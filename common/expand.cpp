#include "common/expand.hpp"

#include <cctype>
#include <exception>
#include <optional>
#include <vector>

#include "common/debug.hpp"
#include "common/inline_ops.hpp"
#include "platform/procedures.hpp"
#include "platform/regex.hpp"
#include "platform/scheme.hpp"

namespace configf {

namespace {

namespace procs = zv::procs;

struct Expansion {
  std::optional<std::string> text;  // nothing: the form failed
  std::string reason;
};

Expansion failed(std::string reason) { return {std::nullopt, std::move(reason)}; }

std::string display(const std::optional<std::string>& v) { return v ? *v : "#f"; }

std::vector<std::string> words(const std::string& s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    std::size_t start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Only the scheme form is code: its argument is evaluated as the body of
// (lambda (ht) ...). The other forms call their operation with the argument
// as data, so quotes and backslashes in it cannot change what runs.
Expansion expand_form(const std::string& type, const std::string& arg, ConfigTable& ht) {
  if (type == "scheme") {
    procs::Loan<ConfigTable> loan(ht, "configuration-table");
    auto r = zv::scheme::apply_text("(lambda (ht)" + arg + ")", {loan.object()});
    if (!r.ok) return failed(r.error);
    return {r.display, {}};
  }
  if (type == "system") return {std::to_string(common::system_(arg)), {}};
  if (type == "shell") return {common::shell(arg), {}};
  if (type == "getenv") return {display(common::get_environment_variable(arg)), {}};
  if (type == "get") {
    auto w = words(arg);
    if (w.size() < 2) return failed("get needs a section and a key");
    return {display(lookup(ht, w[0], w[1])), {}};
  }
  // runconfigs-get and rget
  return {display(common::runconfigs_get(&ht, arg)), {}};
}

}  // namespace

std::string process_line(const std::string& l, ConfigTable& ht, bool allow_system) {
  const auto pattern = zv::regex::Pattern::get(var_expand_regex);
  std::string result = l;
  for (int pass = 0;; ++pass) {
    auto m = pattern.search(result);
    if (!m) return result;
    if (pass == max_expansion_passes) {
      debug::print(0, "ERROR: failed to process config input \"", l, "\"");
      debug::print(1, "  the expansions keep producing new forms; stopped after ",
                   max_expansion_passes, " passes");
      return result;
    }
    std::string type = m->str(2);
    std::string arg = m->str(3);
    std::string replacement;
    if (!allow_system && (type == "system" || type == "shell")) {
      replacement = "#{(" + type + ") " + arg + "}";
    } else {
      Expansion e;
      try {
        e = expand_form(type, arg, ht);
      } catch (const std::exception& ex) {
        e = failed(ex.what());
      }
      if (e.text) {
        replacement = std::move(*e.text);
      } else {
        debug::print(0, "ERROR: failed to process config input \"", l, "\"");
        debug::print(1, "  ", e.reason);
        replacement = "#f";
      }
    }
    // The pattern's "." stops at a line break, so text past the match (after
    // a line break that an earlier form put in) is kept as well.
    result = m->str(1) + replacement + m->str(4) + result.substr(m->end);
  }
}

}  // namespace configf
