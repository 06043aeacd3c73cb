// The element registry, attributes and callbacks, the GUI thread and its
// queue, the loop's entry points and layout's driver. Backend-independent.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "common/debug.hpp"
#include "gui/kinds.hpp"
#include "platform/fatal.hpp"

namespace gui::detail {

State& state() {
  // Made once and never destroyed: a thread still posting while the process
  // ends never finds it gone.
  static State* s = new State;
  return *s;
}

// The registry has no lock, so the public functions that reach elements by handle ask here first
// and give up on false.
bool on_gui_thread(const char* what) {
  State& st = state();
  std::thread::id gui = st.gui_thread.load();
  std::thread::id me = std::this_thread::get_id();
  if (gui == std::thread::id()) {
    // No backend chosen yet: the first caller's thread is the GUI thread.
    st.gui_thread.compare_exchange_strong(gui, me);
    // Two threads may both have seen no owner. Only one exchange succeeds, and reading again gives
    // the winner to both, so the loser is refused below.
    gui = st.gui_thread.load();
  }
  if (gui == me) return true;
  debug::print(0, "ERROR: GUI call from a non-GUI thread: ", what);
  return false;
}

// A backend that shows nothing, for elements made before any was chosen.
static Backend& current_backend() {
  State& st = state();
  if (!st.backend.load()) st.backend = &recording_backend(8, 16);
  return *st.backend.load();
}

// ---- elements ----------------------------------------------------------------

Element::Element(std::string kind_name) : kind(std::move(kind_name)) {}
Element::~Element() = default;

// This text, such as "#<canvas 3>", names the element in warnings and in the recorded writes.
std::string Element::printed() const { return "#<" + kind + " " + std::to_string(id) + ">"; }

std::optional<std::string> Element::attr(const std::string& name) const {
  auto it = attrs.find(name);
  if (it == attrs.end()) return std::nullopt;
  return it->second;
}

// A missing or unparsable FONT falls back to the default font, so layout has one to measure with.
Font Element::font() const {
  if (auto f = attr("FONT"))
    if (auto parsed = parse_font(*f)) return *parsed;
  return Font{};
}

// Gives the element itself when it is a dialog, and null when no dialog lies above it, as for a
// box not yet appended anywhere.
Element* Element::dialog() {
  Element* e = this;
  while (e && !e->is_dialog()) e = e->parent;
  return e;
}

// Leaves the old parent first, so an element is listed under one parent only. The pointers do not
// own: the registry holds the elements.
void Element::add_child(Element* child) {
  if (!child) return;
  if (child->parent) {
    auto& sib = child->parent->children;
    sib.erase(std::remove(sib.begin(), sib.end(), child), sib.end());
  }
  child->parent = this;
  children.push_back(child);
}

bool Element::check(const AttrName& n, const std::string& v) {
  if (!n.plain()) {
    // A cell name such as BGCOLOR2:3 still has to carry a colour; other names that are not plain
    // pass with any text.
    if ((n.base == "BGCOLOR" || n.base == "FGCOLOR") && n.lin) return parse_colour(v).has_value();
    return true;
  }
  const std::string& b = n.base;
  if (b == "BGCOLOR" || b == "FGCOLOR") return parse_colour(v).has_value();
  if (b == "SIZE") return parse_size(v).has_value();
  if (b == "MARGIN") return parse_pair(v).has_value();
  if (b == "GAP") {
    auto g = parse_int(v);
    return g && *g >= 0 && *g <= 100000;
  }
  if (b == "FONT") return parse_font(v).has_value();
  if (b == "EXPAND") return parse_expand(v).has_value();
  if (b == "VISIBLE") return parse_yes_no(v).has_value();
  // A name not listed here is accepted with any text, and gui::set then stores it.
  return true;
}

// True asks gui::set to store the text in attrs. An override returns false when nothing is to be
// stored, as the canvas does for REDRAW.
bool Element::write(const AttrName&, const std::string&) { return true; }

std::optional<std::string> Element::read(const AttrName& n) const {
  if (n.is("NATURALSIZE")) {
    // What layout would give it, in pixels ("WxH").
    Size s = natural_size(const_cast<Element&>(*this), state().backend.load()->metrics());
    return std::to_string(s.w) + "x" + std::to_string(s.h);
  }
  if (auto v = attr(n.full)) return v;
  // These defaults also count in the same-value test of gui::set: writing "192 192 192" to an
  // unset BGCOLOR does nothing.
  if (n.is("BGCOLOR")) return "192 192 192";
  if (n.is("FGCOLOR")) return "0 0 0";
  return std::nullopt;
}

Size Element::content_size(Metrics&) { return {}; }

void Element::place(const Rect& r, Metrics&) { rect = r; }

Dir Element::expand() const {
  if (auto v = attr("EXPAND"))
    if (auto d = parse_expand(*v)) return *d;
  return none;
}

// The plain comparison with WHEEL_CB is enough because fire_on has already upper-cased the name.
int Element::fire(const std::string& cb, const testing::Fields& f) {
  // The wheel over any element that asks for it, as the dialog hands it on.
  if (cb == "WHEEL_CB" && has_callback(*this, "WHEEL_CB")) {
    Event ev;
    ev.delta = real_field(f, "delta");
    ev.x = int_field(f, "x");
    ev.y = int_field(f, "y");
    return invoke(*this, "WHEEL_CB", ev);
  }
  no_such_action(*this, cb);
}

std::unique_ptr<Peer> Element::make_fltk_peer(void*) { return nullptr; }

void no_such_action(const Element& e, const std::string& cb) {
  throw std::invalid_argument(e.printed() + " has no user action for " + cb);
}

// ---- the registry --------------------------------------------------------------

Element* lookup(Handle h) {
  State& st = state();
  // Ids start at 1 and sit at index id - 1, so a zero or negative id is no element. A destroyed
  // one leaves an empty slot, and its old handle gives null.
  if (h.id <= 0 || static_cast<std::size_t>(h.id) > st.elements.size()) return nullptr;
  return st.elements[h.id - 1].get();
}

Handle add(std::unique_ptr<Element> e) {
  State& st = state();
  // Makes sure a backend is set as soon as any element exists. Element::read and the canvas's
  // text_size use the pointer without testing it.
  current_backend();
  // The size counts emptied slots too: with three slots and the second destroyed, the next id is
  // 4, so handles already given out keep their meaning.
  e->id = static_cast<int>(st.elements.size()) + 1;
  Handle h = e->handle();
  st.elements.push_back(std::move(e));
  return h;
}

std::vector<Element*> all_elements() {
  std::vector<Element*> out;
  for (auto& e : state().elements)
    if (e) out.push_back(e.get());
  return out;
}

// Exceptions from the callback end here, and a failed or missing callback counts as DEFAULT. A
// Fatal also records its status, which makes quit_pending() true.
int invoke(Element& e, const std::string& name, const Event& ev) {
  auto it = e.callbacks.find(name);
  if (it == e.callbacks.end() || !it->second) return DEFAULT;
  // A copy: the callback may replace itself.
  Callback cb = it->second;
  try {
    return cb(e.handle(), ev);
  } catch (const zv::Fatal& f) {
    // Its message is printed already; the loop ends with its status.
    state().quit_status = f.status();
  } catch (const std::exception& x) {
    debug::print(0, "ERROR: ", x.what());
  } catch (...) {
    debug::print(0, "ERROR: unknown failure in a GUI callback");
  }
  return DEFAULT;
}

bool has_callback(const Element& e, const std::string& name) {
  auto it = e.callbacks.find(name);
  return it != e.callbacks.end() && it->second;
}

// Stores without the steps of gui::set: no check, no same-value test and no entry in the recorded
// writes. The name is used as the key as it stands, so it has to be upper case already, and the
// value has to be valid.
void set_quiet(Element& e, const std::string& name, const std::string& value, bool tell_peer) {
  e.attrs[name] = value;
  if (tell_peer && e.peer) e.peer->apply(parse_name(name), value);
}

// ---- layout ----------------------------------------------------------------------

Size char_size(Element& e, Metrics& m) { return m.char_size(e.font()); }

// Looks at the element and what is below it, not at its parents. An element with no VISIBLE
// attribute counts as visible.
bool hidden(const Element& e) {
  if (auto v = e.attr("VISIBLE"))
    if (!parse_yes_no(*v).value_or(true)) return true;
  // A box whose every child is hidden takes no room either.
  if (e.kind != "vbox" && e.kind != "hbox") return false;
  // Without this an empty box would get through the loop untested and count as hidden, losing any
  // SIZE it was given.
  if (e.children.empty()) return false;
  for (const Element* c : e.children)
    if (!hidden(*c)) return false;
  return true;
}

// SIZE counts in quarters of a character's width and eighths of its height. With characters of 8
// by 16, "100x40" gives 100 * 8 / 4 = 200 by 40 * 16 / 8 = 80 pixels. A side left out of SIZE
// keeps the content's measure, and a hidden element measures nothing.
Size natural_size(Element& e, Metrics& m) {
  if (hidden(e)) return {};
  Size s = e.content_size(m);
  if (auto v = e.attr("SIZE"))
    if (auto spec = parse_size(*v)) {
      Size cs = char_size(e, m);
      if (spec->w) s.w = static_cast<int>(std::lround(*spec->w * cs.w / 4.0));
      if (spec->h) s.h = static_cast<int>(std::lround(*spec->h * cs.h / 8.0));
    }
  return s;
}

static void place_peers(Element& e) {
  if (e.peer) e.peer->place(e.rect);
  for (Element* c : e.children) place_peers(*c);
}

// The rectangles are settled in the elements first and only then handed to the widgets, so
// geometry() works with or without peers. Negative sizes become 0.
void layout(Element& dialog, int w, int h) {
  Metrics& m = current_backend().metrics();
  dialog.place(Rect{0, 0, std::max(w, 0), std::max(h, 0)}, m);
  if (auto* d = dynamic_cast<DialogElement*>(&dialog)) d->laid_out = true;
  place_peers(dialog);
}

void resized(Element& dialog, int w, int h) {
  // Done before the callback, so RESIZE_CB already reads the new rectangles.
  layout(dialog, w, h);
  if (!has_callback(dialog, "RESIZE_CB")) return;
  Event ev;
  ev.width = w;
  ev.height = h;
  invoke(dialog, "RESIZE_CB", ev);
  // The callback may have shown or hidden elements.
  if (lookup(dialog.handle()) == &dialog) layout(dialog, w, h);
}

// With keep_size the dialog can grow but not shrink: a natural 200 by 80 in a dialog of 300 by 60
// gives 300 by 80.
void layout_natural(Element& dialog, bool keep_size) {
  Metrics& m = current_backend().metrics();
  Size s = natural_size(dialog, m);
  if (keep_size) {
    s.w = std::max(s.w, dialog.rect.w);
    s.h = std::max(s.h, dialog.rect.h);
  }
  layout(dialog, s.w, s.h);
}

// ---- the queue and the loop ------------------------------------------------------

void run_posted() {
  State& st = state();
  for (;;) {
    std::function<void()> fn;
    {
      // The lock covers only the removal. Held during fn() it would block other posting threads,
      // and a post() from fn itself would lock the same mutex twice.
      std::lock_guard lock(st.post_mutex);
      if (st.posted.empty()) return;
      fn = std::move(st.posted.front());
      st.posted.pop_front();
    }
    try {
      fn();
    } catch (const zv::Fatal& f) {
      // Only records the status; the functions still queued run before this returns.
      st.quit_status = f.status();
    } catch (const std::exception& x) {
      debug::print(0, "ERROR: ", x.what());
    } catch (...) {
      debug::print(0, "ERROR: unknown failure in a posted GUI function");
    }
  }
}

// The status is optional so that a quit with status 0 still counts as pending.
bool quit_pending() { return state().quit_status.has_value(); }

}  // namespace gui::detail

