// Real windows over FLTK. The layer lays everything out itself and gives
// FLTK absolute positions; each element's widget is a peer that reflects the
// element's attributes. No exception crosses FLTK's C callbacks: every
// callback goes through invoke(), which catches.
#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Check_Button.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_File_Chooser.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Hold_Browser.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Menu_Bar.H>
#include <FL/Fl_Menu_Button.H>
#include <FL/Fl_Round_Button.H>
#include <FL/Fl_Scrollbar.H>
#include <FL/Fl_Slider.H>
#include <FL/Fl_Tabs.H>
#include <FL/fl_draw.H>
#include <FL/x.H>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "common/debug.hpp"
#include "gui/fltk_peer.hpp"
#include "gui/kinds.hpp"
#include "platform/env.hpp"
#include "platform/fatal.hpp"

namespace gui::detail {

// ---- display, fonts, colours ------------------------------------------------------------

void ensure_display() {
  // An open display ends the call at once, so anything about to measure or show may call this
  // first. The connection is opened here and then handed to FLTK, because FLTK's own opening ends
  // the process on failure, while this one prints the line and throws zv::Fatal with status 1.
  if (fl_display) return;
  auto display = zv::env::get("DISPLAY");
  Display* d = nullptr;
  if (display && !display->empty()) d = XOpenDisplay(display->c_str());
  if (!d) {
    std::string line = "ERROR: cannot open display " +
                       (display && !display->empty() ? *display : std::string("(unset)"));
    debug::print(0, line);
    throw zv::Fatal(line, 1);
  }
  fl_open_display(d);
  // Flat faces: the plain scheme draws a box's colour without a gradient.
  Fl::scheme("none");
  // This is the grey that FL_BACKGROUND_COLOR stands for, so fl_colour falls back to it for a
  // colour it cannot read.
  Fl::background(192, 192, 192);
  Fl::visible_focus(0);
}

// FLTK numbers each family's faces in a row, so bold and italic are added to the plain face: bold
// italic Courier is 4 + 1 + 2 = 7.
int fl_face(const Font& f) {
  int face = f.face == 1 ? FL_COURIER : f.face == 2 ? FL_TIMES : FL_HELVETICA;
  if (f.bold) face += FL_BOLD;
  if (f.italic) face += FL_ITALIC;
  return face;
}

// FLTK sizes are pixels. Points are converted at 96 pixels to the inch, so 10 points become 13.33,
// rounded to 13, while -10 is 10 pixels as it stands. The lower bound of 1 keeps a tiny point size
// from rounding to nothing.
int fl_size(const Font& f) {
  if (f.size == 0) return FL_NORMAL_SIZE;
  if (f.size < 0) return -f.size;
  return std::max(1, static_cast<int>(std::lround(f.size * 96.0 / 72.0)));
}

unsigned fl_colour(const std::string& text) {
  auto c = parse_colour(text);
  if (!c) return FL_BACKGROUND_COLOR;
  return fl_rgb_color(static_cast<uchar>(c->r), static_cast<uchar>(c->g), static_cast<uchar>(c->b));
}

namespace {

// Measures through FLTK's current font, which both methods change as a side effect. Layout may
// measure before a window exists, hence the ensure_display in each.
class FltkMetrics : public Metrics {
 public:
  Size char_size(const Font& f) override {
    ensure_display();
    fl_font(fl_face(f), fl_size(f));
    static const char sample[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    // The size of the array counts the closing zero, so 1 is taken off to divide by the 52
    // letters: a sample 364 pixels wide gives 7 a character.
    double w = fl_width(sample) / (sizeof(sample) - 1);
    return {std::max(1, static_cast<int>(std::lround(w))), fl_height()};
  }
  Size text_extent(const Font& f, const std::string& text) override {
    ensure_display();
    fl_font(fl_face(f), fl_size(f));
    // fl_measure gives an empty text no height; an empty line still has to take up a line.
    if (text.empty()) return {0, fl_height()};
    int w = 0, h = 0;
    // A width of 0 on entry means no wrapping, and the last argument turns off FLTK's "@" symbols,
    // so the text is measured as plain letters.
    fl_measure(text.c_str(), w, h, 0);
    return {w, h};
  }
};

}  // namespace

// ---- the common peer ------------------------------------------------------------------------

WidgetPeer::WidgetPeer(Element& e, Fl_Widget* w, void* parent_group) : element(e), widget(w) {
  if (parent_group) static_cast<Fl_Group*>(parent_group)->add(w);
  // The widget carries the element's id rather than a pointer. A callback that arrives after the
  // element has gone then finds nothing through element_of instead of following a dangling
  // pointer.
  w->user_data(reinterpret_cast<void*>(static_cast<std::intptr_t>(e.id)));
}

WidgetPeer::~WidgetPeer() {
  // Deleted once FLTK is back in its loop, so that a callback that destroys
  // its own element (a button closing its dialog) never runs on a deleted
  // widget. Children go first and leave their groups as they go.
  widget->hide();
  Fl::delete_widget(widget);
}

// Reflects the attributes that any FLTK widget can show. A name not handled here returns before
// the redraw, and a font that cannot be read leaves the old one in place. Subclasses take their
// own names first and pass the rest on.
void WidgetPeer::apply(const AttrName& n, const std::string& v) {
  if (n.is("BGCOLOR")) {
    widget->color(fl_colour(v));
  } else if (n.is("FGCOLOR")) {
    widget->labelcolor(fl_colour(v));
  } else if (n.is("FONT")) {
    if (auto f = parse_font(v)) {
      widget->labelfont(fl_face(*f));
      widget->labelsize(fl_size(*f));
    }
  } else if (n.is("TITLE")) {
    // No label at all rather than an empty one, which still costs a text
    // measurement at every draw.
    widget->copy_label(v.empty() ? nullptr : v.c_str());
  } else if (n.is("ACTIVE")) {
    if (parse_yes_no(v).value_or(true))
      widget->activate();
    else
      widget->deactivate();
  } else if (n.is("VISIBLE")) {
    if (parse_yes_no(v).value_or(true))
      widget->show();
    else
      widget->hide();
  } else {
    return;
  }
  widget->redraw();
}

void WidgetPeer::place(const Rect& r) {
  // Layout may run again with nothing moved, and this spares the redraw. Element rectangles are
  // relative to the dialog and FLTK's positions to the window, so no conversion is needed.
  if (widget->x() == r.x && widget->y() == r.y && widget->w() == r.w && widget->h() == r.h) return;
  widget->resize(r.x, r.y, r.w, r.h);
  widget->redraw();
}

void WidgetPeer::apply_all() {
  // Walks a copy, so a change to the stored attributes during an apply does not disturb the loop.
  // The values arrive in the order of their names, not in the order they were written.
  for (const auto& [name, value] : std::map<std::string, std::string>(element.attrs))
    apply(parse_name(name), value);
}

Element* element_of(Fl_Widget* w) {
  return lookup(Handle{static_cast<int>(reinterpret_cast<std::intptr_t>(w->user_data()))});
}

// ---- dialog ----------------------------------------------------------------------------------

namespace {

// The deepest element of e at (x, y) in the dialog that is on screen: of a
// tab control only the page shown.
Element* element_at(Element& e, int x, int y) {
  const auto* tabs = dynamic_cast<TabsElement*>(&e);
  for (std::size_t i = 0; i < e.children.size(); ++i) {
    if (tabs && static_cast<int>(i) != tabs->pos) continue;
    Element* c = e.children[i];
    const Rect& r = c->rect;
    // The right and bottom edges are outside: a child at x 10 with width 5 covers 10 to 14, so
    // neighbours that touch do not both match. The first matching child in order is followed down;
    // with none, the point belongs to e itself.
    if (x >= r.x && y >= r.y && x < r.x + r.w && y < r.y + r.h) return element_at(*c, x, y);
  }
  return &e;
}

// The wheel over an element that does not scroll by itself goes to the
// nearest element around it with a WHEEL_CB, before FLTK hands it to the
// widget that has the focus: delta is positive when the wheel turns up
// (away). 0 when no element takes it.
int wheel_in(Element& dialog, int x, int y, int dy) {
  Element* under = element_at(dialog, x, y);
  // Over these kinds the event is left to FLTK, even when an element around them has a WHEEL_CB.
  for (const char* own : {"canvas", "matrix", "tree", "list", "text", "valuator"})
    if (under->kind == own) return 0;
  for (Element* e = under; e; e = e->parent) {
    if (!has_callback(*e, "WHEEL_CB")) continue;
    Event ev;
    // FLTK counts upward turns as negative, so dy -1 becomes delta 1. The position is made
    // relative to the element that takes the event: (120, 80) in the dialog is (20, 30) for an
    // element at (100, 50). The callback's return code is not looked at; the event counts as
    // taken.
    ev.delta = -dy;
    ev.x = x - e->rect.x;
    ev.y = y - e->rect.y;
    invoke(*e, "WHEEL_CB", ev);
    return 1;
  }
  return 0;
}

class DialogWindow : public Fl_Double_Window {
 public:
  DialogWindow(int w, int h) : Fl_Double_Window(w, h) {}
  // True while the layer itself sets the window's size. It keeps resize from starting a layout,
  // since that layout would place the window and come back into resize.
  bool placing = false;
  int id = 0;
  void place_at(int x, int y) {
    position(x, y);
    // Asks the window manager to use this position instead of choosing one.
    force_position(1);
  }
  int handle(int event) override {
    if (event == FL_MOUSEWHEEL && Fl::event_dy() != 0)
      if (Element* e = lookup(Handle{id}))
        if (wheel_in(*e, Fl::event_x(), Fl::event_y(), Fl::event_dy())) return 1;
    return Fl_Double_Window::handle(event);
  }
  void resize(int x, int y, int w, int h) override {
    // Must be worked out before the base call, which overwrites w() and h(). A window that was
    // only moved needs no layout.
    bool changed = w != this->w() || h != this->h();
    Fl_Double_Window::resize(x, y, w, h);
    if (!changed || placing) return;
    if (Element* e = lookup(Handle{id})) {
      placing = true;
      resized(*e, w, h);
      placing = false;
      redraw();
    }
  }
};

// A callback of its own replaces FLTK's default of hiding the window, so the window stays until
// user_close, or what it calls, hides it.
void window_closed(Fl_Widget* w, void*) {
  // Escape is not the window manager's close.
  if (Fl::event() == FL_SHORTCUT && Fl::event_key() == FL_Escape) return;
  auto* win = static_cast<DialogWindow*>(w);
  if (auto* d = dynamic_cast<DialogElement*>(lookup(Handle{win->id}))) d->user_close();
}

// The items share one menu bar, so the element's id comes with the item as its data and not from
// the widget. An item destroyed since is simply not found.
void menu_item_chosen(Fl_Widget*, void* data) {
  int id = static_cast<int>(reinterpret_cast<std::intptr_t>(data));
  if (auto* it = dynamic_cast<ItemElement*>(lookup(Handle{id}))) it->user_press();
}

// FLTK reads a menu label as a path: '/' opens a submenu, '\' escapes, a leading '_' asks for a
// divider and '&' marks a shortcut letter. Each is escaped so that the title shows as written:
// "Cut & Paste/All" becomes "Cut && Paste\/All".
std::string menu_label(const std::string& title) {
  std::string out;
  for (char c : title) {
    if (c == '/' || c == '\\' || c == '_') out += '\\';
    if (c == '&') out += '&';
    out += c;
  }
  return out;
}

// Turns the menu's tree into FLTK's paths, one call for each level. An item "Open" under a submenu
// "File" is added as "File/Open"; the '/' is put in here, after the titles have been escaped.
void add_menu(Fl_Menu_Bar* bar, Element& menu, const std::string& prefix) {
  for (Element* c : menu.children) {
    std::string path = prefix + menu_label(c->attr("TITLE").value_or(""));
    if (c->kind == "item") {
      bar->add(path.c_str(), 0, menu_item_chosen,
               reinterpret_cast<void*>(static_cast<std::intptr_t>(c->id)));
    } else if (c->kind == "submenu") {
      bar->add(path.c_str(), 0, nullptr, nullptr, FL_SUBMENU);
      // A submenu's first child is the menu that holds its entries; without one it stays an empty
      // title.
      if (!c->children.empty()) add_menu(bar, *c->children.front(), path + "/");
    } else if (c->kind == "separator") {
      // FLTK has no separate entry for a separator: it is a flag on the item before it, so a
      // separator with nothing before it is dropped.
      int last = bar->size() - 2;  // the menu's terminator follows the last item
      if (last >= 0) {
        Fl_Menu_Item* items = const_cast<Fl_Menu_Item*>(bar->menu());
        items[last].flags |= FL_MENU_DIVIDER;
      }
    }
  }
}

class DialogPeer : public WidgetPeer {
 public:
  DialogPeer(DialogElement& e, DialogWindow* w) : WidgetPeer(e, w, nullptr), win(w) {
    w->id = e.id;
    w->callback(window_closed);
    // A group's constructor makes it FLTK's current group; without end(), the next widget
    // constructed would join this window by itself.
    w->end();
  }
  DialogWindow* win;
  Fl_Menu_Bar* bar = nullptr;

