// The tree on the recording backend: depth-first numbering, adding and
// removing nodes, node attributes and the selection callback.
#include <gtest/gtest.h>

#include "gui/gui.hpp"
#include "gui/testing.hpp"

namespace {

using gui::get;
using gui::set;

struct TreeTest : ::testing::Test {
  gui::testing::Recorder rec;
  gui::Handle t = gui::tree();
  std::vector<std::string> titles() {
    std::vector<std::string> out;
    const int n = std::stoi(get(t, "COUNT").value());
    for (int i = 0; i < n; ++i)
      out.push_back(get(t, "TITLE" + std::to_string(i)).value() + "/" +
                    get(t, "DEPTH" + std::to_string(i)).value());
    return out;
  }
};

using Titles = std::vector<std::string>;

TEST_F(TreeTest, NodesAreNumberedDepthFirst) {
  EXPECT_EQ(get(t, "COUNT"), "0");
  EXPECT_EQ(get(t, "TITLE0"), std::nullopt);
  set(t, "ADDBRANCH0", "Runs");
  EXPECT_EQ(titles(), (Titles{"Runs/0"}));
  set(t, "ADDBRANCH0", "t1");
  set(t, "ADDBRANCH1", "r1");
  EXPECT_EQ(titles(), (Titles{"Runs/0", "t1/1", "r1/2"}));
  set(t, "ADDBRANCH0", "t0");  // the root's new first child
  EXPECT_EQ(titles(), (Titles{"Runs/0", "t0/1", "t1/1", "r1/2"}));
  EXPECT_EQ(get(t, "TITLE9"), std::nullopt);
  EXPECT_EQ(get(t, "DEPTH9"), std::nullopt);
  EXPECT_EQ(get(t, "KIND3"), "BRANCH");

  set(t, "USERDATA3", "run-id: 7");
  EXPECT_EQ(get(t, "USERDATA3"), "run-id: 7");
  EXPECT_EQ(get(t, "USERDATA2"), std::nullopt);

  // On a branch the new node is its first child, on a leaf its next sibling.
  set(t, "ADDLEAF3", "leaf");
  EXPECT_EQ(titles(), (Titles{"Runs/0", "t0/1", "t1/1", "r1/2", "leaf/3"}));
  EXPECT_EQ(get(t, "KIND4"), "LEAF");
  set(t, "ADDLEAF4", "leaf2");
  EXPECT_EQ(titles(), (Titles{"Runs/0", "t0/1", "t1/1", "r1/2", "leaf/3", "leaf2/3"}));
  EXPECT_EQ(get(t, "USERDATA3"), "run-id: 7");  // moved with its node

  // Writes to nodes that do not exist are ignored.
  set(t, "ADDBRANCH17", "x");
  set(t, "TITLE17", "x");
  EXPECT_EQ(get(t, "COUNT"), "6");

  set(t, "DELNODE2", "SELECTED");  // t1 with r1 and both leaves
  EXPECT_EQ(titles(), (Titles{"Runs/0", "t0/1"}));
  set(t, "ADDBRANCH1", "a");
  set(t, "ADDBRANCH2", "b");
  set(t, "DELNODE1", "CHILDREN");
  EXPECT_EQ(titles(), (Titles{"Runs/0", "t0/1"}));
  set(t, "DELNODE", "ALL");
  EXPECT_EQ(get(t, "COUNT"), "0");
}

TEST_F(TreeTest, NameIsTheRootsTitle) {
  set(t, "NAME", "Runs");
  EXPECT_EQ(titles(), (Titles{"Runs/0"}));
  EXPECT_EQ(gui::testing::find("tree", "Runs"), std::vector<gui::Handle>{t});
  set(t, "ADDBRANCH0", "t1");
  set(t, "NAME", "All runs");
  EXPECT_EQ(titles(), (Titles{"All runs/0", "t1/1"}));
  // Only a tree's NAME makes nodes.
  gui::Handle l = gui::label("x");
  set(l, "NAME", "Runs");
  EXPECT_EQ(get(l, "COUNT"), std::nullopt);
}

TEST_F(TreeTest, SelectionFiresOnlyForTheUser) {
  std::vector<std::pair<int, int>> seen;
  gui::set_callback(t, "SELECTION_CB", [&](gui::Handle, const gui::Event& ev) {
    seen.emplace_back(ev.id, ev.state);
    return gui::DEFAULT;
  });
  set(t, "ADDBRANCH0", "Runs");
  set(t, "ADDBRANCH0", "t1");
  set(t, "ADDBRANCH1", "r1");
  set(t, "VALUE", "1");
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(get(t, "VALUE"), "1");
  gui::testing::select_node(t, 2);
  gui::testing::fire(t, "SELECTION_CB", {{"id", zv::Value(0)}});
  gui::testing::select_node(t, 5);  // no such node
  EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{2, 1}, {0, 1}}));
  EXPECT_EQ(get(t, "VALUE"), "0");

  // The selection follows its node when numbers move.
  gui::testing::select_node(t, 2);
  set(t, "ADDBRANCH0", "t0");
  EXPECT_EQ(get(t, "VALUE"), "3");
  set(t, "DELNODE2", "SELECTED");
  EXPECT_EQ(get(t, "VALUE"), "-1");
}

}  // namespace
