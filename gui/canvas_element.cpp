/*
 * Records an application's drawing in a canvas's display list and turns scrolling, buttons and the
 * wheel into callbacks. The drawing functions look the canvas up by handle on the GUI thread,
 * check what they are given and append an operation, after which the peer, if there is one,
 * repaints. A scroll or a write to REDRAW ends in expose(), which runs ACTION with the stored
 * scroll positions and then repaints. Without a peer the element still works, taking its drawing
 * area from the laid-out rectangle and a fixed number of pixels a millimetre.
 */
#include "gui/canvas_element.hpp"

#include <algorithm>
#include <cmath>

#include "common/debug.hpp"
#include "gui/draw.hpp"
#include "gui/kinds.hpp"
#include "gui/mouse_status.hpp"

namespace gui::detail {

namespace {

// Both ends count as in range: "0" and "1" pass, "1.5" gives nothing.
std::optional<double> position(const std::string& v) {
  auto d = parse_real(v);
  if (!d || *d < 0 || *d > 1) return std::nullopt;
  return d;
}

// The refusal line of gui::set, for the drawing operations' values.
void refuse(const CanvasElement& c, const char* what, const std::string& v) {
  debug::print(1, "WARNING: ", c.printed(), ": cannot set ", what, " to \"", v, "\"");
}

// %g keeps six significant digits, so a third is stored as "0.333333" and 1.0 as "1".
std::string real_text(double d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", d);
  return buf;
}

}  // namespace

CanvasView* CanvasElement::canvas_view() const { return dynamic_cast<CanvasView*>(peer.get()); }

bool CanvasElement::check(const AttrName& n, const std::string& v) {
  if (n.is("POSX") || n.is("POSY")) return position(v).has_value();
  if (n.is("SCROLLBAR")) return parse_yes_no(v).has_value();
  if (n.is("REDRAW")) return iequals(v, "ALL");
  return Element::check(n, v);
}

// Being an action, REDRAW bypasses the same-value test in gui::set and is not stored, so setting
// it to ALL twice runs ACTION twice.
bool CanvasElement::is_action(const AttrName& n) const { return n.is("REDRAW"); }

bool CanvasElement::write(const AttrName& n, const std::string& v) {
  if (n.is("REDRAW")) {
    expose();
    return false;
  }
  return Element::write(n, v);
}

std::optional<std::string> CanvasElement::read(const AttrName& n) const {
  if (n.is("POSX") || n.is("POSY")) return real_text(pos(n.base == "POSX" ? "POSX" : "POSY"));
  if (n.is("REDRAW")) return std::nullopt;
  return Element::read(n);
}

// The dereference rests on what gets stored: check() admits only 0 to 1, and user_scroll clamps
// before it stores. An unset position counts as 0.
double CanvasElement::pos(const char* name) const {
  auto v = attr(name);
  return v ? *position(*v) : 0.0;
}

bool CanvasElement::scrollbar() const {
  auto s = attr("SCROLLBAR");
  return s && *parse_yes_no(*s);
}

// Room for 20 by 5 characters, plus both bars when they are on: characters of 8 by 16 give 160 by
// 80, or 176 by 96 with bars.
Size CanvasElement::content_size(Metrics& m) {
  const Size c = m.char_size(font());
  Size s{20 * c.w, 5 * c.h};
  if (scrollbar()) {
    s.w += canvas_scrollbar;
    s.h += canvas_scrollbar;
  }
  return s;
}

void CanvasElement::append(draw::Op op) {
  list.append(std::move(op));
  if (CanvasView* p = canvas_view()) p->repaint();
}

int CanvasElement::expose() {
  if (in_action_) return DEFAULT;
  in_action_ = true;
  Event ev;
  ev.posx = pos("POSX");
  ev.posy = pos("POSY");
  int rc = DEFAULT;
  try {
    rc = invoke(*this, "ACTION", ev);
  } catch (...) {
    // If the flag stayed set, each later expose() would return at the top and ACTION would not run
    // again.
    in_action_ = false;
    throw;
  }
  in_action_ = false;
  if (CanvasView* p = canvas_view()) p->repaint();
  return rc;
}

// Both positions are stored before expose(), so ACTION sees the new pair. set_quiet does not call
// check(), hence the clamping here: 1.2 is stored as "1".
int CanvasElement::user_scroll(double posx, double posy, bool show) {
  set_quiet(*this, "POSX", real_text(std::clamp(posx, 0.0, 1.0)), show);
  set_quiet(*this, "POSY", real_text(std::clamp(posy, 0.0, 1.0)), show);
  return expose();
}

int CanvasElement::user_button(int button, int pressed, int x, int y, const std::string& status) {
  Event ev;
  ev.button = button;
  ev.pressed = pressed;
  ev.x = x;
  ev.y = y;
  ev.status = status;
  return invoke(*this, "BUTTON_CB", ev);
}

int CanvasElement::user_wheel(double delta, int x, int y, const std::string& status) {
  Event ev;
  ev.delta = delta;
  ev.x = x;
  ev.y = y;
  ev.status = status;
  return invoke(*this, "WHEEL_CB", ev);
}

// Goes through the same user_ methods as real input, so a simulated scroll stores its positions
// before ACTION runs. no_such_action throws, so no return follows it.
int CanvasElement::fire(const std::string& cb, const testing::Fields& f) {
  if (iequals(cb, "ACTION")) return user_scroll(real_field(f, "posx"), real_field(f, "posy"), true);
  if (iequals(cb, "BUTTON_CB")) {
    const int button = int_field(f, "button");
    return user_button(button, int_field(f, "pressed"), int_field(f, "x"), int_field(f, "y"),
                       status_text(button_state(button)));
  }
  if (iequals(cb, "WHEEL_CB"))
    return user_wheel(real_field(f, "delta"), int_field(f, "x"), int_field(f, "y"), "");
  no_such_action(*this, cb);
}

}  // namespace gui::detail