namespace gui {

using namespace detail;

std::string to_text(Handle h) {
  if (!on_gui_thread("gui::to_text")) return "#<none " + std::to_string(h.id) + ">";
  if (Element* e = lookup(h)) return e->printed();
  return "#<none " + std::to_string(h.id) + ">";
}

std::string kind(Handle h) {
  if (!on_gui_thread("gui::kind")) return "";
  if (Element* e = lookup(h)) return e->kind;
  return "";
}

void set(Handle h, const std::string& name, const std::string& value) {
  if (!on_gui_thread("gui::set")) return;
  Element* e = lookup(h);
  if (!e) return;
  AttrName n = parse_name(name);
  State& st = state();
  // Recorded before the tests below, so writes() also lists values that were refused or already in
  // place.
  if (st.recording_writes) st.writes.push_back(testing::Write{e->printed(), n.full, value});
  bool action = e->is_action(n);
  if (!action) {
    // The same value again changes nothing and draws nothing.
    auto current = e->read(n);
    if (current && *current == value) return;
  }
  if (!e->check(n, value)) {
    debug::print(1, "WARNING: ", e->printed(), ": cannot set ", n.full, " to \"", value, "\"");
    return;
  }
  // Keyed by the full name, so BGCOLOR2:3 and BGCOLOR are separate entries. The peer is told below
  // even when nothing was stored.
  if (e->write(n, value) && !action) e->attrs[n.full] = value;
  if (e->peer) e->peer->apply(n, value);
}

std::optional<std::string> get(Handle h, const std::string& name) {
  if (!on_gui_thread("gui::get")) return std::nullopt;
  Element* e = lookup(h);
  if (!e) return std::nullopt;
  return e->read(parse_name(name));
}

// Upper-cases the name because the lookups in invoke and has_callback are exact. An empty function
// removes the callback.
void set_callback(Handle h, const std::string& name, Callback cb) {
  if (!on_gui_thread("gui::set_callback")) return;
  Element* e = lookup(h);
  if (!e) return;
  std::string n = upper(name);
  if (cb)
    e->callbacks[n] = std::move(cb);
  else
    e->callbacks.erase(n);
}

// Has no thread check: it is the way for other threads to get work onto the GUI thread, and
// touches only the locked queue and the backend pointer.
void post(std::function<void()> fn) {
  State& st = state();
  {
    std::lock_guard lock(st.post_mutex);
    st.posted.push_back(std::move(fn));
  }
  // The function is in the queue before either signal goes out, so a loop woken by it finds it
  // there.
  st.post_cv.notify_all();
  // The backend pointer is set once by open() or a recorder before any
  // thread that posts exists.
  if (Backend* b = st.backend) b->wake();
}

void quit(int status) {
  if (!on_gui_thread("gui::quit")) return;
  // Set before the wake, so that a woken loop can see it.
  state().quit_status = status;
  if (Backend* b = state().backend) b->wake();
}

int main_loop() {
  if (!on_gui_thread("gui::main_loop")) return 1;
  State& st = state();
  st.in_loop = true;
  int status = current_backend().run();
  st.in_loop = false;
  // Cleared after the run, so the next main_loop does not end on this quit. One asked for before
  // the loop started is not cleared on entry and is still pending when run() begins.
  st.quit_status.reset();
  return status;
}

void show(Handle h) {
  if (!on_gui_thread("gui::show")) return;
  Element* e = lookup(h);
  if (!e || !e->is_dialog()) return;
  current_backend().show(*e);
}

// Returns -1 when the call never reached the backend. Unlike show, it also passes on elements that
// are not dialogs.
int popup(Handle h) {
  if (!on_gui_thread("gui::popup")) return -1;
  Element* e = lookup(h);
  if (!e) return -1;
  return current_backend().popup(*e);
}

void hide(Handle h) {
  if (!on_gui_thread("gui::hide")) return;
  Element* e = lookup(h);
  if (!e || !e->is_dialog()) return;
  current_backend().hide(*e);
}

// Works from the leaves up, so no child outlives its parent. The backend is told while the element
// and its peer still exist, then the peer goes. Emptying the slot frees e itself, so it has to
// come last.
static void destroy_tree(Element& e) {
  for (Element* c : std::vector<Element*>(e.children)) destroy_tree(*c);
  e.children.clear();
  current_backend().destroying(e);
  e.peer.reset();
  state().elements[e.id - 1].reset();
}

void destroy(Handle h) {
  if (!on_gui_thread("gui::destroy")) return;
  Element* e = lookup(h);
  if (!e) return;
  // A dialog still on screen is hidden while its whole tree is intact.
  if (auto* d = dynamic_cast<DialogElement*>(e); d && d->shown) current_backend().hide(*e);
  // Unlinks only the top element: the parent lives on and must not keep a pointer to it, whereas
  // the children go along with it.
  if (e->parent) {
    auto& sib = e->parent->children;
    sib.erase(std::remove(sib.begin(), sib.end(), e), sib.end());
  }
  destroy_tree(*e);
}

void append(Handle box, Handle child) {
  if (!on_gui_thread("gui::append")) return;
  Element* b = lookup(box);
  Element* c = lookup(child);
  // Refusals are silent. The child has to be free, so moving it from one box to another is not
  // possible here, and a dialog cannot be a child.
  if (!b || !c || !dynamic_cast<BoxElement*>(b) || c->parent || c->is_dialog()) return;
  // Never into itself or one of its own children.
  for (const Element* e = b; e; e = e->parent)
    if (e == c) return;
  // Linked before the backend hears of it, so adopted() can already follow the child's parent.
  b->add_child(c);
  current_backend().adopted(*c);
}

void refresh(Handle h) {
  if (!on_gui_thread("gui::refresh")) return;
  Element* e = lookup(h);
  if (!e) return;
  // Keeps at least the present size, so a window the user enlarged does not shrink. Elements
  // outside any dialog are left alone.
  if (Element* d = e->dialog()) layout_natural(*d, true);
}

Rect geometry(Handle h) {
  if (!on_gui_thread("gui::geometry")) return {};
  Element* e = lookup(h);
  if (!e) return {};
  return e->rect;
}

void close() { remove_probe_socket(); }

void open() {
  State& st = state();
  // Takes the GUI thread over for the caller, even if an earlier call had claimed it for another.
  // The backend likewise replaces the recording one that add() may have chosen.
  st.gui_thread = std::this_thread::get_id();
  st.backend = &fltk_backend();
  start_probe();
}

}  // namespace gui

