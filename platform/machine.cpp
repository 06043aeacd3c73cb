#include "platform/machine.hpp"

#include <unistd.h>

#include <climits>
#include <fstream>

#include "platform/text.hpp"

namespace zv {

namespace {

std::string read_boot_id() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  if (!(in >> id)) return "";
  return id;
}

// "pid:[4026531836]" names the namespace; its number is what is kept.
std::string read_pid_namespace() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/ns/pid", buf, sizeof buf - 1);
  if (n <= 0) return "";
  const std::string link(buf, static_cast<std::size_t>(n));
  const auto open = link.find('[');
  const auto close = link.rfind(']');
  if (open == std::string::npos || close == std::string::npos || close <= open + 1) return "";
  return link.substr(open + 1, close - open - 1);
}

}  // namespace

const std::string& machine_id() {
  // A process keeps its boot and its PID namespace for its whole life.
  static const std::string id = [] {
    const std::string boot = read_boot_id();
    const std::string ns = read_pid_namespace();
    return boot.empty() || ns.empty() ? std::string() : boot + ":" + ns;
  }();
  return id;
}

bool is_this_machine(const std::string& host, const std::string& machine) {
  return !machine.empty() && machine == machine_id() && host == host_name();
}

}  // namespace zv
