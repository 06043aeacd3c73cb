// The tree over FLTK: an Fl_Tree whose items the layer keeps in node order
// beside its own nodes, so a node's number finds its item without a walk.
// Fl_Tree's own root stays hidden; node 0 is its first child.
#include <FL/Fl.H>
#include <FL/Fl_Tree.H>
#include <FL/Fl_Tree_Item.H>

#include <unordered_set>
#include <vector>

#include "gui/fltk_peer.hpp"
#include "gui/tree_element.hpp"

namespace gui::detail {

namespace {

class TreeWidget : public Fl_Tree {
 public:
  explicit TreeWidget(TreeElement& e) : Fl_Tree(0, 0, 10, 10), e_(e) {
    end();
    showroot(0);
    selectmode(FL_TREE_SELECT_SINGLE);
    callback(selection_cb);
    item_labelfont(fl_face(e.font()));
    item_labelsize(fl_size(e.font()));
  }
  std::vector<Fl_Tree_Item*> items;  // by node number

 private:
  static void selection_cb(Fl_Widget* w, void*) {
    auto* t = static_cast<TreeWidget*>(w);
    if (t->callback_reason() != FL_TREE_REASON_SELECTED) return;
    Fl_Tree_Item* it = t->callback_item();
    for (std::size_t i = 0; i < t->items.size(); ++i)
      if (t->items[i] == it) {
        t->e_.user_select(static_cast<int>(i), false);
        return;
      }
  }
  TreeElement& e_;
};

class TreePeerImpl : public WidgetPeer, public TreeView {
 public:
  TreePeerImpl(TreeElement& e, TreeWidget* w, void* parent)
      : WidgetPeer(e, w, parent), e_(e), w_(w) {
    // Nodes made before the widget.
    for (int id = 0; id < e.nodes.count(); ++id) {
      const int depth = e.nodes.node(id)->depth;
      int parent = -1;
      for (int i = id - 1; i >= 0; --i)
        if (e.nodes.node(i)->depth < depth) {
          parent = i;
          break;
        }
      Fl_Tree_Item* p = parent < 0 ? w_->root() : w_->items[parent];
      w_->items.push_back(w_->insert(p, e.nodes.node(id)->title.c_str(), p->children()));
    }
    if (e.selected >= 0) selected(e.selected);
  }

  void added(const TreeNodes::Place& p) override {
    Fl_Tree_Item* parent = p.parent < 0 ? w_->root() : w_->items[p.parent];
    const TreeNodes::Node* n = e_.nodes.node(p.id);
    Fl_Tree_Item* it = w_->insert(parent, n->title.c_str(), p.child_index);
    if (!e_.add_expanded()) it->close();
    if (parent != w_->root() && e_.add_expanded()) parent->open();
    w_->items.insert(w_->items.begin() + p.id, it);
    w_->redraw();
  }

  void removed(int first, int end) override {
    auto& items = w_->items;
    std::unordered_set<Fl_Tree_Item*> going(items.begin() + first, items.begin() + end);
    // The tops of the removed subtrees, found before any item goes.
    std::vector<Fl_Tree_Item*> tops;
    for (int i = first; i < end; ++i)
      if (!going.count(items[i]->parent())) tops.push_back(items[i]);
    for (Fl_Tree_Item* it : tops) w_->remove(it);  // with its subtree
    items.erase(items.begin() + first, items.begin() + end);
    w_->redraw();
  }

  void retitled(int id) override {
    w_->items[id]->label(e_.nodes.node(id)->title.c_str());
    w_->redraw();
  }

  void selected(int id) override {
    if (id >= 0 && id < static_cast<int>(w_->items.size()))
      w_->select_only(w_->items[id], 0);
    else
      w_->deselect_all(nullptr, 0);
  }

  void apply(const AttrName& n, const std::string& v) override {
    if (n.is("BGCOLOR")) WidgetPeer::apply(n, v);
  }

 private:
  TreeElement& e_;
  TreeWidget* w_;
};

}  // namespace

std::unique_ptr<Peer> TreeElement::make_fltk_peer(void* parent) {
  Fl_Group::current(nullptr);
  return std::make_unique<TreePeerImpl>(*this, new TreeWidget(*this), parent);
}

}  // namespace gui::detail