  void* group_for(int) override { return win; }

  // Brings the bar in line with the dialog's present menu by filling it afresh, so it serves both
  // for the first showing and for a later MENU write. A dialog without a menu loses its bar.
  void rebuild_menu() {
    auto& d = static_cast<DialogElement&>(element);
    Element* m = d.menu();
    if (!m) {
      if (bar) {
        delete bar;
        bar = nullptr;
      }
      return;
    }
    if (!bar) {
      // With no current group the new bar joins nothing by itself, and the add below is what puts
      // it in the window.
      Fl_Group::current(nullptr);
      bar = new Fl_Menu_Bar(0, 0, win->w(), 20);
      bar->box(FL_FLAT_BOX);
      win->add(bar);
    }
    bar->clear();
    add_menu(bar, *m, "");
  }

  // Does not fall back to WidgetPeer::apply: attributes other than these leave the window as it
  // is.
  void apply(const AttrName& n, const std::string& v) override {
    if (n.is("TITLE")) {
      win->copy_label(v.c_str());
    } else if (n.is("MINSIZE")) {
      // Resizable down to the size; without one the window keeps its size.
      if (auto p = parse_pair(v)) win->size_range(std::max(p->first, 1), std::max(p->second, 1));
    } else if (n.is("MENU")) {
      rebuild_menu();
    } else if (n.is("BGCOLOR")) {
      win->color(fl_colour(v));
      win->redraw();
    }
  }

