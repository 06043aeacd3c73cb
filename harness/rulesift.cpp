// rulesift RULES PAGE: checks a log, read line by line from standard input,
// against a rules file and writes an HTML page of the result.
//
// Rules file: blank lines and lines whose first non-blank character is "#"
// or ";" are ignored. A rule is either a kind and a regular expression (the
// rest of the line) separated by blanks, or the expression form the test
// generator writes:
//   (expect:KIND in "LogFileBody" OP COUNT "description" #/regex/) ;; note
// where the last part may also be (list #/a/ #/b/ ...), OP is one of < <= =
// >= > and COUNT a whole number. "error", "warning" and "ignore" classify each
// log line by the first such rule, in file order, whose expression is found
// in it; "required" rules count every line their expression is found in.
// At the end each rule's count is held against its condition: the plain
// form's conditions are "= 0" for error and warning and "> 0" for required.
// A broken error or required condition is an error, a broken warning
// condition a warning; ignore rules only classify.
//
// Exit status: 0 nothing wrong, 2 warnings only, 1 errors (a required
// expression not found counts as one), 3 an unusable rules file or page.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "harness/wiring.hpp"
#include "platform/html.hpp"
#include "platform/regex.hpp"

namespace {

using zv::regex::Pattern;

enum class Kind { error, warning, ignore, required };

enum class Op { lt, le, eq, ge, gt };

struct Rule {
  Kind kind;
  std::string text;
  std::vector<Pattern> patterns;
  Op op = Op::eq;
  long count_wanted = 0;
  long count = 0;

