#include "common/configf.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "common/debug.hpp"
#include "common/environment.hpp"
#include "common/expand.hpp"
#include "common/process.hpp"
#include "common/utils.hpp"
#include "platform/regex.hpp"

namespace configf {

namespace {

using zv::regex::Pattern;

// The line patterns, compiled once for the process.
struct LinePatterns {
  Pattern comment_rx = Pattern::get(configf::comment_rx);
  Pattern settings = Pattern::get(configf::settings);
  Pattern include_rx = Pattern::get(configf::include_rx);
  Pattern section_rx = Pattern::get(configf::section_rx);
  Pattern key_sys_pr = Pattern::get(configf::key_sys_pr);
  Pattern key_val_pr = Pattern::get(configf::key_val_pr);
  Pattern cont_ln_rx = Pattern::get(configf::cont_ln_rx);
};

const LinePatterns& patterns() {
  static const LinePatterns p;
  return p;
}

const std::string trim_setting = "trim-trailing-spaces";

// The characters that "\s" matches.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string current_dir() { return common::current_directory().value_or(""); }
using common::file_exists;

std::string identity_of(const struct stat& st) {
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

struct LoadedFile {
  std::string data;
  std::string identity;  // device and inode, for spotting include cycles
};

// The file's contents; nothing when no file exists at path. A file that
// exists but cannot be read throws.
std::optional<LoadedFile> load_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT || err == ENOTDIR || !file_exists(path)) return std::nullopt;
    throw std::system_error(err, std::generic_category(), "cannot open " + path);
  }
  auto fail = [&](int err) {
    ::close(fd);
    throw std::system_error(err, std::generic_category(), "cannot read " + path);
  };
  LoadedFile f;
  struct stat st;
  if (::fstat(fd, &st) != 0) fail(errno);
  f.identity = identity_of(st);
  if (st.st_size > 0) f.data.reserve(static_cast<std::size_t>(st.st_size) + 1);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    if (n == 0) break;
    f.data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return f;
}

// Physical lines of a file held in memory; a "\r\n" ending counts as the
// line terminator too.
class BufferLines {
 public:
  explicit BufferLines(std::string_view buf) : buf_(buf) {}
  // The number of lines read so far.
  std::size_t count() const { return count_; }
  bool next(std::string& out) {
    if (pos_ >= buf_.size()) return false;
    ++count_;
    std::size_t nl = buf_.find('\n', pos_);
    std::size_t end = nl == std::string_view::npos ? buf_.size() : nl;
    std::size_t stop = end;
    if (stop > pos_ && buf_[stop - 1] == '\r') --stop;
    out.assign(buf_.data() + pos_, stop - pos_);
    pos_ = end + 1;
    return true;
  }

 private:
  std::string_view buf_;
  std::size_t pos_ = 0;
  std::size_t count_ = 0;
};

class StreamLines {
 public:
  explicit StreamLines(std::istream& in) : in_(in) {}
  bool next(std::string& out) {
    if (!std::getline(in_, out)) return false;
    if (!out.empty() && out.back() == '\r') out.pop_back();
    return true;
  }

 private:
  std::istream& in_;
};

// The next logical line into `line` (its buffer is reused); false at the end.
template <class Lines>
bool next_logical_line(Lines& lines, ConfigTable& ht, AllowSystem mode, const Settings& settings,
                       std::string& line, std::string& more) {
  if (!lines.next(line)) return false;
  while (!line.empty() && line.back() == '\\') {
    line.pop_back();
    // A last line ending in a backslash is taken without it.
    if (!lines.next(more)) break;
    line += more;
  }
  if (mode != AllowSystem::return_string && line.find("#{") != std::string::npos)
    line = process_line(line, ht, mode != AllowSystem::no);
  auto trim = settings.find(trim_setting);
  if (trim != settings.end() && trim->second != "no") {
    std::size_t end = line.size();
    while (end > 0 && is_space(line[end - 1])) --end;
    line.resize(end);
  }
  return true;
}

// The identity of a file for spotting include cycles.
std::string file_identity(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return identity_of(st);
  return common::nice_path(path);
}

