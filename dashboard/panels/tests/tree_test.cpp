// The tree helpers on the recording backend's tree: finding, adding and
// removing nodes by paths of titles, and a node's path.
#include "dashboard/panels/tree.hpp"

#include <gtest/gtest.h>

#include "gui/gui.hpp"
#include "gui/testing.hpp"

namespace {

using tree::path;

struct TreeHelpers : ::testing::Test {
  gui::testing::Recorder rec;
  gui::Handle t = gui::tree();

  // Writes of the log whose name starts with prefix, as "NAME=value".
  std::vector<std::string> writes(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& w : gui::testing::writes())
      if (w.name.rfind(prefix, 0) == 0) out.push_back(w.name + "=" + w.value);
    return out;
  }
  std::vector<std::string> titles() {
    std::vector<std::string> out;
    for (int n = 0; auto title = gui::get(t, "TITLE" + std::to_string(n)); ++n)
      out.push_back(*title + "/" + gui::get(t, "DEPTH" + std::to_string(n)).value());
    return out;
  }
  // add_node with standard output captured.
  std::pair<bool, std::string> add(const std::string& top, const path& p,
                                   const std::optional<std::string>& userdata = std::nullopt) {
    ::testing::internal::CaptureStdout();
    const bool ok = tree::add_node(t, top, p, userdata);
    return {ok, ::testing::internal::GetCapturedStdout()};
  }
};

using Strings = std::vector<std::string>;

TEST_F(TreeHelpers, AddFindAndPathOnARunsTree) {
  gui::set(t, "ADDBRANCH0", "Runs");
  gui::testing::clear_writes();
  EXPECT_EQ(add("Runs", {"t1", "r1"}), std::make_pair(true, std::string()));
  EXPECT_EQ(titles(), (Strings{"Runs/0", "t1/1", "r1/2"}));
  EXPECT_EQ(writes("ADDBRANCH"), (Strings{"ADDBRANCH0=t1", "ADDBRANCH1=r1"}));
  EXPECT_EQ(tree::find_node(t, {"Runs", "t1", "r1"}), 2);
  EXPECT_EQ(tree::node_to_path(t, 2), (path{"Runs", "t1", "r1"}));

  // Again: nothing added.
  gui::testing::clear_writes();
  EXPECT_EQ(add("Runs", {"t1", "r1"}).first, true);
  EXPECT_TRUE(writes("ADDBRANCH").empty());

  // A sibling path shares its existing prefix.
  EXPECT_TRUE(add("Runs", {"t1", "r2"}).first);
  EXPECT_TRUE(add("Runs", {"t2"}).first);
  EXPECT_EQ(titles(), (Strings{"Runs/0", "t2/1", "t1/1", "r2/2", "r1/2"}));
  EXPECT_EQ(tree::node_to_path(t, 4), (path{"Runs", "t1", "r1"}));
  EXPECT_EQ(tree::node_to_path(t, 1), (path{"Runs", "t2"}));
  EXPECT_EQ(tree::find_node(t, {"Runs", "t2", "r1"}), std::nullopt);
  EXPECT_EQ(tree::add_node(t, "Runs", {}), true);
}

TEST_F(TreeHelpers, UserdataGoesOnTheParentsOfTheAddedNodes) {
  gui::set(t, "ADDBRANCH0", "Runs");
  gui::testing::clear_writes();
  EXPECT_TRUE(add("Runs", {"t1", "r1"}, "run-id: 7").first);
  EXPECT_EQ(writes("USERDATA"), (Strings{"USERDATA0=run-id: 7", "USERDATA1=run-id: 7"}));
  EXPECT_EQ(gui::get(t, "USERDATA2"), std::nullopt);
}

TEST_F(TreeHelpers, AnEmptyTreeGetsItsTopNode) {
  EXPECT_TRUE(add("Runs", {"a", "b", "c"}).first);
  EXPECT_EQ(titles(), (Strings{"Runs/0", "a/1", "b/2", "c/3"}));
  // The top node and at most one node per element of the path.
  EXPECT_EQ(writes("ADDBRANCH"),
            (Strings{"ADDBRANCH0=Runs", "ADDBRANCH0=a", "ADDBRANCH1=b", "ADDBRANCH2=c"}));
}