  bool found_in(const std::string& line) const {
    for (const Pattern& p : patterns)
      if (p.found_in(line)) return true;
    return false;
  }
  bool holds() const {
    switch (op) {
      case Op::lt: return count < count_wanted;
      case Op::le: return count <= count_wanted;
      case Op::eq: return count == count_wanted;
      case Op::ge: return count >= count_wanted;
      case Op::gt: return count > count_wanted;
    }
    return false;
  }
};

constexpr int status_ok = 0, status_errors = 1, status_warnings = 2, status_bad = 3;

std::string escape(std::string_view s) { return zv::html_escape(s); }

std::optional<Kind> kind_of(const std::string& word) {
  if (word == "error") return Kind::error;
  if (word == "warning") return Kind::warning;
  if (word == "ignore") return Kind::ignore;
  if (word == "required") return Kind::required;
  return std::nullopt;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Reads one rule of the expression form, (expect:KIND in "SECTION" OP COUNT
// "description" REGEX); REGEX is #/.../ (with \/ for a slash) or
// (list #/.../ ...). Anything after the closing parenthesis must be blank or
// a ";" comment.
class ExpectReader {
 public:
  ExpectReader(std::string text, std::string where) : s_(std::move(text)), where_(std::move(where)) {}

  std::optional<Rule> read(std::string& fault) {
    try {
      return rule();
    } catch (const std::string& message) {
      fault = where_ + ": " + message;
      return std::nullopt;
    }
  }

 private:
  std::optional<Rule> rule() {
    expect_char('(');
    const std::string head = word();
    if (head.rfind("expect:", 0) != 0) throw "expected (expect:KIND ...), found \"" + head + "\"";
    const std::string kind_word = head.substr(7);
    const auto kind = kind_of(kind_word);
    if (!kind) throw "unknown kind \"" + kind_word + "\" (error, warning, ignore or required)";
    if (word() != "in") throw std::string("expected \"in\" after the kind");
    const std::string section = quoted();
    if (section != "LogFileBody") throw "unknown section \"" + section + "\" (LogFileBody)";
    const std::string op_word = word();
    Rule rule{*kind, {}, {}};
    if (op_word == "<") rule.op = Op::lt;
    else if (op_word == "<=") rule.op = Op::le;
    else if (op_word == "=") rule.op = Op::eq;
    else if (op_word == ">=") rule.op = Op::ge;
    else if (op_word == ">") rule.op = Op::gt;
    else throw "unknown comparison \"" + op_word + "\" (< <= = >= >)";
    const std::string count = word();
    if (count.empty() || count.find_first_not_of("0123456789") != std::string::npos ||
        count.size() > 12)
      throw "the count \"" + count + "\" is not a whole number";
    rule.count_wanted = std::stol(count);
    rule.text = quoted();
    skip_blanks();
    if (s_.compare(i_, 6, "(list ") == 0) {
      i_ += 5;
      for (skip_blanks(); peek() != ')'; skip_blanks()) add_pattern(rule);
      ++i_;
    } else {
      add_pattern(rule);
    }
    if (rule.patterns.empty()) throw std::string("a rule without a regular expression");
    expect_char(')');
    skip_blanks();
    if (i_ < s_.size() && s_[i_] != ';') throw "unexpected text after the rule: " + s_.substr(i_);
    return rule;
  }

  void add_pattern(Rule& rule) {
    if (s_.compare(i_, 2, "#/") != 0) throw std::string("expected a regular expression #/.../");
    i_ += 2;
    std::string expr;
    for (;; ++i_) {
      if (i_ >= s_.size()) throw std::string("a regular expression without its closing /");
      if (s_[i_] == '/') break;
      if (s_[i_] == '\\' && i_ + 1 < s_.size() && s_[i_ + 1] == '/') {
        expr += '/';
        ++i_;
      } else {
        expr += s_[i_];
      }
    }
    ++i_;
    try {
      rule.patterns.push_back(Pattern::get(expr));
    } catch (const zv::regex::Error& e) {
      throw "bad regular expression \"" + expr + "\": " + e.what();
    }
  }

  char peek() {
    if (i_ >= s_.size()) throw std::string("the rule ends before its closing )");
    return s_[i_];
  }
  void skip_blanks() {
    while (i_ < s_.size() && is_blank(s_[i_])) ++i_;
  }
  void expect_char(char c) {
    skip_blanks();
    if (peek() != c) throw std::string("expected \"") + c + "\"";
    ++i_;
  }
  std::string word() {
    skip_blanks();
    const std::size_t start = i_;
    while (i_ < s_.size() && !is_blank(s_[i_]) && s_[i_] != '(' && s_[i_] != ')' && s_[i_] != '"')
      ++i_;
    return s_.substr(start, i_ - start);
  }
  std::string quoted() {
    expect_char('"');
    std::string out;
    for (;; ++i_) {
      if (peek() == '"') break;
      if (s_[i_] == '\\' && i_ + 1 < s_.size()) ++i_;
      out += s_[i_];
    }
    ++i_;
    return out;
  }

  std::string s_, where_;
  std::size_t i_ = 0;
};

std::optional<Rule> read_expect(const std::string& text, const std::string& where,
                                std::string& fault) {
  return ExpectReader(text, where).read(fault);
}

// The rules in file order; on a fault, the message naming the line.
std::vector<Rule> read_rules(const std::string& file, std::string& fault) {
  std::vector<Rule> rules;
  std::ifstream in(file);
  if (!in) {
    fault = "cannot read rules file " + file;
    return rules;
  }
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::size_t i = 0;
    while (i < line.size() && is_blank(line[i])) ++i;
    if (i == line.size() || line[i] == '#' || line[i] == ';') continue;
    const std::string where = file + " line " + std::to_string(n);
    if (line[i] == '(') {
      if (auto rule = read_expect(line.substr(i), where, fault)) {
        rules.push_back(std::move(*rule));
        continue;
      }
      return rules;
    }
    std::size_t end = i;
    while (end < line.size() && !is_blank(line[end])) ++end;
    const std::string word = line.substr(i, end - i);
    std::size_t start = end;
    while (start < line.size() && is_blank(line[start])) ++start;
    const std::string expr = line.substr(start);
    const auto kind = kind_of(word);
    if (!kind) {
      fault = where + ": unknown kind \"" + word + "\" (error, warning, ignore or required)";
      return rules;
    }
    if (expr.empty()) {
      fault = where + ": \"" + word + "\" without a regular expression";
      return rules;
    }
    try {
      Rule rule{*kind, expr, {Pattern::get(expr)}};
      if (*kind == Kind::required) rule.op = Op::gt;
      rules.push_back(std::move(rule));
    } catch (const zv::regex::Error& e) {
      fault = where + ": bad regular expression \"" + expr + "\": " + e.what();
      return rules;
    }
  }
  if (in.bad()) fault = "cannot read rules file " + file;
  return rules;
}

const char* page_head =
    "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>rulesift: %s</title>\n"
    "<style>.error{background:#f99}.warning{background:#fd8}"
    "td.n{text-align:right;color:#777;padding-right:1em}</style></head><body>\n";

class Page {
 public:
  explicit Page(std::string path) : path_(std::move(path)) {
    tmp_ = path_ + ".tmp." + std::to_string(::getpid());
  }
  ~Page() {
    if (!done_) std::remove(tmp_.c_str());
  }
  // Writes the whole page: head, summary, then the body file's text (if any).
  bool write(const std::string& title, const std::string& summary, const std::string* body_file) {
    std::FILE* f = std::fopen(tmp_.c_str(), "w");
    if (!f) return false;
    std::fprintf(f, page_head, escape(title).c_str());
    std::fputs(summary.c_str(), f);
    if (body_file) {
      std::FILE* b = std::fopen(body_file->c_str(), "r");
      if (b) {
        char buf[65536];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, b)) > 0;) std::fwrite(buf, 1, n, f);
        std::fclose(b);
      }
    }
    std::fputs("</body></html>\n", f);
    const bool ok = std::fflush(f) == 0 && !std::ferror(f);
    if (std::fclose(f) != 0 || !ok) return false;
    if (std::rename(tmp_.c_str(), path_.c_str()) != 0) return false;
    done_ = true;
    return true;
  }

 private:
  std::string path_, tmp_;
  bool done_ = false;
};