using common::join;

// The value of a [system ...] line: the command's output lines joined by
// blanks. A failing command ends the process (zv::Fatal; a server thread
// catches it per request).
std::string run_system_value(const std::string& line, const std::string& cmd) {
  auto [lines, status] = common::cmd_run_to_list(cmd);
  debug::print_info(4, "", line, "\n => ", join(lines, "\n"));
  if (status != 0) {
    debug::fatal("ERROR: problem with ", line, ", return code ", status, " output: (", lines, " ",
                 status, ")");
  }
  return join(lines, " ");
}

// What a read and the files it includes share.
struct ReadContext {
  AllowSystem mode;
  std::optional<Pattern> environ_rx;
  const std::optional<std::string>& environ_patt;
  const std::optional<std::vector<std::string>>& sections;
  Settings& settings;
  std::vector<std::string> reading;  // identities of the files being read
};

bool read_one(const std::string& path, ConfigTable& ht, ReadContext& ctx,
              const std::optional<std::string>& curr_section);

class FileReader {
 public:
  FileReader(const std::string& path, ConfigTable& ht, ReadContext& ctx)
      : path_(path), ht_(ht), ctx_(ctx) {}

  void run(std::string_view data, const std::optional<std::string>& curr_section) {
    set_section(curr_section.value_or("default"), false);
    BufferLines lines(data);
    std::string line, more;
    for (;;) {
      line_no_ = lines.count() + 1;
      if (!next_logical_line(lines, ht_, ctx_.mode, ctx_.settings, line, more)) break;
      classify(line);
    }
  }

 private:
  // The line kinds in the order they are tried. The common kinds are
  // recognised by hand; that is exactly what their patterns match as long as
  // the line holds no line break ("." stops at one), so a line that an
  // expansion gave a line break goes through the patterns themselves.
  void classify(const std::string& line) {
    const LinePatterns& rx = patterns();
    const bool plain = line.find('\n') == std::string::npos;
    std::size_t first = 0;
    while (first < line.size() && is_space(line[first])) ++first;
    if (first < line.size() && line[first] == '#' && (plain || rx.comment_rx.matches(line))) {
      reset();
    } else if (first == line.size()) {  // whitespace alone
      reset();
    } else if (first == 0 && line[0] == '[' && bracket_line(line, plain)) {
      reset();
    } else if (first == 0 && line[0] == '[') {
      // Read as a key, it would put the section's entries under the one
      // before it without a word.
      const std::string problem =
          path_ + ":" + std::to_string(line_no_) + ": section header without a closing ]";
      debug::print(0, "WARNING: ", problem);
      ht_.add_problem(problem);
      reset();
    } else if (first == 0 && line.find("[system") != std::string::npos && system_line(line)) {
      reset();
    } else if (first == 0) {
      key_line(line, plain);
    } else {
      continuation(line, first, plain);
    }
  }

  void reset() {
    var_flag_.reset();
    lead_.reset();
  }

  // Switches the current section; unlisted sections go to the empty name.
  void set_section(std::string name, bool filter) {
    if (filter && ctx_.sections &&
        std::find(ctx_.sections->begin(), ctx_.sections->end(), name) == ctx_.sections->end())
      name.clear();
    section_ = std::move(name);
    env_match_.reset();
    if (ctx_.environ_rx)
      if (auto m = ctx_.environ_rx->search(section_)) env_match_ = m->str(0);
  }

  // Settings, includes and section headers; false when the line is none.
  bool bracket_line(const std::string& line, bool plain) {
    const LinePatterns& rx = patterns();
    std::string_view v(line);
    if (v.starts_with("[configf:settings"))
      if (auto m = rx.settings.match(line)) {
        ctx_.settings[m->str(1)] = m->str(2);
        return true;
      }
    if (v.starts_with("[include"))
      if (auto m = rx.include_rx.match(line)) {
        include(m->str(1));
        return true;
      }
    if (!plain) {
      auto m = rx.section_rx.match(line);
      if (!m) return false;
      set_section(m->str(1), true);
      return true;
    }
    // "^\[(.*)\]\s*$": the name runs to the last "]" that only whitespace follows.
    std::size_t end = v.size();
    while (end > 0 && is_space(v[end - 1])) --end;
    if (end < 2 || v[end - 1] != ']') return false;
    set_section(std::string(v.substr(1, end - 2)), true);
    return true;
  }