  void place(const Rect& r) override {
    if (win->w() != r.w || win->h() != r.h) {
      // Setting the size calls DialogWindow::resize, which would lay the dialog out again in the
      // middle of this layout if placing were not set. The position in r is not used, so a layout
      // does not move the window.
      win->placing = true;
      win->size(std::max(r.w, 1), std::max(r.h, 1));
      win->placing = false;
    }
    if (bar) {
      Metrics& m = state().backend.load()->metrics();
      bar->resize(0, 0, r.w, static_cast<DialogElement&>(element).menu_height(m));
    }
    win->redraw();
  }
};

}  // namespace

std::unique_ptr<Peer> DialogElement::make_fltk_peer(void*) {
  // A window constructed while a group is current would become a subwindow of it. The size comes
  // from rect, so the dialog should be laid out before its peer is made, as show does.
  Fl_Group::current(nullptr);
  auto* w = new DialogWindow(std::max(rect.w, 1), std::max(rect.h, 1));
  return std::make_unique<DialogPeer>(*this, w);
}

// ---- frame and tabs ---------------------------------------------------------------------------

namespace {

// The children's widgets go into the frame's own group, so hiding or deactivating the frame acts
// on them as well.
class FramePeer : public WidgetPeer {
 public:
  FramePeer(Element& e, Fl_Group* g, void* parent) : WidgetPeer(e, g, parent), group(g) {
    g->end();
    g->box(FL_ENGRAVED_FRAME);
    g->align(FL_ALIGN_TOP_LEFT | FL_ALIGN_INSIDE);
  }
  Fl_Group* group;
  void* group_for(int) override { return group; }
};

void tab_changed(Fl_Widget* w, void*);

class TabsPeer : public WidgetPeer {
 public:
  TabsPeer(TabsElement& e, Fl_Tabs* t, void* parent) : WidgetPeer(e, t, parent), tabs(t) {
    t->end();
    t->callback(tab_changed);
    t->when(FL_WHEN_CHANGED);
    t->box(FL_UP_BOX);
  }
  Fl_Tabs* tabs;
  std::vector<Fl_Group*> pages;

  Fl_Group* page(int i) {
    // A page's index is its child's number, so the gaps are filled on the way: asking for page 2
    // first makes 0, 1 and 2. The geometry given here is provisional until place sets it.
    while (static_cast<int>(pages.size()) <= i) {
      Fl_Group::current(nullptr);
      auto* g = new Fl_Group(tabs->x(), tabs->y() + 20, tabs->w(), std::max(tabs->h() - 20, 1));
      g->end();
      int k = static_cast<int>(pages.size());
      g->copy_label(static_cast<TabsElement&>(element).tab_title(k).c_str());
      g->labelcolor(tabs->labelcolor());
      tabs->add(g);
      pages.push_back(g);
    }
    return pages[i];
  }
  // Selecting a page in Fl_Tabs hides the others and runs no callback. A position without a page
  // leaves the selection alone.
  void show_current() {
    int pos = static_cast<TabsElement&>(element).pos;
    if (pos >= 0 && pos < static_cast<int>(pages.size())) tabs->value(pages[pos]);
  }
  void* group_for(int i) override { return page(i); }

  void apply(const AttrName& n, const std::string& v) override {
    if (n.base == "TABTITLE" && n.number) {
      page(*n.number)->copy_label(v.c_str());
      tabs->redraw();
    } else if (n.is("VALUEPOS")) {
      show_current();
    } else if (n.is("BGCOLOR")) {
      tabs->color(fl_colour(v));
      // FLTK draws the chosen tab in the selection colour, so both are set to keep it like the
      // rest.
      tabs->selection_color(fl_colour(v));
      tabs->redraw();
    } else {
      WidgetPeer::apply(n, v);
    }
  }