TEST_F(TreeHelpers, AnotherTopIsRefused) {
  gui::set(t, "ADDBRANCH0", "Runs");
  gui::testing::clear_writes();
  EXPECT_EQ(add("Tests", {"t1"}),
            std::make_pair(false, std::string("ERROR: top name Tests doesn't match Runs\n")));
  EXPECT_TRUE(gui::testing::writes().empty());
}

TEST_F(TreeHelpers, FindAndPathEdges) {
  EXPECT_EQ(tree::find_node(t, {"Runs"}), std::nullopt);  // no nodes at all
  EXPECT_EQ(tree::node_to_path(t, 0), path{});
  gui::set(t, "ADDBRANCH0", "Runs");
  gui::set(t, "ADDBRANCH0", "x");
  gui::set(t, "ADDBRANCH1", "inner");
  gui::set(t, "ADDBRANCH0", "x");  // a second x, before the first
  ASSERT_EQ(titles(), (Strings{"Runs/0", "x/1", "x/1", "inner/2"}));
  EXPECT_EQ(tree::find_node(t, {}), std::nullopt);
  EXPECT_EQ(tree::find_node(t, {"Runs"}), 0);
  EXPECT_EQ(tree::find_node(t, {"Other"}), std::nullopt);
  EXPECT_EQ(tree::find_node(t, {"Runs", "x"}), 1);  // the first in node order
  // Only the first x is looked in: the walk leaves its subtree.
  EXPECT_EQ(tree::find_node(t, {"Runs", "x", "inner"}), std::nullopt);
  EXPECT_EQ(tree::node_to_path(t, 0), path{"Runs"});
  EXPECT_EQ(tree::node_to_path(t, 3), (path{"Runs", "x", "inner"}));
  EXPECT_EQ(tree::node_to_path(t, 99), path{});
  EXPECT_EQ(tree::node_to_path(t, -1), path{});
}

TEST_F(TreeHelpers, DeleteByPath) {
  gui::set(t, "ADDBRANCH0", "Runs");
  ASSERT_TRUE(add("Runs", {"t1", "r1"}).first);
  ::testing::internal::CaptureStdout();
  tree::delete_node(t, "Runs", {"t1"});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Found node to remove 1 for path Runs (t1)\n");
  EXPECT_EQ(titles(), (Strings{"Runs/0"}));
  ASSERT_TRUE(add("Runs", {"t0"}).first);

  gui::testing::clear_writes();
  ::testing::internal::CaptureStdout();
  tree::delete_node(t, "Runs", {"t1", "r1"});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Found node to remove #f for path Runs (t1 r1)\n");
  EXPECT_TRUE(writes("DELNODE").empty());
  EXPECT_EQ(titles(), (Strings{"Runs/0", "t0/1"}));
}

// A tree that puts a new branch somewhere else than where it was asked: the
// helper stops with an ERROR line instead of adding the node again and again.
TEST_F(TreeHelpers, ANodeThatDoesNotAppearEndsTheWalk) {
  gui::set(t, "ADDBRANCH0", "Runs");
  gui::set(t, "ADDBRANCH0", "t1");
  // A leaf takes ADDBRANCH as its next sibling, not as its first child.
  gui::set(t, "DELNODE1", "SELECTED");
  gui::set(t, "ADDLEAF0", "t1");
  ASSERT_EQ(gui::get(t, "KIND1"), "LEAF");
  gui::testing::clear_writes();
  const auto [ok, out] = add("Runs", {"t1", "r1", "x"});
  EXPECT_FALSE(ok);
  EXPECT_EQ(out, "ERROR: tree node r1 was not added under (Runs t1)\n");
  EXPECT_EQ(writes("ADDBRANCH"), (Strings{"ADDBRANCH1=r1"}));
}

}  // namespace