  void include(const std::string& name) {
    std::string dir = ".";
    if (auto slash = path_.rfind('/'); slash != std::string::npos)
      dir = slash == 0 ? "" : path_.substr(0, slash);
    std::string full = !name.empty() && name[0] == '/' ? name : common::nice_path(dir + "/" + name);
    if (!file_exists(full)) {
      debug::print({2, 9}, "INFO: include file ", name, " not found (called from ", path_, ")");
      debug::print(2, "        ", full);
      return;
    }
    std::string id = file_identity(full);
    if (std::find(ctx_.reading.begin(), ctx_.reading.end(), id) != ctx_.reading.end()) {
      debug::print(0, "ERROR: include file ", name, " (", full,
                   ") is already being read, not including it again (called from ", path_, ")");
      return;
    }
    debug::print(9, "Including: ", full);
    read_one(full, ht_, ctx_, section_);
  }

  // A key with a value from a command; false when the line is none.
  bool system_line(const std::string& line) {
    auto m = patterns().key_sys_pr.match(line);
    if (!m) return false;
    if (ctx_.mode == AllowSystem::no) return true;
    std::string cmd = m->str(2);
    ConfigValue value;
    switch (ctx_.mode) {
      case AllowSystem::return_procs:
        value = ConfigValue::deferred([line, cmd]() { return run_system_value(line, cmd); });
        break;
      case AllowSystem::return_string:
        value = ConfigValue(std::move(cmd));
        break;
      default:
        value = ConfigValue(run_system_value(line, cmd));
        break;
    }
    ht_.set(section_, m->str(1), std::move(value));
    return true;
  }

  void key_line(const std::string& line, bool plain) {
    std::string key;
    std::optional<std::string> valtext;
    if (plain) {
      // "^(\S+)(\s+(.*)|())$": the key up to the first whitespace, the value
      // after the whitespace that follows it.
      std::size_t k = 0;
      while (k < line.size() && !is_space(line[k])) ++k;
      key.assign(line, 0, k);
      if (k < line.size()) {
        std::size_t v = k;
        while (v < line.size() && is_space(line[v])) ++v;
        valtext.emplace(line, v);
      }
    } else {
      auto m = patterns().key_val_pr.match(line);
      if (!m) return unparsable(line);
      key = std::move(*m->groups[1]);
      valtext = std::move(m->groups[3]);
    }
    ConfigValue value;
    if (env_match_) {
      std::string real = config::eval_string_in_environment(valtext ? *valtext : "#f");
      if (trace_env_)
        debug::print_info(6, "read-config env setting, envar: ", env_match_, " realval: ", real,
                          " val: ", valtext, " key: ", key, " curr-section-name: ", section_);
      common::safe_setenv(zv::Value(key), zv::Value(real));
      value = ConfigValue(std::move(real));
    } else {
      if (trace_env_)
        debug::print_info(6, "read-config env setting, envar: ", env_match_, " realval: ", valtext,
                          " val: ", valtext, " key: ", key, " curr-section-name: ", section_);
      if (valtext) value = ConfigValue(*valtext);
    }
    if (trace_set_) debug::print(10, "   setting: [", section_, "] ", key, " = ", valtext);
    ht_.set(section_, key, std::move(value));
    var_flag_ = std::move(key);
    lead_.reset();
  }

  // An indented line with text; `first` is the position of its first
  // non-blank character.
  void continuation(const std::string& line, std::size_t first, bool plain) {
    std::string ws, text;
    if (plain) {
      // "^(\s+)(\S+.*)$": the leading whitespace, then the rest.
      ws.assign(line, 0, first);
      text.assign(line, first);
    } else {
      auto m = patterns().cont_ln_rx.match(line);
      if (!m) return unparsable(line);
      ws = std::move(*m->groups[1]);
      text = std::move(*m->groups[2]);
    }
    if (!var_flag_) return;
    std::string value = lookup(ht_, section_, *var_flag_).value_or("#f");
    value += '\n';
    if (lead_) {
      std::string indent = ws;
      if (auto at = indent.find(*lead_); at != std::string::npos) indent.erase(at, lead_->size());
      value += indent;
    }
    value += text;
    ht_.set(section_, *var_flag_, ConfigValue(std::move(value)));
    if (!lead_) lead_ = std::move(ws);
  }