  void place(const Rect& r) override {
    WidgetPeer::place(r);
    Metrics& m = state().backend.load()->metrics();
    int row = TabsElement::row_height(m, element.font());
    // The pages, shown or not, get the same rectangle. FLTK takes the height of its tab row from
    // the space left above them, which is why they start a row lower than the control.
    for (Fl_Group* g : pages)
      g->resize(r.x + tabs_border, r.y + row + tabs_border, std::max(r.w - 2 * tabs_border, 1),
                std::max(r.h - row - 2 * tabs_border, 1));
    show_current();
  }
};

void tab_changed(Fl_Widget* w, void*) {
  auto* t = dynamic_cast<TabsElement*>(element_of(w));
  // The element holds its peer only once make_fltk_peer has returned, so a callback during
  // construction is ignored.
  if (!t || !t->peer) return;
  auto* p = static_cast<TabsPeer*>(t->peer.get());
  Fl_Widget* v = p->tabs->value();
  for (int i = 0; i < static_cast<int>(p->pages.size()); ++i)
    if (p->pages[i] == v) {
      t->user_set_tab(i, false);
      return;
    }
}

}  // namespace

std::unique_ptr<Peer> FrameElement::make_fltk_peer(void* parent) {
  // FLTK adds a new widget to the current group by itself. Clearing it leaves that to WidgetPeer's
  // constructor, which adds the widget to the group handed down; the makers below do the same. The
  // 1 by 1 size lasts until the first place.
  Fl_Group::current(nullptr);
  return std::make_unique<FramePeer>(*this, new Fl_Group(0, 0, 1, 1), parent);
}

std::unique_ptr<Peer> TabsElement::make_fltk_peer(void* parent) {
  Fl_Group::current(nullptr);
  auto p = std::make_unique<TabsPeer>(*this, new Fl_Tabs(0, 0, 1, 1), parent);
  for (std::size_t i = 0; i < children.size(); ++i) p->page(static_cast<int>(i));
  return p;
}

// ---- split ------------------------------------------------------------------------------------

namespace {

// The bar between a split's two parts; dragging it moves it.
class SplitBar : public Fl_Box {
 public:
  SplitBar() : Fl_Box(0, 0, 1, 1) { box(FL_THIN_UP_BOX); }
  int id = 0;
  int handle(int event) override {
    // Looked up at each event, since the bar may outlive its element for a moment: its deletion
    // waits for FLTK's loop.
    auto* s = dynamic_cast<SplitElement*>(lookup(Handle{id}));
    if (!s) return Fl_Box::handle(event);
    const bool across = s->side_by_side();
    switch (event) {
      case FL_ENTER:
        window()->cursor(across ? FL_CURSOR_WE : FL_CURSOR_NS);
        return 1;
      case FL_LEAVE:
        window()->cursor(FL_CURSOR_DEFAULT);
        return 1;
      case FL_PUSH:
        // Taking the push is what makes FLTK send the drags and the release that follow to this
        // widget.
        return 1;
      case FL_DRAG:
      case FL_RELEASE:
        // The bar's place is counted from the split's own edge: the pointer at x 150 in a split
        // that starts at 100 asks for 50. The release is passed on too, so the last position
        // counts.
        s->user_move_bar(across ? Fl::event_x() - s->rect.x : Fl::event_y() - s->rect.y);
        return 1;
      default:
        return Fl_Box::handle(event);
    }
  }
};

class SplitPeer : public WidgetPeer {
 public:
  SplitPeer(SplitElement& e, SplitBar* b, void* parent) : WidgetPeer(e, b, parent) { b->id = e.id; }
  // The rectangle passed in is the whole split's, but the widget is just the bar, so the element
  // is asked where it lies. The two parts are not inside this widget: with no group_for here, they
  // join the group around the split.
  void place(const Rect&) override { WidgetPeer::place(static_cast<SplitElement&>(element).bar()); }
};

}  // namespace

std::unique_ptr<Peer> SplitElement::make_fltk_peer(void* parent) {
  Fl_Group::current(nullptr);
  return std::make_unique<SplitPeer>(*this, new SplitBar, parent);
}

// ---- label and button -------------------------------------------------------------------------

namespace {

// A label drawn with its MARGIN around the text.
class LabelBox : public Fl_Box {
 public:
  LabelBox() : Fl_Box(0, 0, 1, 1) {}
  int mx = 0, my = 0;
  void draw() override {
    draw_box();
    // The margin is taken off on both sides: with mx 5, a label 100 wide has 90 left for its text.
    draw_label(x() + mx, y() + my, w() - 2 * mx, h() - 2 * my,
               FL_ALIGN_LEFT | FL_ALIGN_TOP | FL_ALIGN_INSIDE);
  }
};

class LabelPeer : public WidgetPeer {
 public:
  LabelPeer(Element& e, LabelBox* b, void* parent) : WidgetPeer(e, b, parent), box(b) {
    b->box(FL_FLAT_BOX);
  }
  LabelBox* box;
  void apply(const AttrName& n, const std::string& v) override {
    // FLTK has no margin of its own, so it is kept in the box for draw. A value that cannot be
    // read keeps the old margin.
    if (n.is("MARGIN")) {
      if (auto p = parse_pair(v)) {
        box->mx = p->first;
        box->my = p->second;
        box->redraw();
      }
      return;
    }
    WidgetPeer::apply(n, v);
  }
};

// A button that also takes its relief (FLAT) and where its title sits
// (ALIGNMENT "ALEFT", "ACENTER" or "ARIGHT", a vertical part after ':' left
// to the middle).
class ButtonPeer : public WidgetPeer {
 public:
  ButtonPeer(Element& e, Fl_Button* b, void* parent) : WidgetPeer(e, b, parent), button(b) {}
  Fl_Button* button;
  void apply(const AttrName& n, const std::string& v) override {
    if (n.is("FLAT")) {
      const bool flat = parse_yes_no(v).value_or(false);
      button->box(flat ? FL_FLAT_BOX : FL_UP_BOX);
      // The pressed look has to change as well, or a flat button would sink when clicked.
      button->down_box(flat ? FL_FLAT_BOX : FL_DOWN_BOX);
    } else if (n.is("ALIGNMENT")) {
      // Without a ':' find gives npos and the whole value is taken; "ALEFT:ATOP" leaves "ALEFT". A
      // word other than the two tested below means centred.
      const std::string h = v.substr(0, v.find(':'));
      Fl_Align a = FL_ALIGN_CENTER;
      if (iequals(h, "ALEFT"))
        a = FL_ALIGN_LEFT;
      else if (iequals(h, "ARIGHT"))
        a = FL_ALIGN_RIGHT;
      button->align(a | FL_ALIGN_INSIDE | FL_ALIGN_CLIP);
    } else {
      WidgetPeer::apply(n, v);
      return;
    }
    button->redraw();
  }
};

void button_pressed(Fl_Widget* w, void*) {
  // The callback may destroy the button's own element, so nothing is touched after user_press.
  if (auto* b = dynamic_cast<ButtonElement*>(element_of(w))) b->user_press();
}

}  // namespace

std::unique_ptr<Peer> LabelElement::make_fltk_peer(void* parent) {
  Fl_Group::current(nullptr);
  return std::make_unique<LabelPeer>(*this, new LabelBox, parent);
}

std::unique_ptr<Peer> ButtonElement::make_fltk_peer(void* parent) {
  Fl_Group::current(nullptr);
  auto* b = new Fl_Button(0, 0, 1, 1);
  b->box(FL_UP_BOX);
  b->down_box(FL_DOWN_BOX);
  b->callback(button_pressed);
  return std::make_unique<ButtonPeer>(*this, b, parent);
}

// ---- text
// ----------------------------------------------------------------------------------------

namespace {

std::pair<int, int> line_column(const char* text, int offset) {
  int line = 1, col = 1;
  for (int i = 0; i < offset && text[i]; ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  return {line, col};
}

int offset_of(const char* text, int line, int column) {
  int off = 0, l = 1;
  while (l < line && text[off]) {
    if (text[off] == '\n') ++l;
    ++off;
  }
  for (int c = 1; c < column && text[off] && text[off] != '\n'; ++c) ++off;
  return off;
}

// An input that reports its caret's moves.
class CaretInput : public Fl_Input {
 public:
  CaretInput() : Fl_Input(0, 0, 1, 1) {}
  std::function<void(int, int)> on_caret;
  int last = 0;  // the caret starts at the beginning
  int handle(int event) override {
    // FLTK acts on the event first and the caret is compared afterwards, so keys and clicks alike
    // are noticed. When typing changes the text, text_changed runs inside this call, so the edit
    // is reported before the caret's move.
    int r = Fl_Input::handle(event);
    if (position() != last) {
      // Stored before the report, so that the same move is not reported twice if the callback
      // leads to another event here.
      last = position();
      if (on_caret) {
        auto [l, c] = line_column(value(), last);
        on_caret(l, c);
      }
    }
    return r;
  }
};

void text_changed(Fl_Widget* w, void*) {
  if (auto* t = dynamic_cast<TextElement*>(element_of(w)))
    t->user_edit(static_cast<Fl_Input*>(w)->value(), false);
}

class TextPeer : public WidgetPeer {
 public:
  TextPeer(TextElement& e, CaretInput* in, void* parent) : WidgetPeer(e, in, parent), input(in) {
    in->when(FL_WHEN_CHANGED);
    in->callback(text_changed);
    int id = e.id;
    // Captures the id and not the element, which may be gone by the time the caret moves.
    in->on_caret = [id](int l, int c) {
      if (auto* t = dynamic_cast<TextElement*>(lookup(Handle{id}))) t->user_caret(l, c, false);
    };
  }
  CaretInput* input;
  void apply(const AttrName& n, const std::string& v) override {
    if (n.is("VALUE")) {
      // Setting the value moves the caret, so a text the box already shows is left alone;
      // otherwise the echo of the user's own edit would disturb the typing.
      if (v != input->value()) input->value(v.c_str());
      // A caret moved by the program is not the user's move; without this the next event would
      // report it.
      input->last = input->position();
    } else if (n.is("READONLY")) {
      input->readonly(parse_yes_no(v).value_or(false) ? 1 : 0);
    } else if (n.is("MULTILINE")) {
      input->type(parse_yes_no(v).value_or(false) ? FL_MULTILINE_INPUT : FL_NORMAL_INPUT);
    } else if (n.is("CARET")) {
      auto comma = v.find(',');
      auto l = parse_int(v.substr(0, comma)), c = parse_int(v.substr(comma + 1));
      if (l && c) {
        input->position(offset_of(input->value(), static_cast<int>(*l), static_cast<int>(*c)));
        input->last = input->position();
      }
    } else if (n.is("FONT")) {
      if (auto f = parse_font(v)) {
        // Sets the font of the typed text; the common peer would change only the label's.
        input->textfont(fl_face(*f));
        input->textsize(fl_size(*f));
      }
    } else if (n.is("FGCOLOR")) {
      input->textcolor(fl_colour(v));
    } else {
      WidgetPeer::apply(n, v);
      return;
    }
    input->redraw();
  }
};

}  // namespace

std::unique_ptr<Peer> TextElement::make_fltk_peer(void* parent) {
  Fl_Group::current(nullptr);
  return std::make_unique<TextPeer>(*this, new CaretInput, parent);
}

// ---- list
// ------------------------------------------------------------------------------------------

namespace {

void list_chosen(Fl_Widget* w, void*);
void combo_typed(Fl_Widget* w, void*);
void combo_chosen(Fl_Widget* w, void*);

// An edit box with the menu of the items beside it; the box reports its
// caret's moves.
class EditCombo : public Fl_Group {
 public:
  // While the group is being constructed it is FLTK's current group, so the two parts join it by
  // themselves until end().
  EditCombo() : Fl_Group(0, 0, 1, 1) {
    input = new CaretInput;
    menu = new Fl_Menu_Button(0, 0, 1, 1);
    // An FLTK label symbol, drawn as a small arrow pointing down.
    menu->label("@-22>");
    end();
    resizable(nullptr);
  }
  CaretInput* input;
  Fl_Menu_Button* menu;
  void resize(int x, int y, int w, int h) override {
    // Skips Fl_Group's own resize, which would scale the parts. The button keeps 20 pixels and the
    // input takes the rest: 120 gives 100 and 20, while a width of 12 goes to the button alone.
    Fl_Widget::resize(x, y, w, h);
    int bw = std::min(20, w);
    input->resize(x, y, w - bw, h);
    menu->resize(x + w - bw, y, bw, h);
  }
};

class ListPeer : public WidgetPeer {
 public:
  ListPeer(ListElement& e, Fl_Widget* w, void* parent) : WidgetPeer(e, w, parent) {
    // The kind of list is told from the widget's class, so of these three pointers the one that
    // fits is set and the others are null.
    browser = dynamic_cast<Fl_Hold_Browser*>(w);
    choice = dynamic_cast<Fl_Choice*>(w);
    combo = dynamic_cast<EditCombo*>(w);
    if (browser) {
      browser->when(FL_WHEN_CHANGED);
      browser->callback(list_chosen);
    } else if (choice) {
      choice->when(FL_WHEN_CHANGED);
      choice->callback(list_chosen);
    } else if (combo) {
      for (Fl_Widget* part :
           {static_cast<Fl_Widget*>(combo->input), static_cast<Fl_Widget*>(combo->menu)})
        part->user_data(w->user_data());
      combo->input->when(FL_WHEN_CHANGED);
      combo->input->callback(combo_typed);
      combo->menu->callback(combo_chosen);
      int id = e.id;
      combo->input->on_caret = [id](int l, int c) {
        if (auto* list = dynamic_cast<ListElement*>(lookup(Handle{id})))
          list->user_caret(l, c, false);
      };
    }
    // Items and selection set before the widget existed are shown from the start.
    sync();
  }
  Fl_Hold_Browser* browser = nullptr;
  Fl_Choice* choice = nullptr;
  EditCombo* combo = nullptr;

