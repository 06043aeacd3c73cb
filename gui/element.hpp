// The inside of the GUI layer, shared by its units and by new element
// kinds: the element base class, the attribute-name parser and value
// parsers, the metrics that layout measures with, the backend interface and
// the peer (a backend's widget). No FLTK type appears here.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "gui/gui.hpp"
#include "gui/testing.hpp"

namespace gui::detail {

// ---- names and values ------------------------------------------------------

// An attribute name split by the one parser: "TITLE" (base only), "TITLE3"
// (number 3), "2:3" (cell 2:3), "BGCOLOR2:3" (base and cell). Upper case.
struct AttrName {
  std::string full;  // the whole name, upper case
  std::string base;  // the letters before a number or cell
  std::optional<int> number;
  std::optional<int> lin, col;
  bool plain() const { return !number && !lin; }
  bool is(std::string_view b) const { return plain() && base == b; }
};
AttrName parse_name(std::string_view name);

std::string upper(std::string_view s);
bool iequals(std::string_view a, std::string_view b);
std::optional<long> parse_int(std::string_view s);
std::optional<double> parse_real(std::string_view s);
// "YES"/"NO" (any case); nothing for another word.
std::optional<bool> parse_yes_no(std::string_view s);

struct Colour {
  int r = 0, g = 0, b = 0;
};
// Three numbers 0-255 separated by white space.
std::optional<Colour> parse_colour(std::string_view s);

struct Font {
  int face = 0;  // 0 Helvetica, 1 Courier, 2 Times
  bool bold = false, italic = false;
  int size = 0;  // > 0 points, < 0 pixels, 0 the default
};
// "Family, [Bold] [Italic] size".
std::optional<Font> parse_font(std::string_view s);

// SIZE "WxH", "Wx", "xH".
struct SizeSpec {
  std::optional<int> w, h;
};
std::optional<SizeSpec> parse_size(std::string_view s);
// MARGIN "WxH" (pixels).
std::optional<std::pair<int, int>> parse_pair(std::string_view s);

enum Dir : int { none = 0, horizontal = 1, vertical = 2, both = 3 };
// EXPAND: YES, HORIZONTAL, VERTICAL, NO.
std::optional<Dir> parse_expand(std::string_view s);

// ---- measuring ---------------------------------------------------------------

struct Size {
  int w = 0, h = 0;
};

class Metrics {
 public:
  virtual ~Metrics() = default;
  // The average character width and the line height in the font.
  virtual Size char_size(const Font& font) = 0;
  // The extent of a text of one or more lines ("\n").
  virtual Size text_extent(const Font& font, const std::string& text) = 0;
};

// ---- elements ----------------------------------------------------------------

class Element;

// A backend's widget for an element. It reflects the element's state: it is
// told of every accepted attribute write and of the element's position.
class Peer {
 public:
  virtual ~Peer() = default;
  virtual void apply(const AttrName& name, const std::string& value) {
    (void)name;
    (void)value;
  }
  // The rectangle within the dialog.
  virtual void place(const Rect& r) { (void)r; }
  // Where the widgets of child number i go (an Fl_Group*), or nullptr when
  // this peer holds no widgets of its children.
  virtual void* group_for(int i) {
    (void)i;
    return nullptr;
  }
};

class Element {
 public:
  explicit Element(std::string kind_name);
  virtual ~Element();
  Element(const Element&) = delete;
  Element& operator=(const Element&) = delete;

  int id = 0;
  std::string kind;
  Element* parent = nullptr;
  std::vector<Element*> children;
  // Stored attributes by upper-case name, as last written.
  std::map<std::string, std::string> attrs;
  std::map<std::string, Callback> callbacks;
  Rect rect;  // within the dialog, after layout
  std::unique_ptr<Peer> peer;

  Handle handle() const { return Handle{id}; }
  std::string printed() const;
  // A stored attribute (upper-case name).
  std::optional<std::string> attr(const std::string& name) const;
  Font font() const;
  // The nearest dialog holding this element (itself for a dialog).
  Element* dialog();
  void add_child(Element* child);

