#include "stores/task_proof.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string_view>

#include "common/debug.hpp"
#include "common/state.hpp"
#include "platform/secret_file.hpp"
#include "stores/identity.hpp"

namespace tasks {

namespace {

std::mutex secret_mutex;
// Path to its secret; the paths whose refusal was reported.
std::map<std::string, std::string> secrets;
std::set<std::string> reported;

// Options of the harness program a task's params may carry: the ones that
// choose the tests, their states and statuses, and how a run goes again.
// Each valued one takes the next word as its value.
constexpr std::array<std::string_view, 7> valued_options{"-testpatt", "-state", ":state", "-status",
                                                         ":status",   "-rerun", "-debug"};
constexpr std::array<std::string_view, 6> switch_options{"-v",         "-q",        "-preclean",
                                                         "-keepgoing", "-run-wait", "-force"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& set, std::string_view w) {
  for (auto s : set)
    if (s == w) return true;
  return false;
}

// Each field with its length before it, so that no two tasks give one text.
void field(std::string& out, const std::string& value) {
  out += std::to_string(value.size());
  out += ':';
  out += value;
  out += ';';
}

}  // namespace

std::string task_secret_path() { return stores::home_directory() + "/.zelvar/task-secret"; }

std::optional<std::string> task_secret() {
  const std::string path = task_secret_path();
  std::lock_guard lock(secret_mutex);
  if (auto it = secrets.find(path); it != secrets.end()) return it->second;
  const std::string dir = path.substr(0, path.rfind('/'));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST && reported.insert(path).second)
    debug::print(0, "WARNING: cannot make ", dir, ": ", std::strerror(errno));
  std::string why;
  auto secret = zv::secret::load(path, true, why);
  if (!secret) {
    if (reported.insert(path).second)
      debug::print(0, "WARNING: no usable task secret in ", path, " (", why,
                   "): this process can neither queue tasks that its monitors run nor run any");
    return std::nullopt;
  }
  secrets[path] = *secret;
  return secret;
}

std::string task_proof(const std::string& secret, const task& t) {
  std::string message = "zelvar-task-1;";
  field(message, std::to_string(t.id));
  field(message, t.action);
  field(message, t.owner);
  field(message, t.target);
  field(message, t.name);
  field(message, t.testpatt);
  field(message, t.params);
  field(message, std::to_string(t.creation_time));
  return zv::secret::mac(secret, message);
}

bool has_valid_proof(const task& t) {
  if (t.proof.empty()) return false;
  const auto secret = task_secret();
  return secret && zv::secret::same_mac(t.proof, task_proof(*secret, t));
}

std::optional<std::string> refused_param(const std::string& params) {
  std::istringstream in(params);
  std::string w;
  while (in >> w) {
    if (one_of(switch_options, w)) continue;
    if (!one_of(valued_options, w)) return w;
    std::string value;
    // A value that looks like an option would be read as one.
    if (!(in >> value) || value.empty() || value[0] == '-') return w;
  }
  return std::nullopt;
}

}  // namespace tasks