  ListElement& list() { return static_cast<ListElement&>(element); }

  // Rebuilds the widget's items from the element, which holds the true list, instead of following
  // single changes.
  void sync() {
    const auto& items = list().items;
    if (browser) {
      browser->clear();
      for (const auto& it : items) browser->add(it.c_str());
      // The browser counts lines from 1 with 0 for none, just as selected does. Fl_Choice counts
      // from 0, so below selected 1 becomes 0 and none becomes -1.
      browser->value(list().selected);
    } else if (choice) {
      choice->clear();
      for (std::size_t i = 0; i < items.size(); ++i) {
        // add() would read a '/' in the text as a submenu path, while replace() takes the label as
        // it is; hence the placeholder first.
        choice->add("x");
        choice->replace(static_cast<int>(i), items[i].c_str());
      }
      choice->value(list().selected - 1);
    } else if (combo) {
      combo->menu->clear();
      for (std::size_t i = 0; i < items.size(); ++i) {
        combo->menu->add("x");
        combo->menu->replace(static_cast<int>(i), items[i].c_str());
      }
      if (list().edit_text != combo->input->value()) combo->input->value(list().edit_text.c_str());
      combo->input->last = combo->input->position();
    }
    widget->redraw();
  }

  void apply(const AttrName& n, const std::string& v) override {
    // A bare number such as "3" names an item. The value passed in is not used, since sync reads
    // the element, so the element's own lists must be up to date before the peer is told.
    if ((n.base.empty() && n.number) || n.is("REMOVEITEM") || n.is("VALUE")) {
      sync();
    } else if (n.is("FONT") && browser) {
      if (auto f = parse_font(v)) {
        browser->textfont(fl_face(*f));
        browser->textsize(fl_size(*f));
      }
    } else {
      WidgetPeer::apply(n, v);
    }
  }
};

void list_chosen(Fl_Widget* w, void*) {
  auto* l = dynamic_cast<ListElement*>(element_of(w));
  if (!l || !l->peer) return;
  auto* p = static_cast<ListPeer*>(l->peer.get());
  // Brings the widgets to the element's count from 1, with 0 for nothing chosen. Choosing the item
  // already selected is not reported.
  int item = p->browser ? p->browser->value() : p->choice ? p->choice->value() + 1 : 0;
  if (item >= 1 && item <= static_cast<int>(l->items.size()) && item != l->selected)
    l->user_choose(item, false);
}

void combo_typed(Fl_Widget* w, void*) {
  if (auto* l = dynamic_cast<ListElement*>(element_of(w)))
    l->user_edit(static_cast<Fl_Input*>(w)->value(), false);
}

void combo_chosen(Fl_Widget* w, void*) {
  auto* l = dynamic_cast<ListElement*>(element_of(w));
  if (!l) return;
  int item = static_cast<Fl_Menu_Button*>(w)->value() + 1;
  // Unlike list_chosen this does not compare with the selection, so picking the same item again,
  // perhaps after editing the text, still counts.
  if (item >= 1 && item <= static_cast<int>(l->items.size())) l->user_choose(item, true);
}

}  // namespace

std::unique_ptr<Peer> ListElement::make_fltk_peer(void* parent) {
  Fl_Group::current(nullptr);
  Fl_Widget* w;
  // An edit box is tested first, so it wins if dropdown() holds as well.
  if (editbox())
    w = new EditCombo;
  else if (dropdown())
    w = new Fl_Choice(0, 0, 1, 1);
  else
    w = new Fl_Hold_Browser(0, 0, 1, 1);
  return std::make_unique<ListPeer>(*this, w, parent);
}

// ---- toggle and valuator ------------------------------------------------------------------------

namespace {

void toggled(Fl_Widget* w, void*) {
  if (auto* t = dynamic_cast<ToggleElement*>(element_of(w))) t->user_toggle(true);
}

class TogglePeer : public WidgetPeer {
 public:
  TogglePeer(ToggleElement& e, Fl_Button* b, void* parent) : WidgetPeer(e, b, parent), button(b) {
    b->callback(toggled);
    // Taken from the element's own state, so the button starts right even when no VALUE is stored.
    b->value(e.on ? 1 : 0);
  }
  Fl_Button* button;
  void apply(const AttrName& n, const std::string& v) override {
    if (n.is("VALUE")) {
      button->value(iequals(v, "ON") ? 1 : 0);
      button->redraw();
      return;
    }
    WidgetPeer::apply(n, v);
  }
};

void slid(Fl_Widget* w, void*) {
  if (auto* v = dynamic_cast<ValuatorElement*>(element_of(w)))
    v->user_set_value(static_cast<Fl_Slider*>(w)->value(), false);
}

class ValuatorPeer : public WidgetPeer {
 public:
  ValuatorPeer(ValuatorElement& e, Fl_Slider* s, void* parent)
      : WidgetPeer(e, s, parent), slider(s) {
    s->callback(slid);
    s->when(FL_WHEN_CHANGED);
    bounds();
  }
  Fl_Slider* slider;
  // Sets the slider up from all its attributes together, because limits, page, step and value
  // depend on each other. Setting the value from here runs no callback, so slid is not called for
  // it.
  void bounds() {
    auto& v = static_cast<ValuatorElement&>(element);
    double lo = v.number("MIN", 0), hi = v.number("MAX", 1);
    if (auto* bar = dynamic_cast<Fl_Scrollbar*>(slider)) {
      // The thumb is the page's share of the range and a page; the trough
      // and the page keys move by a page, the arrows by a line.
      bar->type(v.vertical() ? FL_VERTICAL : FL_HORIZONTAL);
      const double page = v.number("PAGESTEP", 0), span = std::max(0.0, hi - lo);
      bar->bounds(lo, std::max(lo, hi));
      // The thumb's length as a share of the trough: a range of 0 to 100 with a page of 25 gives
      // 25 / 125 = 0.2. The floor of 0.02 leaves something to grab, and with neither range nor
      // page the thumb fills the trough.
      bar->slider_size(span + page > 0 ? std::max(0.02, page / (span + page)) : 1.0);
      bar->linesize(std::max(1, static_cast<int>(v.number("STEP", 1))));
      bar->step(v.number("STEP", 1));
      // Fl_Scrollbar hides the slider's value() behind whole-number versions, and the cast reaches
      // the one that takes a real. The upper limit is never below lo, as std::clamp requires.
      static_cast<Fl_Slider*>(bar)->value(std::clamp(v.number("VALUE", lo), lo, std::max(lo, hi)));
      bar->redraw();
      return;
    }
    slider->type(v.vertical() ? FL_VERT_NICE_SLIDER : FL_HOR_NICE_SLIDER);
    // A vertical valuator has its maximum at the top.
    if (v.vertical())
      slider->bounds(hi, lo);
    else
      slider->bounds(lo, hi);
    // A step of 0, the default, lets the slider take any value without rounding.
    slider->step(v.number("STEP", 0));
    slider->value(v.number("VALUE", lo));
    slider->redraw();
  }
  void apply(const AttrName& n, const std::string& v) override {
    if (n.is("MIN") || n.is("MAX") || n.is("STEP") || n.is("PAGESTEP") || n.is("VALUE") ||
        n.is("ORIENTATION")) {
      bounds();
      return;
    }
    WidgetPeer::apply(n, v);
  }
};

}  // namespace

std::unique_ptr<Peer> ToggleElement::make_fltk_peer(void* parent) {
  Fl_Group::current(nullptr);
  Fl_Button* b = radio() ? static_cast<Fl_Button*>(new Fl_Round_Button(0, 0, 1, 1))
                         : static_cast<Fl_Button*>(new Fl_Check_Button(0, 0, 1, 1));
  return std::make_unique<TogglePeer>(*this, b, parent);
}

std::unique_ptr<Peer> ValuatorElement::make_fltk_peer(void* parent) {
  Fl_Group::current(nullptr);
  Fl_Slider* s = scroll_bar() ? new Fl_Scrollbar(0, 0, 1, 1) : new Fl_Slider(0, 0, 1, 1);
  return std::make_unique<ValuatorPeer>(*this, s, parent);
}

// ---- the backend
// -----------------------------------------------------------------------------------

namespace {

void timer_fired(void* data);

// FLTK finds a timeout by its function and its data, so starting and removing must pack the id in
// the same way.
void* timer_data(int id) { return reinterpret_cast<void*>(static_cast<std::intptr_t>(id)); }

void timer_fired(void* data) {
  int id = static_cast<int>(reinterpret_cast<std::intptr_t>(data));
  auto* t = dynamic_cast<TimerElement*>(lookup(Handle{id}));
  if (!t || !t->running) return;
  // Set again before the callback runs: a callback that stops the timer then removes this timeout,
  // whereas one set afterwards would bring it back. repeat_timeout counts from when the last one
  // was due, so delays do not add up. t is not touched after invoke, which may destroy it.
  Fl::repeat_timeout(t->time_ms() / 1000.0, timer_fired, data);
  invoke(*t, "ACTION_CB", Event{});
}

// Makes the widgets from the outside in. An element that already has a peer keeps it, so a subtree
// can be built inside a dialog that is already up.
void build_peers(Element& e, void* group) {
  if (!e.peer) e.peer = e.make_fltk_peer(group);
  for (std::size_t i = 0; i < e.children.size(); ++i) {
    // Children go into their parent's own group if it has one, else into the group the parent
    // itself is in: a button in a plain box within a frame lands in the frame's group.
    void* g = group;
    if (e.peer)
      if (void* own = e.peer->group_for(static_cast<int>(i))) g = own;
    build_peers(*e.children[i], g);
  }
  // Applied last, once the children's widgets exist, so a VALUEPOS finds its pages.
  if (auto* w = dynamic_cast<WidgetPeer*>(e.peer.get())) w->apply_all();
}

// The FLTK group that the widgets of e go in: the nearest holder's, as
// build_peers hands them down.
void* group_of(Element& e) {
  // Climbs with the child beside its parent, because the answer may depend on the child's number:
  // a tab control has one group for each page. Parents without a peer or a group are passed over,
  // and nullptr means that none was found.
  for (Element *c = &e, *p = e.parent; p; c = p, p = p->parent) {
    if (!p->peer) continue;
    const auto at = std::find(p->children.begin(), p->children.end(), c);
    if (void* g = p->peer->group_for(static_cast<int>(at - p->children.begin()))) return g;
  }
  return nullptr;
}

bool any_shown() {
  for (Element* e : all_elements())
    if (auto* d = dynamic_cast<DialogElement*>(e); d && d->shown) return true;
  return false;
}

DialogWindow* window_of(Element& e) {
  Element* d = e.dialog();
  if (!d || !d->peer) return nullptr;
  return static_cast<DialogPeer*>(d->peer.get())->win;
}

class FltkBackend : public Backend {
 public:
  FltkMetrics m;
  int shown_count = 0;
  bool recording() const override { return false; }
  Metrics& metrics() override { return m; }

