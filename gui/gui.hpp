// The GUI layer: elements with text attributes and named callbacks, laid
// out by the layer itself, over two backends: real windows (FLTK) for the
// programs and a recording backend for tests without a display.
//
// A program calls gui::open(), builds its elements, shows a dialog and runs
// gui::main_loop(). Every element operation runs on the GUI thread (the one
// that called open(), or that made the test recorder); other threads hand
// work to it with gui::post.
//
// Attributes are texts: gui::set(h, "BGCOLOR", "70 249 73"). Names and
// keyword values are case-insensitive; a name may carry a number
// ("TABTITLE0"), a cell ("2:3") or both ("BGCOLOR2:3"). A value an attribute
// cannot take is refused with one WARNING line; an attribute an element does
// not know is only stored. Writing the value already held changes nothing.
// Values set by the program never fire callbacks; only user actions (and the
// test drivers standing for them) do.
//
// Extension points. Every kind is a class derived from
// gui::detail::Element (gui/element.hpp; the built-in ones are in
// gui/kinds.hpp). Its virtual members are the kind's behaviour table: which
// attribute values it accepts (check), what a write does to its own state
// (write, is_action), what a read gives (read), its natural size and how it
// places its children (content_size, place, expand), what the test probe's
// fire and the drivers do (fire, through user_* methods that the widgets
// call too), and how it makes its real widget (make_fltk_peer, defined in
// an FLTK unit with the helpers of gui/fltk_peer.hpp). The widget is a
// gui::detail::Peer that applies attribute writes and takes its position.
// A new kind adds its class, its constructor function and its peer; the
// registry, set/get, layout, the loop, the drivers and the probe reach it
// through the virtual members.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace gui {

// A small copyable reference to an element; 0 refers to nothing.
struct Handle {
  int id = 0;
  explicit operator bool() const { return id != 0; }
  bool operator==(const Handle&) const = default;
};

// What a callback receives: the fields its name defines (see set_callback).
struct Event {
  std::string text;           // ACTION of a text box or list
  int item = 0;               // ACTION of a list: the item, from 1
  int state = 0;              // ACTION of a toggle or list; SELECTION_CB
  int pos = 0;                // TABCHANGEPOS_CB: the new tab, from 0; CARET_CB: the offset, from 0
  int old_pos = 0;            // TABCHANGEPOS_CB: the tab shown before
  int line = 0;               // CARET_CB (from 1); CLICK_CB
  int column = 0;             // CARET_CB (from 1); CLICK_CB
  double value = 0;           // VALUECHANGED_CB of a valuator (VALUE holds it too)
  int id = 0;                 // SELECTION_CB
  int button = 0;             // BUTTON_CB
  int pressed = 0;            // BUTTON_CB
  int x = 0, y = 0;           // BUTTON_CB, WHEEL_CB
  double posx = 0, posy = 0;  // ACTION of a canvas
  double delta = 0;           // WHEEL_CB
  int width = 0, height = 0;  // RESIZE_CB of a dialog: its new size
  std::string status;         // mouse button and modifiers, "B1 shift"
};

// Callback return codes; only CLOSE_CB looks at IGNORE (the dialog stays).
constexpr int DEFAULT = 0;
constexpr int IGNORE = 1;

using Callback = std::function<int(Handle, const Event&)>;

// Pixels.
struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Rect&) const = default;
};

// "#<button 7>": the kind and the element's number, counted from 1.
std::string to_text(Handle h);
// The element's kind ("button"); "" for a handle to nothing.
std::string kind(Handle h);

// Element constructors.
Handle dialog(Handle child);
Handle vbox(const std::vector<Handle>& children);
Handle hbox(const std::vector<Handle>& children);
Handle frame(Handle child);
Handle tabs(const std::vector<Handle>& children);
Handle split(Handle first, Handle second);
Handle radio(Handle child);
Handle fill();
Handle label(const std::string& title = "");
Handle button(const std::string& title = "");
Handle text();
Handle list();
Handle toggle(const std::string& title = "");
Handle valuator(const std::string& orientation = "HORIZONTAL");
Handle timer();
Handle menu(const std::vector<Handle>& entries);
Handle submenu(const std::string& title, Handle menu);
Handle item(const std::string& title);
Handle separator();
Handle file_dialog();
// A table of text cells "L:C": line 0 the column titles, column 0 the line titles.
Handle matrix();
// A tree of titled nodes, numbered depth first.
Handle tree();
// A drawing area; gui/draw.hpp draws on it.
Handle canvas();

// Attributes.
void set(Handle h, const std::string& name, const std::string& value);
std::optional<std::string> get(Handle h, const std::string& name);

// Callbacks by name (ACTION, ACTION_CB, CLOSE_CB, VALUECHANGED_CB,
// TABCHANGEPOS_CB, CARET_CB, ...). Setting one again replaces it; an empty
// function removes it.
void set_callback(Handle h, const std::string& name, Callback cb);

// The FLTK backend for a program; the calling thread becomes the GUI thread.
// The display is opened when the first dialog is shown.
void open();
// Removes what open() left outside the process (the test probe's socket);
// for a program that ends with _Exit, where no atexit handler runs. Any
// thread.
void close();
// Runs until quit(status) (gives status) or until no dialog is shown (0).
int main_loop();
// Ends main_loop with the status, and every running popup (cancelled).
void quit(int status);
// Queues fn for the GUI thread; the one call other threads may make.
void post(std::function<void()> fn);

void show(Handle dialog);
// Shows the dialog modally and returns when it is closed: 0, or -1 when it
// was cancelled (by quit; a file dialog left without a choice).
int popup(Handle dialog);
void hide(Handle dialog);
// Removes the element and everything inside it.
void destroy(Handle h);
// Adds child (an element not yet inside another) at the end of a vbox or
// hbox. In a dialog on screen its widgets are made at once; it takes its
// place at the dialog's next layout (refresh, or the end of its RESIZE_CB).
void append(Handle box, Handle child);
// Lays out the element's dialog again.
void refresh(Handle h);
// x, y, width and height in pixels within the element's dialog.
Rect geometry(Handle h);

// Starts xdg-open with the path, in the background; false (after an ERROR
// line) when it cannot start.
bool open_url(const std::string& path);

}  // namespace gui
