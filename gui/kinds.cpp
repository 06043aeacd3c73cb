// What each element kind does on both backends: its attributes, its size
// and layout, and the user actions behind its callbacks.
#include "gui/kinds.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "common/debug.hpp"

namespace gui::detail {

// ---- fields ----------------------------------------------------------------------

const zv::Value* field(const testing::Fields& f, const std::string& name) {
  // The first field whose name matches, whatever its case, wins. The pointer leads into f and is
  // good only as long as f is.
  for (const auto& [k, v] : f)
    if (iequals(k, name)) return &v;
  return nullptr;
}

// Turns a missing field into an exception, so the typed readers below have only the wrong type
// left to report.
static const zv::Value& need(const testing::Fields& f, const std::string& name) {
  const zv::Value* v = field(f, name);
  if (!v) throw std::invalid_argument("the field " + name + " is missing");
  return *v;
}

int int_field(const testing::Fields& f, const std::string& name) {
  const zv::Value& v = need(f, name);
  if (v.is_integer()) return static_cast<int>(v.as_integer());
  // A text that holds a whole number is taken as well, so "3" and 3 give the same result.
  if (v.is_text())
    if (auto n = parse_int(v.as_text())) return static_cast<int>(*n);
  throw std::invalid_argument("the field " + name + " is not a whole number");
}

double real_field(const testing::Fields& f, const std::string& name) {
  const zv::Value& v = need(f, name);
  if (v.is_number()) return v.as_real();
  if (v.is_text())
    if (auto n = parse_real(v.as_text())) return *n;
  throw std::invalid_argument("the field " + name + " is not a number");
}

std::string text_field(const testing::Fields& f, const std::string& name) {
  const zv::Value& v = need(f, name);
  // Texts and symbols are passed on as they are; other values are given in their display form, so
  // this reader fails only when the field is missing.
  if (v.is_text() || v.is_symbol()) return v.as_string();
  return v.display();
}

// ---- shared layout helpers -------------------------------------------------------------

static std::pair<int, int> margin(const Element& e) {
  // A MARGIN that is unset or does not parse counts as 0 on both axes.
  if (auto v = e.attr("MARGIN"))
    if (auto p = parse_pair(*v)) return *p;
  return {0, 0};
}

static int gap(const Element& e) {
  if (auto v = e.attr("GAP"))
    if (auto g = parse_int(*v)) return static_cast<int>(*g);
  return 0;
}

// Combines the directions of the children as bits, so one expanding child deep inside makes its
// containers expand too. An EXPAND attribute can only add directions, except that a value of none
// cancels those of the children as well.
static Dir container_expand(const Element& e) {
  int d = none;
  for (const Element* c : e.children) d |= c->expand();
  if (auto v = e.attr("EXPAND"))
    if (auto own = parse_expand(*v)) {
      if (*own == none) return none;
      d |= *own;
    }
  return static_cast<Dir>(d);
}

// Places a child in an area it fills in the directions it expands in.
static void place_in(Element& c, const Rect& area, Metrics& m) {
  Size n = natural_size(c, m);
  Dir d = c.expand();
  Rect r{area.x, area.y, (d & horizontal) ? area.w : n.w, (d & vertical) ? area.h : n.h};
  c.place(r, m);
}

static Size text_size(Element& e, Metrics& m, const std::string& text) {
  return m.text_extent(e.font(), text);
}

// ---- dialog ------------------------------------------------------------------------------

static Element* element_named(const std::string& v) {
  // "#<menu 5>" or "5".
  std::string_view s(v);
  // "#<menu 5>" loses its ">" and then everything up to the last space, leaving "5". Without a
  // space, rfind gives npos and npos + 1 wraps to 0, so the whole rest goes to parse_int.
  if (s.size() > 3 && s.substr(0, 2) == "#<" && s.back() == '>') {
    s.remove_suffix(1);
    s = s.substr(s.rfind(' ') + 1);
  }
  auto n = parse_int(s);
  if (!n) return nullptr;
  return lookup(Handle{static_cast<int>(*n)});
}

bool DialogElement::check(const AttrName& n, const std::string& v) {
  if (n.is("MINSIZE")) return parse_pair(v).has_value();
  if (n.is("MENU")) {
    Element* m = element_named(v);
    // An empty text is accepted because it takes the menu away; otherwise the text must lead to an
    // existing element of kind menu.
    return v.empty() || (m && m->kind == "menu");
  }
  return Element::check(n, v);
}

// The menu is looked up from the attribute's text at each call, so no pointer to it is kept in the
// dialog.
Element* DialogElement::menu() const {
  auto v = attr("MENU");
  if (!v || v->empty()) return nullptr;
  return element_named(*v);
}

// content_size adds this height and place takes it off again, so both must get it from here.
// Without a menu it is 0.
int DialogElement::menu_height(Metrics& m) { return menu() ? char_size(*this, m).h + 8 : 0; }

Size DialogElement::content_size(Metrics& m) {
  auto [mx, my] = margin(*this);
  Size s;
  if (!children.empty()) s = natural_size(*children.front(), m);
  return {s.w + 2 * mx, s.h + 2 * my + menu_height(m)};
}

void DialogElement::place(const Rect& r, Metrics& m) {
  rect = r;
  auto [mx, my] = margin(*this);
  int mh = menu_height(m);
  // Children are placed relative to the dialog, so r.x and r.y are left out. With margins 10 and
  // 5, a menu height of 24 and a 300 by 200 dialog, the child's area starts at 10, 29 and measures
  // 280 by 166.
  if (!children.empty())
    place_in(*children.front(), Rect{mx, my + mh, r.w - 2 * mx, r.h - 2 * my - mh}, m);
}

int DialogElement::fire(const std::string& cb, const testing::Fields& f) {
  if (cb == "CLOSE_CB") return user_close();
  return Element::fire(cb, f);
}

int DialogElement::user_close() {
  int code = invoke(*this, "CLOSE_CB", Event{});
  // The callback may have destroyed the dialog.
  if (code != IGNORE && lookup(Handle{id}) == this && shown) state().backend.load()->hide(*this);
  return code;
}

// ---- boxes -----------------------------------------------------------------------------

Dir BoxElement::expand() const { return container_expand(*this); }
Dir ContainerElement::expand() const { return container_expand(*this); }

// Adds up the lengths along the box and takes the largest size across it. An hbox of 40x20 and
// 60x30 with gap 5 and margins 10 and 4 needs 40 + 60 + 5 + 20 = 125 by 30 + 8 = 38. Hidden
// children take neither room nor a gap.
Size BoxElement::content_size(Metrics& m) {
  auto [mx, my] = margin(*this);
  int along = 0, across = 0, shown = 0;
  for (Element* c : children) {
    if (hidden(*c)) continue;
    ++shown;
    Size s = natural_size(*c, m);
    along += horizontal ? s.w : s.h;
    across = std::max(across, horizontal ? s.h : s.w);
  }
  if (shown > 0) along += gap(*this) * (shown - 1);
  return horizontal ? Size{along + 2 * mx, across + 2 * my} : Size{across + 2 * mx, along + 2 * my};
}

// Works in two passes: the first measures the children and counts those that expand along the box,
// the second hands out the room left over and places them in order.
void BoxElement::place(const Rect& r, Metrics& m) {
  rect = r;
  auto [mx, my] = margin(*this);
  Rect in{r.x + mx, r.y + my, r.w - 2 * mx, r.h - 2 * my};
  int g = gap(*this);
  std::vector<Size> nat;
  int used = 0, expanders = 0;
  // The member horizontal hides the enumerator of that name inside this class, so the directions
  // are written with Dir:: here.
  Dir along_dir = horizontal ? Dir::horizontal : Dir::vertical;
  Dir across_dir = horizontal ? Dir::vertical : Dir::horizontal;
  int shown = 0;
  for (Element* c : children) {
    // Hidden children are measured too, so that nat[i] belongs to children[i] in the second pass.
    nat.push_back(natural_size(*c, m));
    if (hidden(*c)) continue;
    ++shown;
    used += horizontal ? nat.back().w : nat.back().h;
    if (c->expand() & along_dir) ++expanders;
  }
  if (shown > 0) used += g * (shown - 1);
  // When the children need more than the box has, nothing is shared out and nobody shrinks; the
  // last ones run past the edge.
  int left = std::max(0, (horizontal ? in.w : in.h) - used);
  int share = expanders ? left / expanders : 0;
  // The pixels that do not divide evenly go one each to the first expanders. With 111 left and two
  // expanders, the share is 55 and the extra 1, so they grow by 56 and 55 and the box is filled
  // exactly.
  int extra = expanders ? left % expanders : 0;
  int pos = horizontal ? in.x : in.y;
  int k = 0;
  for (std::size_t i = 0; i < children.size(); ++i) {
    Element* c = children[i];
    // pos does not move on, so the next visible child starts at the same place and no gap is left
    // behind.
    if (hidden(*c)) {
      // Placed with no room where it would start.
      c->place(horizontal ? Rect{pos, in.y, 0, 0} : Rect{in.x, pos, 0, 0}, m);
      continue;
    }
    Dir d = c->expand();
    int len = horizontal ? nat[i].w : nat[i].h;
    if (d & along_dir) {
      len += share + (k < extra ? 1 : 0);
      ++k;
    }
    // Across the box an expanding child gets the full inner size; another keeps its natural one
    // and sits at the top or left.
    int cross = (d & across_dir) ? (horizontal ? in.h : in.w) : (horizontal ? nat[i].h : nat[i].w);
    Rect cr = horizontal ? Rect{pos, in.y, len, cross} : Rect{in.x, pos, cross, len};
    c->place(cr, m);
    pos += len + g;
  }
}

// ---- frame, tabs, split, radio, fill ----------------------------------------------------------

Size FrameElement::content_size(Metrics& m) {
  Size s;
  if (!children.empty()) s = natural_size(*children.front(), m);
  // The title's line is reserved even when no title is set. place takes off the same border and
  // title height, so the two must change together.
  int title = char_size(*this, m).h;
  return {s.w + 2 * frame_border, s.h + 2 * frame_border + title};
}

void FrameElement::place(const Rect& r, Metrics& m) {
  rect = r;
  int title = char_size(*this, m).h;
  if (!children.empty())
    place_in(*children.front(),
             Rect{r.x + frame_border, r.y + frame_border + title, r.w - 2 * frame_border,
                  r.h - 2 * frame_border - title},
             m);
}

int TabsElement::row_height(Metrics& m, const Font& f) { return m.char_size(f).h + 8; }

std::string TabsElement::tab_title(int i) const {
  return attr("TABTITLE" + std::to_string(i)).value_or("");
}

bool TabsElement::check(const AttrName& n, const std::string& v) {
  if (n.is("VALUEPOS")) {
    auto p = parse_int(v);
    // The range depends on the tabs present now, so a VALUEPOS can be set only after its tab was
    // added.
    return p && *p >= 0 && *p < static_cast<long>(children.size());
  }
  return Element::check(n, v);
}

bool TabsElement::write(const AttrName& n, const std::string& v) {
  // check has already parsed this value, which is why the result is used without a test.
  if (n.is("VALUEPOS")) pos = static_cast<int>(*parse_int(v));
  return true;
}

std::optional<std::string> TabsElement::read(const AttrName& n) const {
  if (n.is("VALUEPOS")) return std::to_string(pos);
  return Element::read(n);
}

// Takes the largest width and the largest height over all pages, so changing the tab does not
// change the size needed. Pages of 100x50 and 80x90 ask for 100x90 plus the borders and the tab
// row.
Size TabsElement::content_size(Metrics& m) {
  Size s;
  for (Element* c : children) {
    Size n = natural_size(*c, m);
    s.w = std::max(s.w, n.w);
    s.h = std::max(s.h, n.h);
  }
  return {s.w + 2 * tabs_border, s.h + 2 * tabs_border + row_height(m, font())};
}

void TabsElement::place(const Rect& r, Metrics& m) {
  rect = r;
  int row = row_height(m, font());
  Rect area{r.x + tabs_border, r.y + row + tabs_border, r.w - 2 * tabs_border,
            r.h - row - 2 * tabs_border};
  // Every page is placed in the same area, not just the one shown, so a change of tab needs no new
  // layout.
  for (Element* c : children) place_in(*c, area, m);
}

int TabsElement::fire(const std::string& cb, const testing::Fields& f) {
  if (cb == "TABCHANGEPOS_CB") return user_set_tab(int_field(f, "pos"), true);
  return Element::fire(cb, f);
}

int TabsElement::user_set_tab(int new_pos, bool show) {
  if (new_pos < 0 || new_pos >= static_cast<int>(children.size()))
    throw std::invalid_argument(printed() + " has no tab " + std::to_string(new_pos));
  // The old position is saved before it is replaced, because the callback reports both. By the
  // time it runs, pos and VALUEPOS already hold the new tab, and choosing the tab already shown
  // fires nothing.
  int old = pos;
  pos = new_pos;
  set_quiet(*this, "VALUEPOS", std::to_string(pos), show);
  if (old == pos) return DEFAULT;
  Event ev;
  ev.pos = pos;
  ev.old_pos = old;
  return invoke(*this, "TABCHANGEPOS_CB", ev);
}

bool SplitElement::check(const AttrName& n, const std::string& v) {
  if (n.is("VALUE")) {
    auto p = parse_int(v);
    // VALUE is the first part's share in thousandths of the room beside the bar.
    return p && *p >= 0 && *p <= 1000;
  }
  if (n.is("ORIENTATION")) return iequals(v, "HORIZONTAL") || iequals(v, "VERTICAL");
  return Element::check(n, v);
}

// A vertical bar (the default) puts the two side by side.
bool SplitElement::side_by_side() const {
  auto o = attr("ORIENTATION");
  return !o || !iequals(*o, "HORIZONTAL");
}

Size SplitElement::content_size(Metrics& m) {
  Size a, b;
  if (children.size() > 0) a = natural_size(*children[0], m);
  if (children.size() > 1) b = natural_size(*children[1], m);
  if (side_by_side()) return {a.w + b.w + split_bar, std::max(a.h, b.h)};
  return {std::max(a.w, b.w), a.h + b.h + split_bar};
}

void SplitElement::place(const Rect& r, Metrics& m) {
  rect = r;
  // The bar's own thickness comes off first, and a split narrower than its bar has 0 to divide.
  int total = std::max(0, (side_by_side() ? r.w : r.h) - split_bar);
  // Without a VALUE the first part gets its natural size, so that none of
  // it is cut while there is room; the user moves the bar from there.
  int first = total / 2;
  if (auto v = attr("VALUE")) {
    // With 400 pixels to divide, a VALUE of 250 gives the first part 400 * 250 / 1000 = 100 and
    // the second 300. The product is formed as long long so that it cannot overflow an int.
    if (auto p = parse_int(*v)) first = static_cast<int>(static_cast<long long>(total) * *p / 1000);
  } else if (!children.empty()) {
    Size a = natural_size(*children[0], m);
    first = std::min(total, side_by_side() ? a.w : a.h);
  }
  Rect ra, rb;
  if (side_by_side()) {
    ra = {r.x, r.y, first, r.h};
    rb = {r.x + first + split_bar, r.y, total - first, r.h};
  } else {
    ra = {r.x, r.y, r.w, first};
    rb = {r.x, r.y + first + split_bar, r.w, total - first};
  }
  // The parts are placed directly, not through place_in, so each child gets its whole part whether
  // it expands or not.
  if (children.size() > 0) children[0]->place(ra, m);
  if (children.size() > 1) children[1]->place(rb, m);
}

// Derived from where the first child was last placed, so it is right only after place has run.
Rect SplitElement::bar() const {
  if (children.empty()) return {};
  const Rect& a = children[0]->rect;
  if (side_by_side()) return {a.x + a.w, rect.y, split_bar, rect.h};
  return {rect.x, a.y + a.h, rect.w, split_bar};
}

void SplitElement::user_move_bar(int pos) {
  // At least 1, because it is the divisor below.
  const int total = std::max(1, (side_by_side() ? rect.w : rect.h) - split_bar);
  // The reverse of the sum in place: pos is the first part's length in pixels, so 100 of 400 gives
  // 250. A pos outside the split is clamped to 0 or the total.
  const int value = static_cast<int>(std::clamp(pos, 0, total) * 1000LL / total);
  set_quiet(*this, "VALUE", std::to_string(value));
  Element* d = dialog();
  // The dialog is handed its present size again, so that the new VALUE reaches the layout.
  if (d) resized(*d, d->rect.w, d->rect.h);
}

// Collects toggles at any depth in child order, so a radio finds them through boxes and frames in
// between.
static void toggles_in(Element& e, std::vector<ToggleElement*>& out) {
  for (Element* c : e.children) {
    if (auto* t = dynamic_cast<ToggleElement*>(c)) out.push_back(t);
    toggles_in(*c, out);
  }
}

bool RadioElement::write(const AttrName& n, const std::string& v) {
  if (!n.is("VALUE")) return true;
  std::vector<ToggleElement*> ts;
  toggles_in(*this, ts);
  // Turning the match on through set_state also turns the others off. A toggle without a NAME
  // never matches, since an empty optional equals no string, and a name nobody has leaves the
  // choice as it was.
  for (ToggleElement* t : ts)
    if (t->attr("NAME") == v) t->set_state(true, true);
  return false;
}

std::optional<std::string> RadioElement::read(const AttrName& n) const {
  if (n.is("VALUE")) {
    std::vector<ToggleElement*> ts;
    // toggles_in takes a non-const element but changes nothing, so the cast does no harm to this
    // const read.
    toggles_in(const_cast<RadioElement&>(*this), ts);
    for (ToggleElement* t : ts)
      if (t->on) return t->attr("NAME").value_or("");
    // No toggle on gives no value at all, which differs from an empty text: that one means the
    // toggle that is on has no NAME.
    return std::nullopt;
  }
  return Element::read(n);
}

Size RadioElement::content_size(Metrics& m) {
  return children.empty() ? Size{} : natural_size(*children.front(), m);
}

void RadioElement::place(const Rect& r, Metrics& m) {
  rect = r;
  if (!children.empty()) children.front()->place(r, m);
}

// A fill stretches only along the box that holds it: sideways in an hbox, downwards in a vbox.
// Directly inside anything else it takes no extra room.
Dir FillElement::expand() const {
  if (auto* box = dynamic_cast<const BoxElement*>(parent))
    return box->horizontal ? horizontal : vertical;
  return none;
}

// ---- label and button ---------------------------------------------------------------------

Size LabelElement::content_size(Metrics& m) {
  Size s = text_size(*this, m, attr("TITLE").value_or(""));
  auto [mx, my] = margin(*this);
  return {s.w + 2 * mx, s.h + 2 * my};
}

Size ButtonElement::content_size(Metrics& m) {
  Size s = text_size(*this, m, attr("TITLE").value_or(""));
  auto [mx, my] = margin(*this);
  return {s.w + 2 * (mx + button_pad_w), s.h + 2 * (my + button_pad_h)};
}

int ButtonElement::fire(const std::string& cb, const testing::Fields& f) {
  if (cb == "ACTION") return user_press();
  return Element::fire(cb, f);
}

int ButtonElement::user_press() { return invoke(*this, "ACTION", Event{}); }

// ---- text --------------------------------------------------------------------------------

static bool yes_no_ok(const std::string& v) { return parse_yes_no(v).has_value(); }

bool TextElement::check(const AttrName& n, const std::string& v) {
  if (n.is("READONLY") || n.is("MULTILINE")) return yes_no_ok(v);
  return Element::check(n, v);
}

bool TextElement::multiline() const {
  auto v = attr("MULTILINE");
  return v && parse_yes_no(*v).value_or(false);
}

Size TextElement::content_size(Metrics& m) {
  Size cs = char_size(*this, m);
  // Room for ten characters, by four lines when MULTILINE is on and one otherwise.
  return {10 * cs.w + 2 * input_pad, (multiline() ? 4 : 1) * cs.h + 2 * input_pad};
}

int TextElement::fire(const std::string& cb, const testing::Fields& f) {
  if (cb == "ACTION") return user_edit(text_field(f, "text"), true);
  if (cb == "CARET_CB") return user_caret(int_field(f, "line"), int_field(f, "column"), true);
  return Element::fire(cb, f);
}

int TextElement::user_edit(const std::string& text, bool show) {
  // The text is stored before ACTION runs, so a callback that reads VALUE sees the edit.
  set_quiet(*this, "VALUE", text, show);
  Event ev;
  ev.text = text;
  return invoke(*this, "ACTION", ev);
}

// The offset of a line and column (from 1) in a text, clamped to it.
static int caret_offset(const std::string& text, int line, int column) {
  int off = 0, l = 1;
  while (l < line && off < static_cast<int>(text.size())) {
    if (text[off] == '\n') ++l;
    ++off;
  }
  int c = 1;
  while (c < column && off < static_cast<int>(text.size()) && text[off] != '\n') {
    ++off;
    ++c;
  }
  return off;
}

// Serves both the text box and the list's edit field. CARET and the event keep the line and column
// as given; only pos is clamped to the text.
static int caret_on(Element& e, const std::string& text, int line, int column, bool show) {
  if (line < 1 || column < 1) throw std::invalid_argument("a caret's line and column count from 1");
  set_quiet(e, "CARET", std::to_string(line) + "," + std::to_string(column), show);
  Event ev;
  ev.line = line;
  ev.column = column;
  ev.pos = caret_offset(text, line, column);
  return invoke(e, "CARET_CB", ev);
}

int TextElement::user_caret(int line, int column, bool show) {
  return caret_on(*this, attr("VALUE").value_or(""), line, column, show);
}

// ---- list ----------------------------------------------------------------------------------

bool ListElement::dropdown() const {
  auto v = attr("DROPDOWN");
  return v && parse_yes_no(*v).value_or(false);
}

bool ListElement::editbox() const {
  auto v = attr("EDITBOX");
  return v && parse_yes_no(*v).value_or(false);
}

static bool is_item(const AttrName& n) { return n.base.empty() && n.number; }

bool ListElement::check(const AttrName& n, const std::string& v) {
  long count = static_cast<long>(items.size());
  // One past the end is allowed because writing there appends: with 3 items, 4 is accepted and 5
  // refused. A list is therefore filled in order, without holes.
  if (is_item(n)) return *n.number >= 1 && *n.number <= count + 1;
  if (n.is("COUNT")) return false;
  if (n.is("REMOVEITEM")) {
    if (iequals(v, "ALL")) return true;
    auto k = parse_int(v);
    return k && *k >= 1 && *k <= count;
  }
  // With EDITBOX the value is free text and is not tested here. Without it the value is an item's
  // number, and 0 stands for no choice.
  if (n.is("VALUE") && !editbox()) {
    auto k = parse_int(v);
    return k && *k >= 0 && *k <= count;
  }
  if (n.is("DROPDOWN") || n.is("EDITBOX")) return yes_no_ok(v);
  return Element::check(n, v);
}

// REMOVEITEM is a command and not a value that is held: writing 1 twice has to remove two items,
// and read gives nothing for it.
bool ListElement::is_action(const AttrName& n) const { return n.is("REMOVEITEM"); }

bool ListElement::write(const AttrName& n, const std::string& v) {
  if (is_item(n)) {
    std::size_t k = static_cast<std::size_t>(*n.number);
    if (k == items.size() + 1)
      items.push_back(v);
    else
      items[k - 1] = v;
    return false;
  }
  if (n.is("REMOVEITEM")) {
    if (iequals(v, "ALL")) {
      items.clear();
      selected = 0;
    } else {
      int k = static_cast<int>(*parse_int(v));
      items.erase(items.begin() + (k - 1));
      // Keeps selected on the same item after the later ones move up. With item 3 selected,
      // removing 1 makes it 2, removing 3 makes it 0, and removing 4 leaves it alone.
      if (selected == k)
        selected = 0;
      else if (selected > k)
        --selected;
    }
    return false;
  }
  if (n.is("VALUE")) {
    if (editbox())
      edit_text = v;
    else
      selected = static_cast<int>(*parse_int(v));
    return false;
  }
  return true;
}

std::optional<std::string> ListElement::read(const AttrName& n) const {
  if (is_item(n)) {
    int k = *n.number;
    if (k >= 1 && k <= static_cast<int>(items.size())) return items[k - 1];
    return std::nullopt;
  }
  if (n.is("COUNT")) return std::to_string(items.size());
  // VALUE comes from edit_text or selected, whichever EDITBOX calls for at the time of the read.
  if (n.is("VALUE")) return editbox() ? edit_text : std::to_string(selected);
  if (n.is("REMOVEITEM")) return std::nullopt;
  return Element::read(n);
}

Size ListElement::content_size(Metrics& m) {
  Size cs = char_size(*this, m);
  int w = 5 * cs.w;
  // The widest item sets the width, with five characters as the least, so adding a long item can
  // make the list ask for more room.
  for (const auto& it : items) w = std::max(w, text_size(*this, m, it).w);
  int row = cs.h + 2 * input_pad;
  // A dropdown asks for a single row. An open list asks for five lines, plus a row for the edit
  // field if it has one.
  int h = dropdown() ? row : 5 * cs.h + 2 * input_pad + (editbox() ? row : 0);
  return {w + 2 * input_pad + 24, h};
}

int ListElement::fire(const std::string& cb, const testing::Fields& f) {
  if (cb == "ACTION" || cb == "VALUECHANGED_CB") {
    // An item takes precedence over a text when both are given, and a text counts only with
    // EDITBOX.
    if (field(f, "item")) return user_choose(int_field(f, "item"), true);
    if (field(f, "text") && editbox()) return user_edit(text_field(f, "text"), true);
    throw std::invalid_argument(cb + " on a list needs an item (or a text with EDITBOX)");
  }
  if (cb == "CARET_CB") return user_caret(int_field(f, "line"), int_field(f, "column"), true);
  return Element::fire(cb, f);
}

int ListElement::user_choose(int item, bool show) {
  if (item < 1 || item > static_cast<int>(items.size()))
    throw std::invalid_argument(printed() + " has no item " + std::to_string(item));
  int old = selected;
  selected = item;
  if (editbox()) edit_text = items[item - 1];
  // The peer is told directly, since the choice is kept in selected and edit_text and not among
  // the stored attributes.
  if (show && peer) peer->apply(parse_name("VALUE"), editbox() ? edit_text : std::to_string(item));
  // A change of choice fires ACTION twice: going from item 2 to item 5 reports 2 with state 0,
  // then 5 with state 1. Choosing the same item again, or a first one, sends only the second.
  if (old != 0 && old != item && old <= static_cast<int>(items.size())) {
    Event off;
    off.text = items[old - 1];
    off.item = old;
    off.state = 0;
    invoke(*this, "ACTION", off);
  }
  Event ev;
  ev.text = items[item - 1];
  ev.item = item;
  ev.state = 1;
  int code = invoke(*this, "ACTION", ev);
  if (lookup(Handle{id}) == this) invoke(*this, "VALUECHANGED_CB", Event{});
  return code;
}

int ListElement::user_edit(const std::string& text, bool show) {
  // Typing leaves selected alone and fires VALUECHANGED_CB without ACTION, which this list keeps
  // for choosing an item.
  edit_text = text;
  if (show && peer) peer->apply(parse_name("VALUE"), text);
  Event ev;
  ev.text = text;
  return invoke(*this, "VALUECHANGED_CB", ev);
}

int ListElement::user_caret(int line, int column, bool show) {
  return caret_on(*this, edit_text, line, column, show);
}

// ---- toggle ----------------------------------------------------------------------------------

bool ToggleElement::check(const AttrName& n, const std::string& v) {
  if (n.is("VALUE")) return iequals(v, "ON") || iequals(v, "OFF");
  return Element::check(n, v);
}

bool ToggleElement::write(const AttrName& n, const std::string& v) {
  if (n.is("VALUE")) {
    // The state lives in on, so the value goes there, and in a radio this also turns the other
    // toggles off. The false means that this toggle's own peer is not told from here.
    set_state(iequals(v, "ON"), false);
    return false;
  }
  return true;
}

std::optional<std::string> ToggleElement::read(const AttrName& n) const {
  if (n.is("VALUE")) return on ? "ON" : "OFF";
  return Element::read(n);
}

Size ToggleElement::content_size(Metrics& m) {
  Size s = text_size(*this, m, attr("TITLE").value_or(""));
  return {s.w + toggle_box, std::max(s.h, 16) + 4};
}

// The nearest radio above is the one that counts, however many containers lie between.
Element* ToggleElement::radio() const {
  for (Element* p = parent; p; p = p->parent)
    if (p->kind == "radio") return p;
  return nullptr;
}

void ToggleElement::set_state(bool state_on, bool show) {
  on = state_on;
  if (show && peer) peer->apply(parse_name("VALUE"), on ? "ON" : "OFF");
  // Turning a toggle off affects no other, so a program can leave a radio with nothing chosen.
  if (!on) return;
  if (Element* r = radio()) {
    std::vector<ToggleElement*> ts;
    toggles_in(*r, ts);
    for (ToggleElement* t : ts)
      if (t != this && t->on) {
        t->on = false;
        // The others are shown as off whatever show says, because show speaks only of this
        // toggle's own widget.
        if (t->peer) t->peer->apply(parse_name("VALUE"), "OFF");
      }
  }
}

int ToggleElement::fire(const std::string& cb, const testing::Fields& f) {
  if (cb == "ACTION") return user_toggle(true);
  return Element::fire(cb, f);
}

int ToggleElement::user_toggle(bool show) {
  if (Element* r = radio()) {
    // A press cannot turn off the chosen toggle of a radio. It is shown as on again if asked, and
    // no callback runs.
    if (on) {
      if (show && peer) peer->apply(parse_name("VALUE"), "ON");
      return DEFAULT;
    }
    std::vector<ToggleElement*> ts;
    toggles_in(*r, ts);
    ToggleElement* was = nullptr;
    // The toggle that was on has to be found before set_state clears it, so that it can get its
    // own ACTION with state 0.
    for (ToggleElement* t : ts)
      if (t != this && t->on) was = t;
    set_state(true, true);
    if (was) {
      Event off;
      off.state = 0;
      invoke(*was, "ACTION", off);
    }
  } else {
    set_state(!on, show);
  }
  Event ev;
  ev.state = on ? 1 : 0;
  return invoke(*this, "ACTION", ev);
}

// ---- valuator --------------------------------------------------------------------------------

bool ValuatorElement::check(const AttrName& n, const std::string& v) {
  if (n.is("MIN") || n.is("MAX") || n.is("VALUE")) return parse_real(v).has_value();
  if (n.is("STEP") || n.is("PAGESTEP")) {
    auto s = parse_real(v);
    // A step may be 0 but not negative, while MIN, MAX and VALUE take any number.
    return s && *s >= 0;
  }
  if (n.is("ORIENTATION")) return iequals(v, "HORIZONTAL") || iequals(v, "VERTICAL");
  return Element::check(n, v);
}

// Setting PAGESTEP, to any accepted value, is what makes a valuator a scroll bar.
bool ValuatorElement::scroll_bar() const { return attr("PAGESTEP").has_value(); }

bool ValuatorElement::vertical() const {
  auto o = attr("ORIENTATION");
  return o && iequals(*o, "VERTICAL");
}

double ValuatorElement::number(const char* name, double dflt) const {
  if (auto v = attr(name))
    if (auto d = parse_real(*v)) return *d;
  return dflt;
}

Size ValuatorElement::content_size(Metrics& m) {
  Size cs = char_size(*this, m);
  Size s{12 * cs.w, cs.h + 4};
  // Measured as a horizontal bar and turned by swapping width and height.
  return vertical() ? Size{s.h, s.w} : s;
}

int ValuatorElement::fire(const std::string& cb, const testing::Fields& f) {
  if (cb == "VALUECHANGED_CB") return user_set_value(real_field(f, "value"), true);
  return Element::fire(cb, f);
}

int ValuatorElement::user_set_value(double v, bool show) {
  double lo = number("MIN", 0), hi = number("MAX", 1);
  // std::clamp needs its bounds in order, and MIN may be above MAX. With MIN 10 and MAX 0, a value
  // of 12 becomes 10.
  v = std::clamp(v, std::min(lo, hi), std::max(lo, hi));
  set_quiet(*this, "VALUE", zv::format_real(v), show);
  Event ev;
  ev.value = v;
  return invoke(*this, "VALUECHANGED_CB", ev);
}

// ---- timer -------------------------------------------------------------------------------------

TimerElement::~TimerElement() = default;

bool TimerElement::check(const AttrName& n, const std::string& v) {
  if (n.is("TIME")) {
    auto t = parse_int(v);
    // The time is in milliseconds, above 0 and at most one day, 86400000, which fits the int that
    // time_ms returns.
    return t && *t > 0 && *t <= 24L * 3600 * 1000;
  }
  if (n.is("RUN")) return yes_no_ok(v);
  return Element::check(n, v);
}

int TimerElement::time_ms() const {
  if (auto v = attr("TIME"))
    if (auto t = parse_int(*v)) return static_cast<int>(*t);
  return 0;
}

bool TimerElement::write(const AttrName& n, const std::string& v) {
  if (n.is("RUN") || n.is("TIME")) {
    // Stored before the state is worked out, because attr and time_ms below read the attributes
    // and would still see the old value.
    attrs[n.full] = v;
    auto run = attr("RUN");
    bool was = running;
    // A timer runs only with RUN on and a TIME set, so the two can be written in either order; the
    // backend hears of it when the second arrives.
    running = run && parse_yes_no(*run).value_or(false) && time_ms() > 0;
    // A new TIME restarts a running timer with it.
    if (running != was || (running && n.is("TIME"))) state().backend.load()->timer_changed(*this);
  }
  return true;
}

int TimerElement::fire(const std::string& cb, const testing::Fields& f) {
  if (cb == "ACTION_CB") return invoke(*this, "ACTION_CB", Event{});
  return Element::fire(cb, f);
}

// ---- menus -------------------------------------------------------------------------------------

int ItemElement::fire(const std::string& cb, const testing::Fields& f) {
  // Submenus and separators are made from this class too, so the kind is tested to let only real
  // items be pressed.
  if (cb == "ACTION" && kind == "item") return user_press();
  return Element::fire(cb, f);
}

int ItemElement::user_press() { return invoke(*this, "ACTION", Event{}); }

bool FileDialogElement::check(const AttrName& n, const std::string& v) {
  if (n.is("DIALOGTYPE")) return iequals(v, "OPEN") || iequals(v, "SAVE") || iequals(v, "DIR");
  return Element::check(n, v);
}

}  // namespace gui::detail