  void show(Element& e) override {
    auto& d = static_cast<DialogElement&>(e);
    ensure_display();
    bool fresh = !d.peer;
    // Comes before the peers because the window is constructed at the size in rect.
    if (!d.laid_out) layout_natural(d, false);
    if (fresh) {
      build_peers(d, nullptr);
      if (auto* p = static_cast<DialogPeer*>(d.peer.get())) p->rebuild_menu();
      // The earlier layout had no widgets to place; this one gives them their positions at the
      // same size.
      layout(d, d.rect.w, d.rect.h);
      auto* win = static_cast<DialogPeer*>(d.peer.get())->win;
      // New windows step down the screen so that they do not cover each other: (20, 20), (50, 50)
      // and so on to (230, 230), and the ninth starts over.
      int k = shown_count++ % 8;
      win->place_at(20 + 30 * k, 20 + 30 * k);
    }
    d.shown = true;
    static_cast<DialogPeer*>(d.peer.get())->win->show();
  }

  void adopted(Element& e) override {
    // A dialog not built yet makes the widgets of all its elements when shown.
    Element* d = e.dialog();
    if (!d || !d->peer) return;
    build_peers(e, group_of(e));
  }

  void hide(Element& e) override {
    auto& d = static_cast<DialogElement&>(e);
    // The loops in popup and run watch this flag, not FLTK's state of the window.
    d.shown = false;
    if (d.peer) static_cast<DialogPeer*>(d.peer.get())->win->hide();
  }

