// The tree element: titled nodes numbered depth first. On a tree NAME is the
// root's title as well as the element's name.
#pragma once

#include <optional>
#include <string>

#include "gui/element.hpp"
#include "gui/tree_nodes.hpp"

namespace gui::detail {

// The tree's widget (its peer), told of every change of the nodes.
class TreeView {
 public:
  virtual ~TreeView() = default;
  virtual void added(const TreeNodes::Place& p) = 0;
  virtual void removed(int first, int end) = 0;
  virtual void retitled(int id) = 0;
  // The node shown selected (-1: none).
  virtual void selected(int id) = 0;
};

class TreeElement : public Element {
 public:
  TreeElement() : Element("tree") {}
  bool check(const AttrName& n, const std::string& v) override;
  bool write(const AttrName& n, const std::string& v) override;
  bool is_action(const AttrName& n) const override;
  std::optional<std::string> read(const AttrName& n) const override;
  Size content_size(Metrics& m) override;
  int fire(const std::string& cb, const testing::Fields& f) override;
  std::unique_ptr<Peer> make_fltk_peer(void* parent_group) override;

  // The user selects node id: SELECTION_CB(id, 1). Nothing for a node that
  // does not exist.
  int user_select(int id, bool show);
  bool add_expanded() const;

  TreeNodes nodes;
  int selected = -1;

 private:
  TreeView* tree_view() const;
  void add_node(int at, bool branch, const std::string& title);
  void remove_nodes(int first, int end);
};

}  // namespace gui::detail
