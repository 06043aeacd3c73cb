#include "runs/run_tests.hpp"

#include <unistd.h>

#include <stdexcept>

#include "stores/identity.hpp"

namespace runs {

std::string task_key(const args::ArgTable& flags) {
  std::string key = "(";
  bool first = true;
  for (const auto& [option, value] : flags) {
    if (!first) key += ' ';
    first = false;
    key += "(" + option + " " + value.text + ")";
  }
  key += ") ";
  key += stores::host_name();
  key += " " + std::to_string(::getpid());
  return key;
}

std::string like_escape(const std::string& key) {
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

void run_tests(const std::string&, const std::string&, const std::optional<std::string>&,
               const std::string&, args::ArgTable&, zelvar::area&, int) {
  throw std::runtime_error("run_tests: not yet");
}

void build_test_records(std::vector<std::string>&, std::vector<std::string>&,
                        const tests::Registry&, tests::TestRecords&, const zelvar::area&) {
  throw std::runtime_error("build_test_records: not yet");
}

void run_tests_queue(int, const std::string&, tests::TestRecords&, const keys::KeyValList&,
                     const args::ArgTable&, const std::optional<std::string>&,
                     const std::vector<std::string>&, std::optional<int>, const tests::Registry&,
                     const zelvar::area&) {
  throw std::runtime_error("run_tests_queue: not yet");
}

QueueStats last_queue_stats() { return {}; }

}  // namespace runs