// ---- constructors
// --------------------------------------------------------------------------------

namespace gui {

using namespace detail;

// Registers the element first and then adds the children. On the wrong thread it gives an empty
// handle, and a child handle that leads to nothing is skipped. The raw pointer is taken beforehand
// because add takes over the unique_ptr.
template <class E, class... A>
static Handle make(const char* what, const std::vector<Handle>& children, A&&... args) {
  if (!on_gui_thread(what)) return {};
  auto e = std::make_unique<E>(std::forward<A>(args)...);
  E* raw = e.get();
  Handle h = add(std::move(e));
  for (Handle c : children)
    if (Element* ce = lookup(c)) raw->add_child(ce);
  return h;
}

// Writes the attribute straight into the map, without check or peer, and passes an empty handle
// from make through unchanged.
static Handle titled(Handle h, const std::string& title) {
  if (Element* e = lookup(h)) e->attrs["TITLE"] = title;
  return h;
}

Handle dialog(Handle child) { return make<DialogElement>("gui::dialog", {child}); }
Handle vbox(const std::vector<Handle>& c) { return make<BoxElement>("gui::vbox", c, false); }
Handle hbox(const std::vector<Handle>& c) { return make<BoxElement>("gui::hbox", c, true); }
Handle frame(Handle child) { return make<FrameElement>("gui::frame", {child}); }
Handle tabs(const std::vector<Handle>& c) { return make<TabsElement>("gui::tabs", c); }
Handle split(Handle a, Handle b) { return make<SplitElement>("gui::split", {a, b}); }
Handle radio(Handle child) { return make<RadioElement>("gui::radio", {child}); }
Handle fill() { return make<FillElement>("gui::fill", {}); }
Handle label(const std::string& t) { return titled(make<LabelElement>("gui::label", {}), t); }
Handle button(const std::string& t) { return titled(make<ButtonElement>("gui::button", {}), t); }
Handle text() { return make<TextElement>("gui::text", {}); }
Handle list() { return make<ListElement>("gui::list", {}); }
Handle toggle(const std::string& t) { return titled(make<ToggleElement>("gui::toggle", {}), t); }
Handle valuator(const std::string& orientation) {
  Handle h = make<ValuatorElement>("gui::valuator", {});
  // Stored without a check; vertical() takes whatever is not VERTICAL as horizontal.
  if (Element* e = lookup(h)) e->attrs["ORIENTATION"] = orientation;
  return h;
}
Handle timer() { return make<TimerElement>("gui::timer", {}); }
Handle menu(const std::vector<Handle>& entries) { return make<MenuElement>("gui::menu", entries); }
Handle submenu(const std::string& title, Handle m) {
  // The menu becomes the submenu's child, so it is reached through the tree like any other
  // element.
  return titled(make<ItemElement>("gui::submenu", {m}, "submenu"), title);
}
Handle item(const std::string& title) { return titled(make<ItemElement>("gui::item", {}), title); }
Handle separator() { return make<ItemElement>("gui::separator", {}, "separator"); }
Handle file_dialog() { return make<FileDialogElement>("gui::file_dialog", {}); }

}  // namespace gui