namespace gui::testing {

using namespace gui::detail;

std::vector<Write> writes() {
  if (!on_gui_thread("gui::testing::writes")) return {};
  return state().writes;
}
void clear_writes() {
  if (on_gui_thread("gui::testing::clear_writes")) state().writes.clear();
}

void drain() {
  if (!on_gui_thread("gui::testing::drain")) return;
  run_posted();
}

// Posted functions run first, so the backend's flush covers what they changed. A backend has to be
// chosen already.
void flush() {
  if (!on_gui_thread("gui::testing::flush")) return;
  run_posted();
  state().backend.load()->flush();
}

static int fire_on(Handle h, const std::string& cb, const Fields& f) {
  if (!on_gui_thread("gui::testing driver")) return DEFAULT;
  Element* e = lookup(h);
  // A dead handle throws here, where the gui functions return quietly, so a mistaken test fails at
  // once.
  if (!e) throw std::invalid_argument("no element " + std::to_string(h.id));
  return e->fire(upper(cb), f);
}

void press(Handle h) { fire_on(h, "ACTION", {}); }
// Sends one ACTION for each char, each with the whole text so far: typing "ab" after "x" sends
// "xa" and then "xab". The starting text is read once, so a callback that changes VALUE midway
// does not alter what is sent next.
void type(Handle h, const std::string& text) {
  if (!on_gui_thread("gui::testing::type")) return;
  Element* e = lookup(h);
  if (!e) return;
  std::string start = e->read(parse_name("VALUE")).value_or("");
  if (dynamic_cast<ListElement*>(e)) start = dynamic_cast<ListElement*>(e)->edit_text;
  for (char c : text) {
    start += c;
    fire_on(h, "ACTION", {{"text", zv::Value(start)}});
  }
}
void edit(Handle h, const std::string& text) { fire_on(h, "ACTION", {{"text", zv::Value(text)}}); }
void choose(Handle list, int item) { fire_on(list, "ACTION", {{"item", zv::Value(item)}}); }
void toggle(Handle h) { fire_on(h, "ACTION", {}); }
void set_tab(Handle tabs, int pos) { fire_on(tabs, "TABCHANGEPOS_CB", {{"pos", zv::Value(pos)}}); }
void set_value(Handle valuator, double value) {
  fire_on(valuator, "VALUECHANGED_CB", {{"value", zv::Value(value)}});
}
void caret(Handle h, int line, int column) {
  fire_on(h, "CARET_CB", {{"line", zv::Value(line)}, {"column", zv::Value(column)}});
}
void close(Handle dialog) { fire_on(dialog, "CLOSE_CB", {}); }

void resize(Handle dialog, int width, int height) {
  if (!on_gui_thread("gui::testing::resize")) return;
  Element* e = lookup(dialog);
  if (!e || !e->is_dialog()) return;
  // Takes the same path as a real resize, so RESIZE_CB runs with both layouts around it.
  resized(*e, width, height);
}

void answer_file_dialog(const std::string& path) {
  if (on_gui_thread("gui::testing::answer_file_dialog")) state().file_answers.push_back(path);
}
void cancel_file_dialog() {
  if (on_gui_thread("gui::testing::cancel_file_dialog"))
    state().file_answers.push_back(std::nullopt);
}

// An empty kind matches every kind. The kind ignores case, but the text has to equal NAME or
// find_text() exactly. Results come in order of creation.
std::vector<Handle> find(const std::string& kind, const std::string& text) {
  std::vector<Handle> out;
  if (!on_gui_thread("gui::testing::find")) return out;
  for (Element* e : all_elements()) {
    if (!kind.empty() && !iequals(kind, e->kind)) continue;
    auto name = e->attr("NAME");
    auto title = e->find_text();
    if ((name && *name == text) || (title && *title == text)) out.push_back(e->handle());
  }
  return out;
}

Rect rect(Handle h) {
  if (!on_gui_thread("gui::testing::rect")) return {};
  Element* e = lookup(h);
  if (!e) return {};
  // Asks the backend for its screen rectangle, whereas gui::geometry returns the one layout
  // stored.
  return current_backend().screen_rect(*e);
}

Rect rect(Handle tabs, int pos) {
  if (!on_gui_thread("gui::testing::rect")) return {};
  Element* e = lookup(tabs);
  if (!e) return {};
  return current_backend().tab_rect(*e, pos);
}

int fire(Handle h, const std::string& callback, const Fields& fields) {
  if (!on_gui_thread("gui::testing::fire")) return DEFAULT;
  return fire_on(h, callback, fields);
}

// Drops the elements, the recorded writes, the file dialogs' answers, a
// pending quit and the posted calls: a recorder starts and ends with none.
static void forget_everything(State& st) {
  st.elements.clear();
  st.writes.clear();
  st.file_answers.clear();
  st.quit_status.reset();
  {
    // Other threads may be posting at this moment; the rest of the state belongs to the GUI thread
    // and needs no lock.
    std::lock_guard lock(st.post_mutex);
    st.posted.clear();
  }
}

// Makes the calling thread the GUI thread and switches to the recording backend. The previous
// backend and thread are saved before they are overwritten, but elements that existed before are
// dropped for good.
Recorder::Recorder(int char_width, int char_height) {
  State& st = state();
  saved_backend_ = st.backend.load();
  saved_thread_ = st.gui_thread.load();
  forget_everything(st);
  st.gui_thread = std::this_thread::get_id();
  st.backend = &recording_backend(char_width, char_height);
  // Turned on last, so the log starts empty and holds only writes made under this recorder.
  st.recording_writes = true;
}

Recorder::~Recorder() {
  State& st = state();
  st.recording_writes = false;
  forget_everything(st);
  // The backend chosen before (a program's real windows) comes back.
  st.backend = static_cast<Backend*>(saved_backend_);
  // If no thread had been chosen before, this restores that too, and the next caller becomes the
  // GUI thread.
  st.gui_thread = saved_thread_;
}

void Recorder::set_metrics(int char_width, int char_height) {
  recording_backend(char_width, char_height);
}

}  // namespace gui::testing
