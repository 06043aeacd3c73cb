/*
 * Turns attribute reads and writes on a tree into changes of its node list, and keeps the selected
 * number and the widget in step with them. A value passes check before write uses it, so write
 * parses without testing again. Additions and removals go through add_node and remove_nodes, which
 * change the nodes first, then the selection, and tell the view last. The view is optional:
 * without one the element works on its data alone.
 */
#include "gui/tree_element.hpp"

#include "gui/kinds.hpp"

namespace gui::detail {

namespace {

// The number is required, so a plain TITLE is left to Element.
bool node_attribute(const AttrName& n) {
  return n.number &&
         (n.base == "TITLE" || n.base == "DEPTH" || n.base == "KIND" || n.base == "USERDATA" ||
          n.base == "ADDBRANCH" || n.base == "ADDLEAF" || n.base == "DELNODE");
}

}  // namespace

// Null while there is no peer or the peer is no TreeView; callers test for it.
TreeView* TreeElement::tree_view() const { return dynamic_cast<TreeView*>(peer.get()); }

bool TreeElement::check(const AttrName& n, const std::string& v) {
  if (n.number && (n.base == "DEPTH" || n.base == "KIND")) return false;  // read only
  if (n.is("COUNT")) return false;
  if (n.is("DELNODE")) return iequals(v, "ALL");
  if (n.base == "DELNODE" && n.number)
    return iequals(v, "SELECTED") || iequals(v, "CHILDREN") || iequals(v, "ALL");
  // Only the form is checked here; write ignores the number of a node that does not exist.
  if (n.is("VALUE")) return parse_int(v).has_value();
  if (n.is("ADDEXPANDED")) return parse_yes_no(v).has_value();
  return Element::check(n, v);
}

bool TreeElement::is_action(const AttrName& n) const {
  return (n.number && (n.base == "ADDBRANCH" || n.base == "ADDLEAF" || n.base == "DELNODE")) ||
         n.is("DELNODE");
}

// Unset counts as YES. The parse cannot fail, since check lets only yes or no values through.
bool TreeElement::add_expanded() const {
  auto a = attr("ADDEXPANDED");
  return !a || *parse_yes_no(*a);
}

void TreeElement::add_node(int at, bool branch, const std::string& title) {
  auto place = nodes.place_for_add(at);
  if (!place) return;  // no such node, or a sibling of the root
  nodes.add(*place, branch, title);
  // A node put at or before the selected one moves it up: with 3 selected, an addition at 2 makes
  // it 4. No selection, -1, stays as it is.
  if (selected >= place->id) ++selected;
  if (TreeView* p = tree_view()) p->added(*place);
}

void TreeElement::remove_nodes(int first, int end) {
  if (first >= end) return;
  nodes.remove(first, end);
  // Removing [2, 5) turns a selected 6 into 3 and a selected 3 into -1, while 1 stays.
  if (selected >= end)
    selected -= end - first;
  else if (selected >= first)
    selected = -1;
  if (TreeView* p = tree_view()) p->removed(first, end);
}

bool TreeElement::write(const AttrName& n, const std::string& v) {
  if (n.is("NAME")) {
    // The root's title: makes the root on an empty tree.
    if (nodes.count() == 0) {
      add_node(0, true, v);
    } else {
      nodes.node(0)->title = v;
      if (TreeView* p = tree_view()) p->retitled(0);
    }
    return true;
  }
  if (n.is("DELNODE")) {
    if (iequals(v, "ALL")) remove_nodes(0, nodes.count());
    return false;
  }
  if (n.is("VALUE")) {
    const int id = static_cast<int>(*parse_int(v));
    // A selection made by the program does not fire SELECTION_CB; only user_select does.
    if (nodes.contains(id)) {
      selected = id;
      if (TreeView* p = tree_view()) p->selected(id);
    }
    return false;
  }
  if (node_attribute(n)) {
    const int id = *n.number;
    if (n.base == "ADDBRANCH" || n.base == "ADDLEAF") {
      add_node(id, n.base == "ADDBRANCH", v);
    } else if (n.base == "DELNODE") {
      // ALL ignores the node number, even one that does not exist. CHILDREN starts one later to
      // keep the node itself; on a leaf that range is empty and remove_nodes does nothing.
      if (iequals(v, "ALL"))
        remove_nodes(0, nodes.count());
      else if (nodes.contains(id))
        remove_nodes(iequals(v, "CHILDREN") ? id + 1 : id, nodes.subtree_end(id));
    } else if (TreeNodes::Node* node = nodes.node(id)) {
      if (n.base == "TITLE") {
        node->title = v;
        if (TreeView* p = tree_view()) p->retitled(id);
      } else if (n.base == "USERDATA") {
        node->userdata = v;
      }
    }
    return false;
  }
  return Element::write(n, v);
}

std::optional<std::string> TreeElement::read(const AttrName& n) const {
  if (node_attribute(n)) {
    const TreeNodes::Node* node = nodes.node(*n.number);
    if (!node) return std::nullopt;
    if (n.base == "TITLE") return node->title;
    if (n.base == "DEPTH") return std::to_string(node->depth);
    if (n.base == "KIND") return std::string(node->branch ? "BRANCH" : "LEAF");
    if (n.base == "USERDATA") return node->userdata;
    // The numbered add and delete actions hold no value to read.
    return std::nullopt;
  }
  if (n.is("COUNT")) return std::to_string(nodes.count());
  if (n.is("VALUE")) return std::to_string(selected);
  if (n.is("DELNODE")) return std::nullopt;
  return Element::read(n);
}

Size TreeElement::content_size(Metrics& m) {
  const Size c = m.char_size(font());
  return {20 * c.w, 5 * c.h};
}

// The selection is stored before the callback runs, so a callback that reads VALUE gets the new
// node. With show false the view is not told. The callback comes last because it may destroy the
// tree.
int TreeElement::user_select(int id, bool show) {
  if (!nodes.contains(id)) return DEFAULT;
  selected = id;
  if (show)
    if (TreeView* p = tree_view()) p->selected(id);
  Event ev;
  ev.id = id;
  ev.state = 1;
  return invoke(*this, "SELECTION_CB", ev);
}

// Takes the same path as a real selection but also updates the view.
int TreeElement::fire(const std::string& cb, const testing::Fields& f) {
  if (iequals(cb, "SELECTION_CB")) return user_select(int_field(f, "id"), true);
  no_such_action(*this, cb);
}

}  // namespace gui::detail
