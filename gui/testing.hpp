// Test support of the GUI layer: the recording backend with its write log
// and the drivers that stand for the user, the probe that reaches the
// elements of a running program (in-process and over a Unix socket), an X
// server of a test's own, window captures and PPM files.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gui/display_list.hpp"
#include "gui/gui.hpp"
#include "platform/env.hpp"
#include "platform/value.hpp"

namespace gui::testing {

// Selects the recording backend for its life: elements are numbered from 1
// again, the calling thread is the GUI thread, nothing is drawn. Metrics are
// fixed: characters 8 pixels wide and 16 high unless set otherwise.
class Recorder {
 public:
  explicit Recorder(int char_width = 8, int char_height = 16);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  void set_metrics(int char_width, int char_height);

 private:
  void* saved_backend_ = nullptr;
  std::thread::id saved_thread_;
};

// One attribute write: the printed handle, the name (upper case), the value.
struct Write {
  std::string handle, name, value;
  bool operator==(const Write&) const = default;
};
// Every write since the recorder started or the log was cleared, in order,
// writes of the value already held included.
std::vector<Write> writes();
void clear_writes();

// Moves the clock (a zv::clock::ScopedFake in tests) by ms and fires the
// timers that fall due meanwhile, in time order.
void advance(std::int64_t ms);
// Runs the functions posted from other threads.
void drain();
// Runs what was posted, draws what is damaged and synchronises with the
// display, handling the events that came meanwhile (FLTK backend).
void flush();

// Drivers: each does what the user does and fires what that fires.
// press, edit, choose, toggle, set_tab, close, resize also work on FLTK.
void press(Handle h);                          // button, menu item
void type(Handle h, const std::string& text);  // one character at a time
void edit(Handle h, const std::string& text);  // one edit: VALUE becomes text
void choose(Handle list, int item);            // from 1
void toggle(Handle h);
void set_tab(Handle tabs, int pos);
void set_value(Handle valuator, double value);
void caret(Handle h, int line, int column);  // from 1
void close(Handle dialog);                   // as the window manager would
void resize(Handle dialog, int width, int height);
// The answer of the next file dialog popped up (recording); with none
// queued a file dialog is cancelled.
void answer_file_dialog(const std::string& path);
void cancel_file_dialog();

// Drivers of the matrix, the tree and the canvas. click_cell and
// canvas_button also work on FLTK.
void click_cell(Handle matrix, int line, int column);  // CLICK_CB, status "B1"
void select_node(Handle tree, int id);                 // SELECTION_CB(id, 1)
void scroll(Handle canvas, double posx, double posy);  // moves the bars, ACTION
void canvas_button(Handle canvas, int button, int pressed, int x, int y);
void wheel(Handle canvas, double delta, int x, int y);
// The canvas's display list: what its next paint shows, in drawing (y-up)
// coordinates.
std::vector<draw::Op> draw_ops(Handle canvas);
// A matrix cell's rectangle, like rect(h).
Rect cell_rect(Handle matrix, int line, int column);

// The in-process probe.
// Elements of the kind ("" for any) whose TITLE or NAME is text, in creation order.
std::vector<Handle> find(const std::string& kind, const std::string& text);
// Pixels of the screen (FLTK) or from the dialog's origin (recording).
Rect rect(Handle h);
// The rectangle of tab title pos of a tabs element.
Rect rect(Handle tabs, int pos);
// Fields of a fired callback, by Event field name: {{"text", "ab"}}.
using Fields = std::vector<std::pair<std::string, zv::Value>>;
// Does the user action behind the callback and fires it; the callback's
// return code. Throws std::invalid_argument when the element has no such
// action or a field is missing.
int fire(Handle h, const std::string& callback, const Fields& fields = {});

// The client of a program's probe socket <dir>/<pid>.sock. Each call throws
// std::runtime_error on an error reply or a broken connection.
class Probe {
 public:
  // Waits at most 10 s for the socket.
  Probe(const std::string& dir, pid_t pid);
  ~Probe();
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;
  std::vector<int> find(const std::string& kind, const std::string& text);
  std::optional<std::string> get(int id, const std::string& name);
  Rect rect(int id);
  Rect rect(int id, int pos);
  Rect rect(int id, int line, int column);  // a matrix cell
  int fire(int id, const std::string& callback, const Fields& fields = {});
  void idle();
  // One request in the printed notation; the value after "ok".
  zv::Value request(const zv::Value& req);

 private:
  int fd_ = -1;
  std::string buffer_;
};

// An X server of the test's own: Xvfb on a display number it chooses, with
// an MIT cookie in a 0600 authority file under dir. DISPLAY and XAUTHORITY
// are set for the process while it lives.
class XServer {
 public:
  explicit XServer(const std::string& dir);
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;
  bool ok() const { return error_.empty(); }
  // Why it could not start.
  const std::string& error() const { return error_; }
  const std::string& display() const { return display_; }
  const std::string& authority() const { return authority_; }
  // DISPLAY and XAUTHORITY for a child's environment.
  zv::env::Changes env() const;

 private:
  void stop();
  std::string error_, display_, authority_, log_;
  pid_t pid_ = -1;
  bool exported_ = false;
  std::optional<std::string> saved_display_, saved_authority_;
};

// Starts an XServer in dir, or prints "SKIPPED: cannot start Xvfb: <why>"
// and skips the calling test (GTEST_SKIP, so use it in a test body or in
// SetUp).
#define ZV_GUI_XSERVER(var, dir)                                          \
  ::gui::testing::XServer var(dir);                                       \
  if (!var.ok()) {                                                        \
    std::printf("SKIPPED: cannot start Xvfb: %s\n", var.error().c_str()); \
    GTEST_SKIP() << "cannot start Xvfb: " << var.error();                 \
  }

struct Pixel {
  int r = 0, g = 0, b = 0;
  bool operator==(const Pixel&) const = default;
};
std::string to_text(const Pixel& p);  // "70 249 73"

// An RGB image, 8 bits a sample.
struct Image {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
  Pixel pixel(int x, int y) const;
};

// Reads back a shown dialog after flushing and synchronising with the X
// server (FLTK backend).
Image capture(Handle dialog);
// Reads a PPM (P6 or P3), scaling samples by its maxval (8 or 16 bits).
// Throws std::runtime_error for a file that is not one.
Image read_ppm(const std::string& path);
// Writes an image as a binary PPM with maxval 255.
void write_ppm(const Image& image, const std::string& path);

}  // namespace gui::testing
