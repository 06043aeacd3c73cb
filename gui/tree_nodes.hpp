// The nodes of a tree in the order users number them: depth first, every
// node followed by all its descendants before its next sibling. Node n is
// entry n, so reading a node's title or depth costs no walk.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace gui {

class TreeNodes {
 public:
  struct Node {
    std::string title;
    int depth = 0;
    bool branch = true;
    std::optional<std::string> userdata;
  };

  int count() const { return static_cast<int>(nodes_.size()); }
  bool contains(int id) const { return id >= 0 && id < count(); }
  const Node* node(int id) const { return contains(id) ? &nodes_[id] : nullptr; }
  Node* node(int id) { return contains(id) ? &nodes_[id] : nullptr; }

  // Where a node added at node `at` goes: on a branch it becomes the first
  // child, on a leaf the next sibling; on an empty tree, at 0, the root.
  // Nothing (the write is ignored) for a node that does not exist or for a
  // sibling of the root.
  struct Place {
    int id;           // the new node's number
    int parent;       // -1 for the root
    int child_index;  // its position among the parent's children
  };
  std::optional<Place> place_for_add(int at) const;
  // Adds the node at a place from place_for_add; later numbers move up by one.
  void add(const Place& place, bool branch, std::string title);

  // [id, end): node id and its descendants.
  int subtree_end(int id) const;
  void remove(int first, int end);
  void clear() { nodes_.clear(); }

  int parent(int id) const;
  // The position of node id among its parent's children.
  int child_index(int id) const;

 private:
  std::vector<Node> nodes_;
};

}  // namespace gui
