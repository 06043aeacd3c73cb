// The key, section and general-information matrices over a configuration
// read from a real file, on the recording backend.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "common/configf.hpp"
#include "common/program.hpp"
#include "dashboard/panels/summary_views.hpp"
#include "gui/element.hpp"
#include "gui/testing.hpp"
#include "stores/identity.hpp"
#include "testing/support.hpp"

namespace {

struct ConfigViews : ::testing::Test {
  gui::testing::Recorder rec;
  zvtest::TempDir tmp;

  configf::ConfigTable read(const std::string& text) {
    const std::string path = tmp / "zelvar.config";
    // The unnamed stream is destroyed at the end of this statement, which writes the text out and
    // closes the file before it is read below.
    std::ofstream(path) << text;
    auto t = configf::read_config(path, nullptr, configf::AllowSystem::no);
    if (!t) throw std::runtime_error("configuration not read");
    return *t;
  }
  // An absent attribute reads as "", so expecting "" here does not tell an unset cell from an
  // empty one.
  static std::string at(gui::Handle m, const std::string& c) { return gui::get(m, c).value_or(""); }
};

TEST_F(ConfigViews, KeysMatrixListsTheFieldsInOrderUnderKeyName) {
  // The setup section is there to show that its key does not become a line: NUMLIN must stay 2.
  const auto cfg = read("[fields]\narch TEXT\nos TEXT\n\n[setup]\nlinktree /x\n");
  const gui::Handle m = dcommon::keys_matrix(cfg);
  EXPECT_EQ(gui::kind(m), "matrix");
  EXPECT_EQ(at(m, "0:1"), "Key Name");
  EXPECT_EQ(at(m, "1:0"), "1");
  EXPECT_EQ(at(m, "1:1"), "arch");
  EXPECT_EQ(at(m, "2:0"), "2");
  EXPECT_EQ(at(m, "2:1"), "os");
  for (const auto& [name, value] :
       std::vector<std::pair<const char*, const char*>>{{"WIDTH0", "0"},
                                                        {"WIDTHDEF", "40"},
                                                        {"NUMLIN", "2"},
                                                        {"NUMCOL", "1"},
                                                        {"NUMLIN_VISIBLE", "2"},
                                                        {"NUMCOL_VISIBLE", "1"},
                                                        {"ALIGNMENT1", "ALEFT"},
                                                        {"EXPAND", "YES"}})
    EXPECT_EQ(gui::get(m, name), value) << name;
  // The values are not shown, and WIDTHDEF comes after the cells.
  EXPECT_EQ(at(m, "1:2"), "");
  // The recorder keeps the writes in order, so the last one tells what was set after the cells.
  const auto w = gui::testing::writes();
  ASSERT_FALSE(w.empty());
  EXPECT_EQ(w.back().name, "WIDTHDEF");

  ::testing::internal::CaptureStdout();
  gui::testing::click_cell(m, 1, 1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "obj: " + gui::to_text(m) + " lin: 1 col: 1 status: B1\n");
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(gui::to_text(m).rfind("#<matrix ", 0), 0u);
}

TEST_F(ConfigViews, NoFieldsSectionGivesNoLines) {
  // A missing section is no error: the matrix keeps its title and has zero lines.
  const gui::Handle m = dcommon::keys_matrix(read("[setup]\nlinktree /x\n"));
  EXPECT_EQ(gui::get(m, "NUMLIN"), "0");
  EXPECT_EQ(at(m, "0:1"), "Key Name");
}

TEST_F(ConfigViews, SectionMatrixShowsNamesAndValuesUnderTheCallersTitles) {
  const auto cfg =
      read("[disks]\ndisk0 /data/d0\ndisk1 /data/d1\n\n[server]\nrequired\nport 5000\n");
  // One call and its result: label is the text expected above the matrix, and lines are the name
  // and value pairs in the order of the configuration.
  struct Case {
    std::string section;
    std::optional<std::string> title;
    std::string label;
    std::vector<std::pair<std::string, std::string>> lines;
  };
  const Case cases[] = {
      {"disks",
       std::nullopt,
       "Settings from [disks]",
       {{"disk0", "/data/d0"}, {"disk1", "/data/d1"}}},
      {"disks", "X", "X", {{"disk0", "/data/d0"}, {"disk1", "/data/d1"}}},
      // A key set without a value: an empty cell.
      {"server", std::nullopt, "Settings from [server]", {{"required", ""}, {"port", "5000"}}},
      {"absent", std::nullopt, "Settings from [absent]", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.section + " " + c.label);
    const gui::Handle box = dcommon::section_matrix(cfg, c.section, "Disk area", "Path", c.title);
    ASSERT_EQ(gui::kind(box), "vbox");
    // The box's children are reached through the toolkit's own element, in their order from top to
    // bottom: the label, then the matrix.
    const auto& children = gui::detail::lookup(box)->children;
    // Fatal, because the next statement indexes both children.
    ASSERT_EQ(children.size(), 2u);
    const gui::Handle lbl = children[0]->handle(), m = children[1]->handle();
    EXPECT_EQ(gui::kind(lbl), "label");
    EXPECT_EQ(gui::get(lbl, "TITLE"), c.label);
    EXPECT_EQ(gui::get(lbl, "EXPAND"), "HORIZONTAL");
    ASSERT_EQ(gui::kind(m), "matrix");
    EXPECT_EQ(at(m, "0:0"), "Disk area");
    EXPECT_EQ(at(m, "0:1"), "Path");
    EXPECT_EQ(gui::get(m, "WIDTH1"), "200");
    EXPECT_EQ(gui::get(m, "SCROLLBAR"), "YES");
    // Comparing the count as well catches surplus lines, which the loop below would not look at.
    // For the absent section it is 0 and the loop does not run.
    EXPECT_EQ(gui::get(m, "NUMLIN"), std::to_string(c.lines.size()));
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      EXPECT_EQ(at(m, std::to_string(i + 1) + ":0"), c.lines[i].first);
      EXPECT_EQ(at(m, std::to_string(i + 1) + ":1"), c.lines[i].second);
    }
  }
}

TEST_F(ConfigViews, GeneralInfoShowsTheLoginNameAndTheVersionSignature) {
  const gui::Handle m = dcommon::general_info();
  EXPECT_EQ(at(m, "0:1"), "About this Zelvar area");
  EXPECT_EQ(at(m, "1:0"), "User");
  EXPECT_EQ(at(m, "1:1"), stores::login_name());
  // Without this, two empty strings would pass the comparison above.
  EXPECT_FALSE(at(m, "1:1").empty());
  EXPECT_EQ(at(m, "2:0"), "Version");
  const std::string version = at(m, "2:1");
  // The signature is a fixed version, a dash and four lower-case hexadecimal digits.
  EXPECT_TRUE(std::regex_match(version, std::regex(R"(^1\.6014-[0-9a-f]{4}$)"))) << version;
  // The digits must be the first four of the source hash; a shorter hash would make the comparison
  // below meaningless.
  ASSERT_GE(program::fossil_hash().size(), 4u);
  EXPECT_EQ(version.substr(version.size() - 4), program::fossil_hash().substr(0, 4));
  EXPECT_EQ(gui::get(m, "WIDTH1"), "150");
  EXPECT_EQ(gui::get(m, "NUMLIN"), "2");
}

}  // namespace