  int popup(Element& e) override {
    if (e.kind == "file_dialog") return file_popup(e);
    if (!e.is_dialog()) return -1;
    auto& d = static_cast<DialogElement&>(e);
    // A callback may destroy the dialog while the loop runs. The id is kept apart so that the
    // lookup can be compared with the address before d is read, and the order of the loop's tests
    // matters for that reason.
    int id = d.id;
    show(d);
    auto* win = static_cast<DialogPeer*>(d.peer.get())->win;
    win->set_modal();
    while (!quit_pending() && lookup(Handle{id}) == &d && d.shown) {
      run_posted();
      if (quit_pending() || !d.shown) break;
      // Sleeps until an event, a timeout or an awake. A function posted after run_posted still
      // ends the wait, since wake goes through Fl::awake.
      Fl::wait(1e20);
    }
    // With the dialog gone neither d nor win may be used, so this leaves before the clean-up
    // below. The result is 0 for a dialog closed in any way and -1 when a quit is pending.
    if (lookup(Handle{id}) != &d) return quit_pending() ? -1 : 0;
    if (d.shown) hide(d);
    win->clear_modal_states();
    return quit_pending() ? -1 : 0;
  }

  int file_popup(Element& e) {
    ensure_display();
    std::string type = upper(e.attr("DIALOGTYPE").value_or("OPEN"));
    // A word other than SAVE and DIR opens an existing file.
    int t = type == "SAVE"  ? Fl_File_Chooser::CREATE
            : type == "DIR" ? Fl_File_Chooser::DIRECTORY
                            : Fl_File_Chooser::SINGLE;
    std::string dir = e.attr("DIRECTORY").value_or(".");
    std::string title = e.attr("TITLE").value_or("");
    Fl_Group::current(nullptr);
    Fl_File_Chooser fc(dir.c_str(), "*", t, title.c_str());
    // show() returns at once, so the loop below waits for the chooser and keeps posted functions
    // and a quit working meanwhile.
    fc.show();
    while (fc.shown() && !quit_pending()) {
      run_posted();
      if (quit_pending()) break;
      Fl::wait(1e20);
    }
    bool chosen = !quit_pending() && fc.count() > 0 && fc.value() && *fc.value();
    if (fc.shown()) fc.hide();
    // VALUE changes only when something was chosen, so a cancelled dialog keeps the former one.
    // STATUS is written either way and agrees with the result: "0" with 0, "-1" with -1.
    if (chosen) set_quiet(e, "VALUE", fc.value());
    set_quiet(e, "STATUS", chosen ? "0" : "-1");
    return chosen ? 0 : -1;
  }

