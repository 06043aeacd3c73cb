// A GUI tree treated as a tree of titled nodes addressed by paths of titles
// from the top node down. Nothing is kept here: every question reads the
// tree's node attributes again, since node numbers change with every insert.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gui/gui.hpp"

namespace tree {

using path = std::vector<std::string>;

// The number of the node reached by the path (its first title the top
// node's); nothing for an empty path or one that is not in the tree. Of
// siblings titled alike the first in node order wins.
std::optional<int> find_node(gui::Handle obj, const path& p);

// Adds the missing nodes of top followed by nodelst, each as the first child
// of its parent; gives true when the path exists at the end. A tree without
// a top node gets top as its top node. When the top node has another title
// it prints an ERROR line on standard output, adds nothing and gives false.
// With userdata, each parent that gets a node gets USERDATA as well.
bool add_node(gui::Handle obj, const std::string& top, const path& nodelst,
              const std::optional<std::string>& userdata = std::nullopt);

// The titles from the top node down to node nodenum; empty for a node that
// does not exist.
path node_to_path(gui::Handle obj, int nodenum);

// Prints the node found for top followed by node_path on standard output
// and removes it with its descendants (nothing when none matched).
void delete_node(gui::Handle obj, const std::string& top, const path& node_path);

// The node attributes read by these procedures so far (for the benchmark).
std::uint64_t attribute_reads();

}  // namespace tree