  void unparsable(const std::string& line) {
    debug::print(0, "ERROR: problem parsing ", path_, ",\n   \"", line, "\"");
    reset();
  }

  const std::string& path_;
  ConfigTable& ht_;
  ReadContext& ctx_;
  std::size_t line_no_ = 0;
  std::string section_;
  std::optional<std::string> env_match_;
  std::optional<std::string> var_flag_;
  std::optional<std::string> lead_;
  const bool trace_env_ = debug::debug_mode(6);
  const bool trace_set_ = debug::debug_mode(10);
};

bool read_one(const std::string& path, ConfigTable& ht, ReadContext& ctx,
              const std::optional<std::string>& curr_section) {
  if (debug::debug_mode(5))
    debug::print_info(5, "read-config ", path, " allow-system ", mode_text(ctx.mode),
                      " environ-patt ", ctx.environ_patt, " curr-section: ", curr_section,
                      " sections: ", ctx.sections, " pwd: ", current_dir());
  debug::print(9, "START: ", path);
  auto file = load_file(path);
  if (!file) {
    if (debug::debug_mode(1))
      debug::print_info(1, "read-config - file not found ", path, " current path: ", current_dir());
    return false;
  }
  ctx.reading.push_back(std::move(file->identity));
  FileReader(path, ht, ctx).run(file->data, curr_section);
  ctx.reading.pop_back();
  ht.remove_section("");
  debug::print(9, "END: ", path);
  return true;
}

}  // namespace

std::string mode_text(AllowSystem mode) {
  switch (mode) {
    case AllowSystem::no:
      return "#f";
    case AllowSystem::yes:
      return "#t";
    case AllowSystem::return_procs:
      return "return-procs";
    case AllowSystem::return_string:
      return "return-string";
  }
  return "#t";
}

bool read_config_into(const std::string& path, ConfigTable& ht, AllowSystem allow_system,
                      const ReadOptions& opts) {
  Settings own;
  ReadContext ctx{allow_system,
                  std::nullopt,
                  opts.environ_patt,
                  opts.sections,
                  opts.settings ? *opts.settings : own,
                  {}};
  if (opts.environ_patt) ctx.environ_rx = Pattern::get(*opts.environ_patt);
  return read_one(path, ht, ctx, opts.curr_section);
}

std::shared_ptr<ConfigTable> read_config(const std::string& path, std::shared_ptr<ConfigTable> ht,
                                         AllowSystem allow_system, const ReadOptions& opts) {
  // A table made here for a missing file is dropped again.
  if (!ht) ht = std::make_shared<ConfigTable>();
  if (!read_config_into(path, *ht, allow_system, opts)) return nullptr;
  return ht;
}

std::optional<std::string> read_line(std::istream& p, ConfigTable& ht, AllowSystem allow_processing,
                                     const Settings& settings) {
  StreamLines lines(p);
  std::string line, more;
  if (!next_logical_line(lines, ht, allow_processing, settings, line, more)) return std::nullopt;
  return line;
}

}  // namespace configf

namespace config {

configf::EntryList assoc_safe_add(const configf::EntryList& alist, std::string_view key,
                                  configf::ConfigValue val) {
  configf::EntryList out;
  out.reserve(alist.size() + 1);
  for (const auto& e : alist)
    if (e.first != key) out.push_back(e);
  out.emplace_back(std::string(key), std::move(val));
  return out;
}

std::string eval_string_in_environment(std::string_view str) {
  std::string cmd = "echo ";
  cmd += str;
  auto result = common::cmd_run_to_list(cmd);
  return result.lines.empty() ? std::string() : std::move(result.lines.front());
}

}  // namespace config
