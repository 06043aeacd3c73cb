// The reader recognises its common line kinds by hand for speed. These tests
// hold it to the line patterns themselves: random files are read by the
// reader and by a plain model that tries every pattern in order, and the
// tables must agree. Lines into which an inline form put a line break go
// through the same comparison.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "common/config_write.hpp"
#include "common/configf.hpp"
#include "common/debug.hpp"
#include "common/expand.hpp"
#include "platform/regex.hpp"
#include "testing/support.hpp"

using configf::AllowSystem;
using configf::ConfigTable;
using configf::ConfigValue;
using zv::regex::Pattern;
using zvtest::TempDir;

namespace {

std::string dump(const ConfigTable& t) {
  std::string s;
  for (const auto& name : t.section_names()) {
    s += "[" + name + "]\n";
    for (const auto& [k, v] : configf::get_section(t, name))
      s += "  <" + k + "> = " + (v.is_false() ? std::string("#f") : "<" + v.text() + ">") + "\n";
  }
  return s;
}

// The reader as a list of patterns tried in order, nothing recognised by
// hand. Only what these tests generate is modelled: no includes that exist,
// no environment sections, commands not allowed.
ConfigTable model_read(const std::string& data) {
  const Pattern comment = Pattern::get(configf::comment_rx);
  const Pattern blank = Pattern::get(configf::blank_l_rx);
  const Pattern setting = Pattern::get(configf::settings);
  const Pattern include = Pattern::get(configf::include_rx);
  const Pattern section = Pattern::get(configf::section_rx);
  const Pattern key_sys = Pattern::get(configf::key_sys_pr);
  const Pattern key_val = Pattern::get(configf::key_val_pr);
  const Pattern cont = Pattern::get(configf::cont_ln_rx);
  const Pattern trailing = Pattern::get(R"(\s+$)");

  std::vector<std::string> physical;
  for (std::size_t pos = 0; pos < data.size();) {
    std::size_t nl = data.find('\n', pos);
    std::size_t end = nl == std::string::npos ? data.size() : nl;
    std::size_t stop = end > pos && data[end - 1] == '\r' ? end - 1 : end;
    physical.push_back(data.substr(pos, stop - pos));
    pos = end + 1;
  }

  ConfigTable t;
  std::string current = "default";
  std::optional<std::string> var, lead;
  std::map<std::string, std::string> settings;
  auto reset = [&] {
    var.reset();
    lead.reset();
  };
  for (std::size_t i = 0; i < physical.size(); ++i) {
    std::string line = physical[i];
    while (!line.empty() && line.back() == '\\') {
      line.pop_back();
      if (i + 1 == physical.size()) break;
      line += physical[++i];
    }
    line = configf::process_line(line, t, false);
    auto trim = settings.find("trim-trailing-spaces");
    if (trim != settings.end() && trim->second != "no") line = trailing.replace(line, "", false);

    if (comment.matches(line) || blank.matches(line)) {
      reset();
    } else if (auto m = setting.match(line)) {
      settings[m->str(1)] = m->str(2);
      reset();
    } else if (include.matches(line)) {
      reset();
    } else if (auto m = section.match(line)) {
      current = m->str(1);
      reset();
    } else if (key_sys.matches(line)) {
      reset();
    } else if (auto m = key_val.match(line)) {
      t.set(current, m->str(1), m->groups[3] ? ConfigValue(*m->groups[3]) : ConfigValue());
      var = m->str(1);
      lead.reset();
    } else if (auto m = cont.match(line)) {
      if (!var) continue;
      std::string value = configf::lookup(t, current, *var).value_or("#f") + "\n";
      if (lead) value += Pattern::get(*lead).replace(m->str(1), "", false);
      value += m->str(2);
      t.set(current, *var, ConfigValue(value));
      if (!lead) lead = m->str(1);
    } else {
      reset();
    }
  }
  t.remove_section("");
  return t;
}

// Pieces of lines: blanks, brackets, the words the patterns look for, and
// inline forms that put line breaks and tabs into a line.
const std::vector<std::string> pieces = {" ",
                                         " ",
                                         "\t",
                                         "#",
                                         "[",
                                         "]",
                                         "k",
                                         "v",
                                         "\\",
                                         "\r",
                                         "x y",
                                         "echo",
                                         "[system ",
                                         "yes",
                                         "no",
                                         "trim-trailing-spaces ",
                                         "[configf:settings ",
                                         "[include nowhere",
                                         "#{scheme \"\\n\"}",
                                         "#{scheme \"\\n  w\"}",
                                         "#{scheme \"\\t\"}",
                                         "#{scheme \" \"}"};

std::string random_file(std::mt19937& rng) {
  std::uniform_int_distribution<int> lines(1, 8), count(0, 6),
      piece(0, static_cast<int>(pieces.size()) - 1);
  std::string s;
  int n = lines(rng);
  for (int i = 0; i < n; ++i) {
    int k = count(rng);
    for (int j = 0; j < k; ++j) s += pieces[static_cast<std::size_t>(piece(rng))];
    if (i + 1 < n || rng() % 2) s += "\n";
  }
  return s;
}

class ReaderAgainstPatterns : public ::testing::Test {
 protected:
  // Unparsable lines are expected here; level 0 cannot be silenced, so
  // standard error is captured and dropped.
  void SetUp() override {
    debug::set_verbosity(0);
    ::testing::internal::CaptureStderr();
  }
  void TearDown() override {
    ::testing::internal::GetCapturedStderr();
    debug::set_verbosity(1);
  }
  // A fresh file each time: rewriting one file in place costs a disk flush.
  std::string put(const std::string& data) {
    std::string p = dir / ("f" + std::to_string(++serial_) + ".config");
    std::ofstream(p, std::ios::binary) << data;
    return p;
  }
  TempDir dir;