int fail_page(Page& page, const std::string& rules_file, const std::string& message) {
  std::fprintf(stderr, "rulesift: %s\n", message.c_str());
  page.write(rules_file, "<h1>Rules file error</h1>\n<p>" + escape(message) + "</p>\n", nullptr);
  return status_bad;
}

int run(const std::string& rules_file, const std::string& page_file) {
  Page page(page_file);
  std::string fault;
  std::vector<Rule> rules = read_rules(rules_file, fault);
  if (!fault.empty()) return fail_page(page, rules_file, fault);

  // The log part of the page goes to a file of its own while the log is
  // read, so that no log is held whole in memory.
  const std::string body_file = page_file + ".body." + std::to_string(::getpid());
  std::FILE* body = std::fopen(body_file.c_str(), "w");
  if (!body) {
    std::fprintf(stderr, "rulesift: cannot write %s\n", body_file.c_str());
    return status_bad;
  }
  std::fputs("<h2>Log</h2>\n<table>\n", body);
  long errors = 0, warnings = 0, lines = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    ++lines;
    const char* mark = nullptr;
    bool classified = false;
    for (Rule& r : rules) {
      if (r.kind == Kind::required) {
        if (r.found_in(line)) ++r.count;
        continue;
      }
      if (classified || !r.found_in(line)) continue;
      classified = true;
      ++r.count;
      if (r.kind == Kind::error) {
        ++errors;
        mark = "error";
      } else if (r.kind == Kind::warning) {
        ++warnings;
        mark = "warning";
      }
    }
    std::fprintf(body, "<tr%s%s%s><td class=\"n\">%ld</td><td><pre>%s</pre></td></tr>\n",
                 mark ? " class=\"" : "", mark ? mark : "", mark ? "\"" : "", lines,
                 escape(line).c_str());
  }
  std::fputs("</table>\n", body);
  const bool body_ok = std::fclose(body) == 0;

  // A broken condition counts once; for the plain form's error and warning
  // rules the lines already counted say the same.
  std::vector<const Rule*> missing;
  bool broken_error = false, broken_warning = false;
  for (const Rule& r : rules) {
    if (r.kind == Kind::ignore || r.holds()) continue;
    if (r.kind == Kind::required) missing.push_back(&r);
    else if (r.kind == Kind::error) broken_error = true;
    else broken_warning = true;
  }
  errors += static_cast<long>(missing.size());

  std::string summary = "<h1>rulesift: " + escape(rules_file) + "</h1>\n<table>\n";
  summary += "<tr><td>lines</td><td>" + std::to_string(lines) + "</td></tr>\n";
  summary += "<tr><td>errors</td><td>" + std::to_string(errors) + "</td></tr>\n";
  summary += "<tr><td>warnings</td><td>" + std::to_string(warnings) + "</td></tr>\n</table>\n";
  if (!missing.empty()) {
    summary += "<h2>Required, not found</h2>\n<ul>\n";
    for (const Rule* r : missing) summary += "<li class=\"error\">" + escape(r->text) + "</li>\n";
    summary += "</ul>\n";
  }
  const bool written = body_ok && page.write(rules_file, summary, &body_file);
  std::remove(body_file.c_str());
  if (!written) {
    std::fprintf(stderr, "rulesift: cannot write %s\n", page_file.c_str());
    return status_bad;
  }
  if (!missing.empty() || broken_error) return status_errors;
  if (broken_warning) return status_warnings;
  return status_ok;
}

}  // namespace

void wire_rulesift() {}

int main(int argc, char** argv) {
  wire_rulesift();
  if (argc != 3) {
    std::fputs("Usage: rulesift RULES PAGE < LOG\n", stderr);
    return status_bad;
  }
  std::ios::sync_with_stdio(false);
  try {
    return run(argv[1], argv[2]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "rulesift: %s\n", e.what());
    return status_bad;
  }
}
