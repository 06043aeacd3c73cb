// The constructors of the matrix, the tree and the canvas, and the test
// drivers that stand for their users.
#include "gui/canvas_element.hpp"
#include "gui/matrix_element.hpp"
#include "gui/testing.hpp"
#include "gui/tree_element.hpp"

namespace gui {

Handle matrix() { return detail::add(std::make_unique<detail::MatrixElement>()); }
Handle tree() { return detail::add(std::make_unique<detail::TreeElement>()); }
Handle canvas() { return detail::add(std::make_unique<detail::CanvasElement>()); }

}  // namespace gui

namespace gui::testing {

using detail::lookup;

// Goes through fire like the drivers below, with the fields under the names of the event's values.
void click_cell(Handle matrix, int line, int column) {
  fire(matrix, "CLICK_CB", {{"line", zv::Value(line)}, {"column", zv::Value(column)}});
}

void select_node(Handle tree, int id) { fire(tree, "SELECTION_CB", {{"id", zv::Value(id)}}); }

void scroll(Handle canvas, double posx, double posy) {
  fire(canvas, "ACTION", {{"posx", zv::Value(posx)}, {"posy", zv::Value(posy)}});
}

void canvas_button(Handle canvas, int button, int pressed, int x, int y) {
  fire(canvas, "BUTTON_CB",
       {{"button", zv::Value(button)},
        {"pressed", zv::Value(pressed)},
        {"x", zv::Value(x)},
        {"y", zv::Value(y)}});
}

void wheel(Handle canvas, double delta, int x, int y) {
  fire(canvas, "WHEEL_CB", {{"delta", zv::Value(delta)}, {"x", zv::Value(x)}, {"y", zv::Value(y)}});
}

// Gives a copy, so later drawing does not change it. The wrong thread, a stale handle or an
// element that is no canvas gives an empty list, which looks the same as an empty canvas.
std::vector<draw::Op> draw_ops(Handle canvas) {
  if (!detail::on_gui_thread("gui::testing::draw_ops")) return {};
  auto* c = dynamic_cast<detail::CanvasElement*>(lookup(canvas));
  if (!c) return {};
  return c->list.ops();
}

Rect cell_rect(Handle matrix, int line, int column) {
  if (!detail::on_gui_thread("gui::testing::cell_rect")) return {};
  auto* m = dynamic_cast<detail::MatrixElement*>(lookup(matrix));
  if (!m) return {};
  // The pointer is used unchecked, so a backend must have been chosen before.
  detail::Backend& b = *detail::state().backend.load();
  const Rect at = b.screen_rect(*m);
  auto* view = dynamic_cast<detail::MatrixView*>(m->peer.get());
  // A matrix with a real view is asked for its own geometry; otherwise the offset is computed from
  // the metrics. Both are relative to the matrix, so its position is added: (10, 20) in a matrix
  // at (100, 50) gives (110, 70).
  Rect r = view ? view->cell_rect(line, column) : m->cell_offset(line, column, b.metrics());
  r.x += at.x;
  r.y += at.y;
  return r;
}

}  // namespace gui::testing