namespace gui::draw {

using detail::CanvasElement;
using detail::refuse;

namespace {

// The thread is tested before the lookup because the registry has no lock. A dead handle and an
// element of another kind both give null and an error line.
CanvasElement* canvas_of(Handle h, const char* what) {
  if (!detail::on_gui_thread(what)) return nullptr;
  auto* c = dynamic_cast<CanvasElement*>(detail::lookup(h));
  if (!c) debug::print(0, "ERROR: ", what, ": not a canvas: ", to_text(h));
  return c;
}

detail::Font pen_font(const Pen& p) {
  detail::Font f;
  f.face = p.face;
  f.bold = p.bold;
  f.italic = p.italic;
  f.size = p.size;
  return f;
}

}  // namespace

void clear(Handle canvas) {
  if (CanvasElement* c = canvas_of(canvas, "gui::draw::clear")) {
    c->list.clear();
    if (auto* p = c->canvas_view()) p->repaint();
  }
}

// A font that does not parse leaves the list as it was. Otherwise the operation carries both the
// given text and its parsed parts.
void font(Handle canvas, const std::string& font) {
  CanvasElement* c = canvas_of(canvas, "gui::draw::font");
  if (!c) return;
  auto f = detail::parse_font(font);
  if (!f) {
    refuse(*c, "FONT", font);
    return;
  }
  Op op;
  op.kind = Op::Kind::font;
  op.text = font;
  op.face = f->face;
  op.bold = f->bold;
  op.italic = f->italic;
  op.size = f->size;
  c->append(std::move(op));
}

void foreground(Handle canvas, const std::string& colour) {
  CanvasElement* c = canvas_of(canvas, "gui::draw::foreground");
  if (!c) return;
  auto rgb = detail::parse_colour(colour);
  if (!rgb) {
    refuse(*c, "FOREGROUND", colour);
    return;
  }
  Op op;
  op.kind = Op::Kind::foreground;
  op.text = colour;
  // Packs the colour as 0xRRGGBB: "255 128 0" becomes 0xFF8000. parse_colour has limited each part
  // to 255, so none spills into its neighbour.
  op.rgb = static_cast<std::uint32_t>(rgb->r << 16 | rgb->g << 8 | rgb->b);
  c->append(std::move(op));
}

void text(Handle canvas, double x, double y, const std::string& s) {
  if (CanvasElement* c = canvas_of(canvas, "gui::draw::text")) {
    Op op;
    op.kind = Op::Kind::text;
    op.xmin = op.xmax = x;
    op.ymin = op.ymax = y;
    op.text = s;
    c->append(std::move(op));
  }
}

// Sorts each pair of bounds, so callers may give opposite corners in either order and the list
// still holds min before max.
static void extent(Handle canvas, Op::Kind kind, double xmin, double xmax, double ymin, double ymax,
                   const char* what) {
  if (CanvasElement* c = canvas_of(canvas, what)) {
    Op op;
    op.kind = kind;
    op.xmin = std::min(xmin, xmax);
    op.xmax = std::max(xmin, xmax);
    op.ymin = std::min(ymin, ymax);
    op.ymax = std::max(ymin, ymax);
    c->append(std::move(op));
  }
}

void rect(Handle canvas, double xmin, double xmax, double ymin, double ymax) {
  extent(canvas, Op::Kind::rect, xmin, xmax, ymin, ymax, "gui::draw::rect");
}

void box(Handle canvas, double xmin, double xmax, double ymin, double ymax) {
  extent(canvas, Op::Kind::box, xmin, xmax, ymin, ymax, "gui::draw::box");
}

// Measures with the list's current pen, so a font() call made earlier affects the result.
Extent text_size(Handle canvas, const std::string& s) {
  CanvasElement* c = canvas_of(canvas, "gui::draw::text_size");
  if (!c) return {};
  const detail::Size e =
      detail::state().backend.load()->metrics().text_extent(pen_font(c->list.current()), s);
  return {e.w, e.h};
}

CanvasSize size(Handle canvas) {
  CanvasElement* c = canvas_of(canvas, "gui::draw::size");
  if (!c) return {};
  CanvasSize s;
  double per_mm = detail::recording_px_per_mm;
  if (auto* p = c->canvas_view()) {
    const detail::Size d = p->drawing_size();
    s.w = d.w;
    s.h = d.h;
    per_mm = p->px_per_mm();
  } else {
    // The bars take their strip from the laid-out rectangle: 176 by 96 leaves 160 by 80, about
    // 42.3 by 21.2 mm. The max keeps the size from going negative when the rectangle is smaller
    // than a bar.
    const int bar = c->scrollbar() ? detail::canvas_scrollbar : 0;
    s.w = std::max(c->rect.w - bar, 0);
    s.h = std::max(c->rect.h - bar, 0);
  }
  s.w_mm = s.w / per_mm;
  s.h_mm = s.h / per_mm;
  return s;
}

Point origin(Handle canvas) {
  // Called only for its error messages; the result is a default Point whatever the handle.
  canvas_of(canvas, "gui::draw::origin");
  return {};
}

}  // namespace gui::draw
