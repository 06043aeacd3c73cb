/*
 * Finds, adds and removes nodes of a tree widget by their path of titles, while the widget itself
 * knows them by number. The walks rely on a node's descendants following it directly, at greater
 * depths. An insert shifts later numbers, so a number is good only until the tree changes and is
 * looked up afresh after each insert.
 */
#include "dashboard/panels/tree.hpp"

#include <atomic>
#include <charconv>
#include <iostream>

#include "common/debug.hpp"

namespace tree {

namespace {

// Relaxed ordering is enough because the count guards no other data.
std::atomic<std::uint64_t> reads{0};

std::optional<std::string> node_attr(gui::Handle obj, const char* name, int n) {
  reads.fetch_add(1, std::memory_order_relaxed);
  return gui::get(obj, name + std::to_string(n));
}

// Gives nothing for a missing attribute or for text that is not wholly a number, such as "2x". The
// open-ended loops below take that as the end of the tree and stop.
std::optional<int> node_depth(gui::Handle obj, int n) {
  const auto d = node_attr(obj, "DEPTH", n);
  if (!d) return std::nullopt;
  int depth = 0;
  const auto r = std::from_chars(d->data(), d->data() + d->size(), depth);
  if (r.ec != std::errc() || r.ptr != d->data() + d->size()) return std::nullopt;
  return depth;
}

}  // namespace

std::uint64_t attribute_reads() { return reads.load(std::memory_order_relaxed); }

std::optional<int> find_node(gui::Handle obj, const path& p) {
  if (p.empty()) return std::nullopt;
  std::size_t element = 0;
  int depth = 0;
  // Example with the titles top, a, x, b, x at depths 0, 1, 2, 1, 2: for top/b/x, node 0 matches,
  // nodes 1 and 2 are passed over, node 3 matches b and node 4 is returned. For top/a/y, node 3
  // has depth 1 while 2 is wanted, so a's subtree is over and the search ends.
  for (int n = 0;; ++n) {
    const auto node_depth_n = node_depth(obj, n);
    if (!node_depth_n) return std::nullopt;  // past the last node
    const auto title = node_attr(obj, "TITLE", n);
    if (*node_depth_n == depth && title == p[element]) {
      if (element + 1 == p.size()) return n;
      ++element;
      ++depth;
    } else if (depth > *node_depth_n) {
      return std::nullopt;  // left the subtree the title would be in
    }
  }
}

bool add_node(gui::Handle obj, const std::string& top, const path& nodelst,
              const std::optional<std::string>& userdata) {
  const auto title0 = node_attr(obj, "TITLE", 0);
  if (!title0 || title0->empty()) gui::set(obj, "ADDBRANCH0", top);
  // Read again after the insert, which catches both a tree that has another top and an insert that
  // did not take.
  if (node_attr(obj, "TITLE", 0) != top) {
    std::cout << "ERROR: top name " << top << " doesn't match "
              << debug::concat(node_attr(obj, "TITLE", 0)) << std::endl;
    return false;
  }
  if (nodelst.empty()) return true;
  // The node added last: when the next pass does not find it, the tree did
  // not put it where it was asked to, and adding it again would not end.
  std::optional<path> added;
  std::size_t inserts = 0;
  // Each pass adds at most one node. For a/b under a bare top, the first pass adds a and starts
  // over; the second finds a, looks up its number and adds b under it.
  while (true) {
    path prefix{top};
    for (std::size_t i = 0; i < nodelst.size(); ++i) {
      path extended = prefix;
      extended.push_back(nodelst[i]);
      const auto parent = find_node(obj, prefix);
      const auto node = find_node(obj, extended);
      if (node) {
        if (i + 1 == nodelst.size()) return true;
        prefix = std::move(extended);
        continue;
      }
      if (!parent || added == extended || inserts == nodelst.size()) {
        std::cout << "ERROR: tree node " << nodelst[i] << " was not added under "
                  << debug::concat(prefix) << std::endl;
        return false;
      }
      gui::set(obj, "ADDBRANCH" + std::to_string(*parent), nodelst[i]);
      if (userdata) gui::set(obj, "USERDATA" + std::to_string(*parent), *userdata);
      ++inserts;
      if (i + 1 == nodelst.size()) return true;
      added = std::move(extended);
      break;  // every later node number has moved: walk again from the top
    }
  }
}

path node_to_path(gui::Handle obj, int nodenum) {
  if (nodenum < 0 || !node_depth(obj, nodenum)) return {};
  path out;
  for (int n = 0;; ++n) {
    const auto d = node_depth(obj, n);
    if (!d) return {};
    const auto title = node_attr(obj, "TITLE", n);
    // Cuts the path back to the node's ancestors. After top, a, x at depths 0, 1, 2, a node b at
    // depth 1 shortens the path to top, and the result is top/b.
    if (!out.empty() && out.size() > static_cast<std::size_t>(*d)) out.resize(*d);
    out.push_back(title.value_or(""));
    if (n >= nodenum) return out;
  }
}

void delete_node(gui::Handle obj, const std::string& top, const path& node_path) {
  // The given path leaves out the top title, so an empty one means the top node itself. A path
  // that is not found is only logged.
  path full{top};
  full.insert(full.end(), node_path.begin(), node_path.end());
  const auto n = find_node(obj, full);
  std::cout << "Found node to remove " << debug::concat(n) << " for path " << top << " "
            << debug::concat(node_path) << std::endl;
  if (n) gui::set(obj, "DELNODE" + std::to_string(*n), "SELECTED");
}

}  // namespace tree
