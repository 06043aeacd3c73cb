/*
 * Works out places and ranges in the depth-first vector from the depths alone, as no links to
 * parents or children are stored. Place holds plain indices, so it must be used before the nodes
 * change again. Apart from place_for_add, the functions here expect valid numbers and do not check
 * them.
 */
#include "gui/tree_nodes.hpp"

namespace gui {

std::optional<TreeNodes::Place> TreeNodes::place_for_add(int at) const {
  if (nodes_.empty()) {
    if (at != 0) return std::nullopt;
    return Place{0, -1, 0};
  }
  if (!contains(at)) return std::nullopt;
  if (nodes_[at].branch) return Place{at + 1, at, 0};
  const int p = parent(at);
  if (p < 0) return std::nullopt;  // the root has no siblings
  // Past the leaf's own entry, so a new sibling directly follows it.
  return Place{subtree_end(at), p, child_index(at) + 1};
}

void TreeNodes::add(const Place& place, bool branch, std::string title) {
  Node n;
  n.title = std::move(title);
  n.branch = branch;
  n.depth = place.parent < 0 ? 0 : nodes_[place.parent].depth + 1;
  nodes_.insert(nodes_.begin() + place.id, std::move(n));
}

// Depths 0 1 2 2 1 give 4 for node 1: the scan stops at the next depth that is not greater.
int TreeNodes::subtree_end(int id) const {
  const int depth = nodes_[id].depth;
  int end = id + 1;
  while (end < count() && nodes_[end].depth > depth) ++end;
  return end;
}

void TreeNodes::remove(int first, int end) {
  nodes_.erase(nodes_.begin() + first, nodes_.begin() + end);
}

// The nearest earlier node with a smaller depth; the root gets -1.
int TreeNodes::parent(int id) const {
  const int depth = nodes_[id].depth;
  for (int i = id - 1; i >= 0; --i)
    if (nodes_[i].depth < depth) return i;
  return -1;
}

int TreeNodes::child_index(int id) const {
  const int depth = nodes_[id].depth;
  int index = 0;
  // Stops at the parent and skips deeper nodes, counting only earlier siblings.
  for (int i = id - 1; i >= 0 && nodes_[i].depth >= depth; --i)
    if (nodes_[i].depth == depth) ++index;
  return index;
}

}  // namespace gui
