#define PCRE2_CODE_UNIT_WIDTH 8
#include "platform/regex.hpp"

#include <pcre2.h>

#include <mutex>
#include <unordered_map>

namespace zv::regex {

struct Pattern::Compiled {
  std::string source;
  pcre2_code* code = nullptr;
  bool jit = false;
  ~Compiled() {
    if (code) pcre2_code_free(code);
  }
};

namespace {

constexpr std::size_t cache_limit = 20000;

std::mutex cache_mutex;
std::unordered_map<std::string, std::shared_ptr<const Pattern::Compiled>>& cache() {
  static std::unordered_map<std::string, std::shared_ptr<const Pattern::Compiled>> c;
  return c;
}

// Each thread has its own JIT stack and match context; a large stack keeps
// long lines from exhausting the default one.
struct ThreadContext {
  pcre2_match_context* mctx = nullptr;
  pcre2_jit_stack* stack = nullptr;
  ThreadContext() {
    mctx = pcre2_match_context_create(nullptr);
    stack = pcre2_jit_stack_create(32 * 1024, 8 * 1024 * 1024, nullptr);
    if (mctx && stack) pcre2_jit_stack_assign(mctx, nullptr, stack);
  }
  ~ThreadContext() {
    if (stack) pcre2_jit_stack_free(stack);
    if (mctx) pcre2_match_context_free(mctx);
  }
};

pcre2_match_context* thread_context() {
  thread_local ThreadContext ctx;
  return ctx.mctx;
}

struct MatchData {
  pcre2_match_data* md;
  explicit MatchData(const pcre2_code* code) : md(pcre2_match_data_create_from_pattern(code, nullptr)) {
    if (!md) throw std::bad_alloc();
  }
  ~MatchData() { pcre2_match_data_free(md); }
  MatchData(const MatchData&) = delete;
  MatchData& operator=(const MatchData&) = delete;
};

// Runs one match; returns the number of pairs set (>0), 0 for no match.
int run(const Pattern::Compiled& c, std::string_view text, std::size_t from, uint32_t options,
        MatchData& md) {
  int rc = pcre2_match(c.code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from,
                       options, md.md, thread_context());
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
    // The interpreter keeps its backtracking on the heap: slower, but it takes
    // lines that the JIT stack cannot.
    rc = pcre2_match(c.code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from,
                     options | PCRE2_NO_JIT, md.md, thread_context());
  }
  if (rc == PCRE2_ERROR_NOMATCH) return 0;
  if (rc < 0) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(rc, buf, sizeof buf);
    throw Error("regular expression \"" + c.source + "\": " + reinterpret_cast<char*>(buf));
  }
  return rc == 0 ? 1 : rc;
}

Match collect(const Pattern::Compiled& c, std::string_view text, MatchData& md) {
  uint32_t count = 0;
  pcre2_pattern_info(c.code, PCRE2_INFO_CAPTURECOUNT, &count);
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.md);
  uint32_t pairs = pcre2_get_ovector_count(md.md);
  Match m;
  m.start = ov[0];
  m.end = ov[1];
  for (uint32_t i = 0; i <= count; ++i) {
    if (i < pairs && ov[2 * i] != PCRE2_UNSET)
      m.groups.emplace_back(std::string(text.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i])));
    else
      m.groups.emplace_back(std::nullopt);
  }
  return m;
}

}  // namespace

Pattern Pattern::get(std::string_view pattern, unsigned flags) {
  std::string key = std::to_string(flags) + ":" + std::string(pattern);
  {
    std::lock_guard lock(cache_mutex);
    auto it = cache().find(key);
    if (it != cache().end()) return Pattern(it->second);
  }
  auto c = std::make_shared<Compiled>();
  c->source = std::string(pattern);
  uint32_t options = PCRE2_DOLLAR_ENDONLY;
  if (flags & icase) options |= PCRE2_CASELESS;
  int err = 0;
  PCRE2_SIZE off = 0;
  c->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options,
                          &err, &off, nullptr);
  if (!c->code) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(err, buf, sizeof buf);
    throw Error("invalid regular expression \"" + std::string(pattern) + "\" at offset " +
                std::to_string(off) + ": " + reinterpret_cast<char*>(buf));
  }
  c->jit = pcre2_jit_compile(c->code, PCRE2_JIT_COMPLETE) == 0;
  std::lock_guard lock(cache_mutex);
  if (cache().size() >= cache_limit) cache().clear();
  auto [it, inserted] = cache().emplace(key, c);
  return Pattern(it->second);
}

