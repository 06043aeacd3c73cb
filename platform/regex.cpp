#define PCRE2_CODE_UNIT_WIDTH 8
#include "platform/regex.hpp"

#include <pcre2.h>

#include <atomic>
#include <mutex>
#include <unordered_map>

namespace zv::regex {

// A pattern is matched by the interpreter until it has been used often;
// then a machine-code copy of it takes over. Compiling that copy costs
// more than the few matches most patterns ever run (a configuration file's
// lines, once per process), so only the busy ones pay for it.
struct Pattern::Compiled {
  std::string source;
  pcre2_code* code = nullptr;
  // The machine-code copy, once made; `code` itself is never changed, so
  // that other threads go on matching with it meanwhile.
  mutable std::atomic<pcre2_code*> jitted{nullptr};
  mutable std::atomic<unsigned> uses{0};
  mutable std::once_flag jit_once;
  ~Compiled() {
    if (code) pcre2_code_free(code);
    if (auto* j = jitted.load()) pcre2_code_free(j);
  }
};

namespace {

constexpr std::size_t cache_limit = 20000;

// The matches a pattern runs interpreted before its machine-code copy is
// made.
constexpr unsigned jit_after_uses = 200;

// The machine-code copy when it exists or is due now; nullptr while the
// interpreter matches.
const pcre2_code* jitted_code(const Pattern::Compiled& c) {
  if (const pcre2_code* j = c.jitted.load(std::memory_order_acquire)) return j;
  if (c.uses.fetch_add(1, std::memory_order_relaxed) + 1 < jit_after_uses) return nullptr;
  std::call_once(c.jit_once, [&c] {
    pcre2_code* copy = pcre2_code_copy(c.code);
    if (!copy) return;
    if (pcre2_jit_compile(copy, PCRE2_JIT_COMPLETE) != 0) {
      // No machine code on this system: the interpreter goes on.
      pcre2_code_free(copy);
      return;
    }
    c.jitted.store(copy, std::memory_order_release);
  });
  return c.jitted.load(std::memory_order_acquire);
}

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
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  const pcre2_code* jit = jitted_code(c);
  // The interpreter needs no context of the thread's (its backtracking is
  // on the heap).
  int rc = jit ? pcre2_match(jit, subject, text.size(), from, options, md.md, thread_context())
               : pcre2_match(c.code, subject, text.size(), from, options, md.md, nullptr);
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
    // The interpreter keeps its backtracking on the heap: slower, but it takes
    // lines that the JIT stack cannot.
    rc = pcre2_match(c.code, subject, text.size(), from, options, md.md, nullptr);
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