  // ---- the behaviour of a kind ----
  // Whether the value is acceptable; the default checks the attributes
  // every element shares (colours, SIZE, MARGIN, GAP, FONT, EXPAND).
  virtual bool check(const AttrName& n, const std::string& value);
  // The kind's own work for an accepted write; true to store the value as
  // well (false for actions such as REMOVEITEM and state kept elsewhere).
  virtual bool write(const AttrName& n, const std::string& value);
  // A write that is an action happens every time, even with the same value.
  virtual bool is_action(const AttrName& n) const {
    (void)n;
    return false;
  }
  // The value read; the default gives the stored one and the colour defaults.
  virtual std::optional<std::string> read(const AttrName& n) const;
  // The size without SIZE (natural_size applies SIZE).
  virtual Size content_size(Metrics& m);
  // Takes the rectangle and places the children within it.
  virtual void place(const Rect& r, Metrics& m);
  // The directions the element expands in.
  virtual Dir expand() const;
  // The probe's fire: the user action behind the callback. Returns the
  // callback's code; throws std::invalid_argument when it has none.
  virtual int fire(const std::string& callback, const testing::Fields& fields);
  // The real widget (FLTK), added to the group parent_group (an Fl_Group*).
  virtual std::unique_ptr<Peer> make_fltk_peer(void* parent_group);
  // Whether the element is a dialog (a window of its own).
  virtual bool is_dialog() const { return false; }
  // The text find() matches besides NAME (TITLE by default).
  virtual std::optional<std::string> find_text() const { return attr("TITLE"); }
};

// VISIBLE "NO", or a box of hidden children only: it takes no room.
bool hidden(const Element& e);
// The natural size: content_size with SIZE applied; none when hidden.
Size natural_size(Element& e, Metrics& m);
// Size units of the element's font in pixels (a quarter character width,
// an eighth of the line height).
Size char_size(Element& e, Metrics& m);

// The element behind a handle; nullptr for a stale or empty handle.
Element* lookup(Handle h);
// Registers a newly made element and gives its handle.
Handle add(std::unique_ptr<Element> e);
// Calls the element's callback with the exception rules of the loop: a
// zv::Fatal ends the loop with its status, any other exception is printed as
// "ERROR: ..." and DEFAULT returned. DEFAULT without a callback.
int invoke(Element& e, const std::string& name, const Event& ev);
// Whether the element has the callback.
bool has_callback(const Element& e, const std::string& name);
// Quietly changes a stored attribute (a user action already shown by the
// widget); the peer is told only when tell_peer.
void set_quiet(Element& e, const std::string& name, const std::string& value,
               bool tell_peer = false);
// Lays the dialog out at its size (w, h) and places the widgets.
void layout(Element& dialog, int w, int h);
// The dialog took the size (w, h): laid out, its RESIZE_CB told, and laid
// out again when it has one.
void resized(Element& dialog, int w, int h);
// Lays the dialog out at its natural size (at least its current size when
// keep_size).
void layout_natural(Element& dialog, bool keep_size);
// Every live element, in creation order.
std::vector<Element*> all_elements();

// ---- the backend ---------------------------------------------------------------

class TimerElement;

class Backend {
 public:
  virtual ~Backend() = default;
  virtual bool recording() const = 0;
  virtual Metrics& metrics() = 0;
  virtual void show(Element& dialog) = 0;
  virtual void hide(Element& dialog) = 0;
  virtual int popup(Element& dialog) = 0;
  virtual int run() = 0;
  // A function was posted.
  virtual void wake() = 0;
  virtual void timer_changed(TimerElement& t) = 0;
  // The element goes (its peer is dropped after this).
  virtual void destroying(Element& e) { (void)e; }
  // The element was added to a box after the box was made (gui::append).
  virtual void adopted(Element& e) { (void)e; }
  // Screen rectangle (FLTK) or within the dialog (recording).
  virtual Rect screen_rect(Element& e) = 0;
  virtual Rect tab_rect(Element& tabs, int pos) = 0;
  // Flushes drawing and synchronises with the display.
  virtual void flush() {}
  virtual testing::Image capture(Element& dialog) = 0;
};

// The process-wide state, made once and never destroyed.
struct State {
  std::mutex post_mutex;
  std::condition_variable post_cv;
  std::deque<std::function<void()>> posted;

  std::atomic<std::thread::id> gui_thread{};
  std::vector<std::unique_ptr<Element>> elements;  // by id - 1
  std::atomic<Backend*> backend{nullptr};          // read by posting threads
  std::optional<int> quit_status;
  bool in_loop = false;

  bool recording_writes = false;
  std::vector<testing::Write> writes;
  std::deque<std::optional<std::string>> file_answers;
};
State& state();

// Whether the calling thread is the GUI thread; prints the ERROR line naming
// `what` when not.
bool on_gui_thread(const char* what);
// Runs the functions posted so far.
void run_posted();
// The quit status, taken (nothing when no quit is pending).
bool quit_pending();

// Listens on <ZV_GUI_PROBE>/<pid>.sock when the variable names a safe
// directory (FLTK backend).
void start_probe();
// Removes the probe's socket file (at exit, and before a program's _Exit).
void remove_probe_socket();

Backend& recording_backend(int char_width, int char_height);
Backend& fltk_backend();

}  // namespace gui::detail