 private:
  int serial_ = 0;
};

}  // namespace

TEST_F(ReaderAgainstPatterns, LineKindsAgreeWithTheLinePatterns) {
  std::mt19937 rng(20261221);
  int disagreements = 0;
  for (int round = 0; round < 1500 && disagreements < 3; ++round) {
    std::string data = random_file(rng);
    std::string path = put(data);
    auto read = configf::read_config(path, nullptr, AllowSystem::no);
    ASSERT_TRUE(read);
    std::string got = dump(*read), want = dump(model_read(data));
    std::filesystem::remove(path);
    if (got != want) {
      ++disagreements;
      ADD_FAILURE() << "file " << ::testing::PrintToString(data) << "\nreader:\n"
                    << got << "patterns:\n"
                    << want;
    }
  }
}

// A table read from a file and written back over it reads back the same,
// and writing it again changes nothing.
TEST_F(ReaderAgainstPatterns, WrittenBackFileReadsAsTheSameTable) {
  const std::vector<std::string> lines = {"[s]", "[t]", "# note", "",        "k a",
                                          "k",   "k  ", "j b c",  "   x",    "     y",
                                          "  z", "\tw", "m b  ",  "[u v]  ", "n  a  b"};
  std::mt19937 rng(4711);
  int failures = 0;
  for (int round = 0; round < 600 && failures < 3; ++round) {
    std::string data;
    int n = 1 + static_cast<int>(rng() % 9);
    for (int i = 0; i < n; ++i) data += lines[rng() % lines.size()] + "\n";
    std::string path = put(data);
    auto first = configf::read_config(path, nullptr, AllowSystem::no);
    configf::write_config(*first, path);
    auto second = configf::read_config(path, nullptr, AllowSystem::no);
    std::string written = zvtest::read_file(path);
    configf::write_config(*second, path);
    std::string again = zvtest::read_file(path);
    std::filesystem::remove(path);
    if (dump(*first) != dump(*second) || written != again) {
      ++failures;
      ADD_FAILURE() << "file " << ::testing::PrintToString(data) << "\nwritten "
                    << ::testing::PrintToString(written) << "\nagain "
                    << ::testing::PrintToString(again) << "\nfirst:\n"
                    << dump(*first) << "second:\n"
                    << dump(*second);
    }
  }
}