const std::string& Pattern::source() const { return c_->source; }

std::optional<Match> Pattern::match(std::string_view text) const {
  MatchData md(c_->code);
  if (!run(*c_, text, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED, md)) return std::nullopt;
  return collect(*c_, text, md);
}

bool Pattern::matches(std::string_view text) const {
  MatchData md(c_->code);
  return run(*c_, text, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED, md) > 0;
}

std::optional<Match> Pattern::search(std::string_view text, std::size_t from) const {
  if (from > text.size()) return std::nullopt;
  MatchData md(c_->code);
  if (!run(*c_, text, from, 0, md)) return std::nullopt;
  return collect(*c_, text, md);
}

bool Pattern::found_in(std::string_view text) const {
  MatchData md(c_->code);
  return run(*c_, text, 0, 0, md) > 0;
}

std::string Pattern::replace_with(std::string_view text,
                                  const std::function<std::string(const Match&)>& f,
                                  bool all) const {
  std::string out;
  std::size_t pos = 0;
  MatchData md(c_->code);
  while (pos <= text.size()) {
    if (!run(*c_, text, pos, 0, md)) break;
    Match m = collect(*c_, text, md);
    out.append(text.substr(pos, m.start - pos));
    out += f(m);
    if (m.end == m.start) {
      // An empty match: keep one character and go on after it.
      if (m.end < text.size()) out += text[m.end];
      pos = m.end + 1;
    } else {
      pos = m.end;
    }
    if (!all) break;
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

std::string Pattern::replace(std::string_view text, std::string_view replacement, bool all) const {
  return replace_with(
      text,
      [&](const Match& m) {
        std::string r;
        for (std::size_t i = 0; i < replacement.size(); ++i) {
          char c = replacement[i];
          if (c == '\\' && i + 1 < replacement.size()) {
            char n = replacement[i + 1];
            if (n >= '0' && n <= '9') {
              r += m.str(static_cast<std::size_t>(n - '0'));
              ++i;
              continue;
            }
            if (n == '\\') {
              r += '\\';
              ++i;
              continue;
            }
          }
          r += c;
        }
        return r;
      },
      all);
}

std::vector<std::string> Pattern::split(std::string_view text) const {
  std::vector<std::string> out;
  std::size_t pos = 0;
  MatchData md(c_->code);
  std::size_t from = 0;
  while (from <= text.size() && run(*c_, text, from, 0, md)) {
    Match m = collect(*c_, text, md);
    if (m.end == m.start) {
      from = m.end + 1;
      continue;
    }
    out.emplace_back(text.substr(pos, m.start - pos));
    pos = from = m.end;
  }
  out.emplace_back(text.substr(pos));
  return out;
}

std::optional<Match> match(std::string_view pattern, std::string_view text, unsigned flags) {
  return Pattern::get(pattern, flags).match(text);
}

std::optional<Match> search(std::string_view pattern, std::string_view text, unsigned flags) {
  return Pattern::get(pattern, flags).search(text);
}

std::string replace_first(std::string_view pattern, std::string_view text,
                          std::string_view replacement) {
  return Pattern::get(pattern).replace(text, replacement, false);
}

std::string replace_all(std::string_view pattern, std::string_view text,
                        std::string_view replacement) {
  return Pattern::get(pattern).replace(text, replacement, true);
}

std::string quote(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}-/#").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace zv::regex
