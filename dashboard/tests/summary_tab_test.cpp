// The Summary tab over a scratch area with its own zelvar.config, on the
// recording backend: the layout, the configuration views as the file reads
// with its commands not run, and a file gone before the tab is built.
#include "dashboard/summary_tab.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/configf.hpp"
#include "gui/element.hpp"
#include "tabs_fixture.hpp"

namespace {

using namespace tabtest;

// Handles of the direct children in layout order, read from the element tree itself because the
// tests check nesting as well as content.
std::vector<gui::Handle> children(gui::Handle h) {
  std::vector<gui::Handle> out;
  for (const auto& c : gui::detail::lookup(h)->children) out.push_back(c->handle());
  return out;
}
// The checked at() throws when a child is missing, so a changed layout fails the test instead of
// reading past the end.
gui::Handle child(gui::Handle h, std::size_t i) { return children(h).at(i); }
std::string title(gui::Handle h) { return gui::get(h, "TITLE").value_or(""); }
// The matrix of a section view (a label above it).
gui::Handle section(gui::Handle view) { return child(view, 1); }

// Area is a base class, so its scratch directory exists before the two paths below are built from
// it. It also supplies the fake clock, the recorder and the cleanup of the dashboard's values.
struct SummaryTab : ::testing::Test, Area {
  std::string counter = (a.dir / "counter").string();
  std::string config = (a.dir / "zelvar.config").string();

  // The value of counted is a shell command with a side effect: each time it runs, it appends a
  // line to the counter file. That makes a command run by a configuration read visible afterwards.
  void SetUp() override {
    std::ofstream(config) << "[fields]\na TEXT\nb TEXT\n\n"
                          << "[setup]\nlinktree " << (a.dir / "lt").string() << "\n"
                          << "counted [system echo x >> " << counter << "; echo v]\n\n"
                          << "[server]\ntimeout 10\n";
  }
  // The number of times the command has run; 0 when the counter file does not exist yet.
  int counted() {
    std::ifstream in(counter);
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
};

TEST_F(SummaryTab, LayoutAndTheConfigurationAsReadWithoutCommands) {
  // The start-up's own read runs the command.
  ASSERT_TRUE(configf::read_config(config, nullptr, configf::AllowSystem::yes));
  // The count must be 1 first. Without this proof that the command works when allowed, an
  // unchanged count after the tab is built would show nothing.
  const int before = counted();
  ASSERT_EQ(before, 1);

  const gui::Handle tab = dashboard::summary(*h, a.area);
  EXPECT_EQ(counted(), before);
  // Building the tab also installs these two refresh functions; the fixture sets them back to null
  // after each test.
  EXPECT_TRUE(dashboard::update_servers_table);
  EXPECT_TRUE(dashboard::update_summary_tab);

  ASSERT_EQ(gui::kind(tab), "vbox");
  const auto parts = children(tab);
  ASSERT_EQ(parts.size(), 3u);
  ASSERT_EQ(gui::kind(parts[0]), "split");
  EXPECT_EQ(gui::get(parts[0], "VALUE"), "500");
  // The split holds two frames, general information on the left and the server matrix on the
  // right.
  const gui::Handle general = child(parts[0], 0), server = child(parts[0], 1);
  EXPECT_EQ(title(general), "General Info");
  EXPECT_EQ(title(server), "Server");
  EXPECT_EQ(gui::kind(child(server, 0)), "matrix");

  const gui::Handle path_row = child(child(general, 0), 0);
  EXPECT_EQ(title(child(path_row, 0)), "Area Path");
  const gui::Handle path_box = child(path_row, 1);
  // The path box is reached in two ways, by its place in the tree and by its name, and both must
  // give the same element.
  EXPECT_EQ(gui::testing::find("text", "area-path"), std::vector<gui::Handle>{path_box});
  EXPECT_EQ(gui::get(path_box, "VALUE"), a.area.path);
  EXPECT_EQ(gui::get(path_box, "EXPAND"), "HORIZONTAL");
  // The key matrix has one line for each entry of [fields], here a and b.
  const gui::Handle keys = child(child(child(general, 0), 1), 0);
  EXPECT_EQ(gui::get(keys, "NUMLIN"), "2");
  EXPECT_EQ(at(keys, 1, 1), "a");
  EXPECT_EQ(at(keys, 2, 1), "b");

  EXPECT_EQ(title(parts[1]), "Zelvar config settings");
  // The first child is the setup view; the second groups the server view with the disks view.
  const gui::Handle settings = child(parts[1], 0);
  const gui::Handle setup = section(child(settings, 0));
  const gui::Handle srv = section(child(child(settings, 1), 0));
  const gui::Handle disks = section(child(child(settings, 1), 1));
  EXPECT_EQ((Strings{at(setup, 0, 0), at(setup, 0, 1), at(setup, 1, 0)}),
            (Strings{"Varname", "Value", "linktree"}));
  // The command's key is not set when commands are off.
  EXPECT_EQ(gui::get(setup, "NUMLIN"), "1");
  EXPECT_EQ((Strings{at(srv, 0, 0), at(srv, 0, 1), at(srv, 1, 0), at(srv, 1, 1)}),
            (Strings{"Varname", "Value", "timeout", "10"}));
  EXPECT_EQ((Strings{at(disks, 0, 0), at(disks, 0, 1)}), (Strings{"Disk area", "Path"}));
  // The file has no section for disks, so that matrix keeps its headers over zero lines.
  EXPECT_EQ(gui::get(disks, "NUMLIN"), "0");

  EXPECT_EQ(title(parts[2]), "Run statistics");
}

TEST_F(SummaryTab, AConfigurationGoneSinceStartUpGivesEmptyMatrices) {
  // SetUp has written the file, so removing it here is the case of a configuration that vanishes
  // between start-up and the building of the tab.
  std::filesystem::remove(config);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const gui::Handle tab = dashboard::summary(*h, a.area);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
  EXPECT_EQ(err.find("ERROR"), std::string::npos) << err;
  const auto parts = children(tab);
  // The same path through the tree as with a full configuration: a missing file empties the
  // matrices but keeps the layout.
  const gui::Handle keys = child(child(child(child(parts[0], 0), 0), 1), 0);
  EXPECT_EQ(gui::get(keys, "NUMLIN"), "0");
  EXPECT_EQ(at(keys, 0, 1), "Key Name");
  const gui::Handle settings = child(parts[1], 0);
  for (const gui::Handle m : {section(child(settings, 0)), section(child(child(settings, 1), 0)),
                              section(child(child(settings, 1), 1))}) {
    EXPECT_EQ(gui::get(m, "NUMLIN"), "0");
    // The headers are written even when there are no lines to show.
    EXPECT_FALSE(at(m, 0, 0).empty());
  }
  EXPECT_TRUE(dashboard::update_servers_table);
  EXPECT_TRUE(dashboard::update_summary_tab);
}

}  // namespace
