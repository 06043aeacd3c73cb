#include "common/environment.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "common/debug.hpp"
#include "common/process.hpp"
#include "platform/env.hpp"

namespace common {

namespace {

bool plain_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == ':' || c == ',' || c == '.' || c == '/' || c == '%';
}

bool plain_value(const std::string& v) { return std::all_of(v.begin(), v.end(), plain_char); }

// A name that a shell can assign: anything else is listed, commented out.
bool shell_name(const std::string& n) {
  if (n.empty() || (n[0] >= '0' && n[0] <= '9')) return false;
  return std::all_of(n.begin(), n.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

std::optional<std::string> current(const std::string& name) { return zv::env::get(name); }

void apply(const std::string& name, const std::optional<std::string>& value) {
  if (!zv::env::set(name, value))
    throw std::system_error(EINVAL, std::generic_category(), "setenv " + name);
}

}  // namespace

void safe_setenv(const zv::Value& name, const zv::Value& value) {
  if (name.is_text() && value.is_text() && zv::env::set(name.as_text(), value.as_text())) return;
  debug::print(0, "ERROR: bad value for setenv, key=", name, ", value=", value);
}

EnvList alist_to_env_vars(const EnvList& vars) {
  EnvList restore;
  for (const auto& [name, value] : vars) {
    restore.insert(restore.begin(), {name, current(name)});
    apply(name, value);
  }
  return restore;
}

void safe_setenv_all(const EnvList& vars) {
  for (const auto& [name, value] : vars) {
    if (value)
      safe_setenv(zv::Value(name), zv::Value(*value));
    else if (!zv::env::set(name, std::nullopt))
      debug::print(0, "ERROR: bad value for setenv, key=", name, ", value=", zv::Value(false));
  }
}

EnvList alist_to_env_vars(const zv::Value& alist) {
  if (!alist.is_list()) return {};
  EnvList vars;
  for (const auto& entry : alist.items()) {
    const zv::Value* value = nullptr;
    std::string name;
    if (entry.is_list() && !entry.items().empty()) {
      name = entry.items()[0].display();
      value = entry.items().size() > 1 ? &entry.items()[1] : entry.tail();
    }
    if (!value || value->is_false())
      vars.emplace_back(name, std::nullopt);
    else
      vars.emplace_back(name, value->display());
  }
  return alist_to_env_vars(vars);
}

const std::vector<std::string>& default_ignorevars() {
  static const std::vector<std::string> names = {"USER",      "HOME",   "DISPLAY",   "LS_COLORS",
                                                 "XKEYSYMDB", "EDITOR", "MAKEFLAGS", "MAKEF"};
  return names;
}

std::string sh_value_word(const std::string& value) {
  if (plain_value(value)) return value;
  return shell_single_quote(value);
}

namespace {
// Every line of a commented-out entry stays a comment, so that sourcing
// never sees the rest of a multi-line value.
std::string comment_out(const std::string& line) {
  std::string out = "# ";
  for (char c : line) {
    out += c;
    if (c == '\n') out += "# ";
  }
  return out;
}

std::string csh_word(const std::string& value, bool commented) {
  if (plain_value(value)) return value;
  // Inside single quotes the C shell still takes "!" for history and ends
  // the word at a bare newline.
  std::string w = "'";
  for (char c : value) {
    if (c == '\'')
      w += "'\\''";
    else if (c == '!')
      w += "\\!";
    else if (c == '\n' && !commented)
      w += "\\\n";
    else
      w += c;
  }
  return w + "'";
}
}  // namespace

std::string csh_value_word(const std::string& value) { return csh_word(value, false); }

void save_environment_as_files(const std::string& base,
                               const std::vector<std::string>& ignorevars) {
  std::vector<std::pair<std::string, std::string>> vars = zv::env::entries();
  auto active = [&](const std::string& name) {
    return shell_name(name) &&
           std::find(ignorevars.begin(), ignorevars.end(), name) == ignorevars.end();
  };
  // The files hold the whole environment, tokens included, in a work area
  // that others may read: only the owner reads and writes them.
  auto write = [&](const std::string& path, auto line) {
    std::string text;
    for (const auto& [name, value] : vars) text += line(name, value) + '\n';
    // A new file renamed over the old one: a file another user's run left in
    // a shared work area, or a link put in its place, is replaced, never
    // written through.
    const std::string tmp = path + "." + std::to_string(::getpid()) + ".new";
    ::unlink(tmp.c_str());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot write " + path);
    bool ok = ::fchmod(fd, 0600) == 0;
    for (std::size_t done = 0; ok && done < text.size();) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) done += static_cast<std::size_t>(n);
    }
    int err = ok ? 0 : errno;
    if (::close(fd) != 0 && ok) {
      ok = false;
      err = errno;
    }
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
      ok = false;
      err = errno;
    }
    if (!ok) {
      ::unlink(tmp.c_str());
      throw std::system_error(err, std::generic_category(), "cannot write " + path);
    }
  };
  write(base + ".csh", [&](const std::string& n, const std::string& v) {
    if (active(n)) return "setenv " + n + " " + csh_word(v, false);
    return comment_out("setenv " + n + " " + csh_word(v, true));
  });
  write(base + ".sh", [&](const std::string& n, const std::string& v) {
    std::string line = "export " + n + "=" + sh_value_word(v);
    return active(n) ? line : comment_out(line);
  });
}

}  // namespace common