  int run() override {
    State& st = state();
    for (;;) {
      // Posted functions run before the tests, since one of them may quit or show a dialog. A quit
      // status wins over the check for windows. Once no dialog is shown the loop ends with 0, even
      // if timers are still running.
      run_posted();
      if (st.quit_status) return *st.quit_status;
      if (!any_shown()) return 0;
      Fl::wait(1e20);
    }
  }

  void wake() override {
    // Without a display no loop is waiting in FLTK, because show opens it first.
    if (fl_display) Fl::awake();
  }

  void timer_changed(TimerElement& t) override {
    // Removed first in any case, so that a restart or a new time does not leave two timeouts
    // running. FLTK wants seconds: 250 ms is 0.25.
    Fl::remove_timeout(timer_fired, timer_data(t.id));
    if (t.running) Fl::add_timeout(t.time_ms() / 1000.0, timer_fired, timer_data(t.id));
  }

  void destroying(Element& e) override {
    if (auto* t = dynamic_cast<TimerElement*>(&e))
      Fl::remove_timeout(timer_fired, timer_data(t->id));
  }

  Rect screen_rect(Element& e) override {
    DialogWindow* win = window_of(e);
    // Without a window on screen the rectangle stays relative to the dialog.
    if (!win || !fl_display || !win->shown()) return e.rect;
    int rx = win->x(), ry = win->y();
    if (Window xid = fl_xid(win)) {
      Window child;
      // The server is asked where the window's corner lies on the root window, since a window
      // manager may have put the window inside a frame of its own. x() and y() serve if there is
      // no X window yet.
      XTranslateCoordinates(fl_display, xid, RootWindow(fl_display, fl_screen), 0, 0, &rx, &ry,
                            &child);
    }
    // A dialog's own corner is the window's corner, so its position is not added a second time. A
    // button at (10, 40) in a window at (300, 200) comes out at (310, 240).
    Rect r = e.is_dialog() ? Rect{0, 0, e.rect.w, e.rect.h} : e.rect;
    return {r.x + rx, r.y + ry, r.w, r.h};
  }

  Rect tab_rect(Element& e, int pos) override {
    auto* t = dynamic_cast<TabsElement*>(&e);
    if (!t || !t->peer || pos < 0 || pos >= static_cast<int>(t->children.size())) return {};
    auto* p = static_cast<TabsPeer*>(t->peer.get());
    int row = TabsElement::row_height(m, t->font());
    int y = t->rect.y + row / 2;
    int first = -1, last = -1;
    // The tab's width is found by asking Fl_Tabs which tab lies under each pixel along the middle
    // of the row. First and last both belong to the tab, so hits from 60 to 99 make a width of 40.
    // A tab that is nowhere hit gives an empty rectangle.
    for (int x = t->rect.x; x < t->rect.x + t->rect.w; ++x)
      if (p->tabs->which(x, y) == p->page(pos)) {
        if (first < 0) first = x;
        last = x;
      }
    if (first < 0) return {};
    Rect whole = screen_rect(e);
    return {whole.x + (first - t->rect.x), whole.y, last - first + 1, row};
  }

  void flush() override {
    if (!fl_display) return;
    // Drawing can bring new events from the server and handling those can call for more drawing,
    // so the round is made twice. The closing flush and XSync make sure that what the last check
    // left to draw has reached the display.
    for (int i = 0; i < 2; ++i) {
      Fl::flush();
      XSync(fl_display, False);
      Fl::check();
    }
    Fl::flush();
    XSync(fl_display, False);
  }

  testing::Image capture(Element& e) override {
    DialogWindow* win = window_of(e);
    if (!win || !win->shown()) throw std::runtime_error(e.printed() + " is not shown");
    // Pending redraws must be on the window first, since the pixels are read back from there.
    // make_current then tells FLTK which window to read.
    flush();
    win->make_current();
    testing::Image img;
    img.width = win->w();
    img.height = win->h();
    uchar* data = fl_read_image(nullptr, 0, 0, img.width, img.height);
    if (!data) throw std::runtime_error("cannot read back " + e.printed());
    // With an alpha of 0 FLTK gives three bytes a pixel, so 640 by 480 is 921600 bytes. The cast
    // comes first so that the product is not computed in int. The buffer was allocated by FLTK and
    // is freed below.
    img.rgb.assign(data, data + static_cast<std::size_t>(img.width) * img.height * 3);
    delete[] data;
    return img;
  }
};

}  // namespace

Backend& fltk_backend() {
  // Made at the first call and never deleted, so no destructor runs at exit while something may
  // still use it.
  static FltkBackend* b = [] {
    // Other threads wake the loop through Fl::awake.
    Fl::lock();
    return new FltkBackend;
  }();
  return *b;
}

}  // namespace gui::detail

namespace gui::testing {

Image capture(Handle dialog) {
  using namespace gui::detail;
  // The wrong thread gives an empty image, while an unknown handle throws. With the FLTK backend
  // an element inside a dialog gives the picture of its whole window.
  if (!on_gui_thread("gui::testing::capture")) return {};
  Element* e = lookup(dialog);
  if (!e) throw std::runtime_error("no element " + std::to_string(dialog.id));
  return state().backend.load()->capture(*e);
}

}  // namespace gui::testing
