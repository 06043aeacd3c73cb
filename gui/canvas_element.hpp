// The canvas element: a drawing area with its display list, optional scroll
// bars (POSX and POSY from 0 to 1) and its mouse callbacks.
#pragma once

#include <string>

#include "gui/display_list.hpp"
#include "gui/element.hpp"

namespace gui::detail {

constexpr int canvas_scrollbar = 16;
// Pixels a millimetre on the recording backend (96 dots an inch).
constexpr double recording_px_per_mm = 96.0 / 25.4;

// What the canvas's widget (its peer) offers besides a peer's calls.
class CanvasView {
 public:
  virtual ~CanvasView() = default;
  // The display list changed: paint it again, without ACTION.
  virtual void repaint() = 0;
  // The drawing area in pixels, and its pixels a millimetre.
  virtual Size drawing_size() = 0;
  virtual double px_per_mm() = 0;
};

class CanvasElement : public Element {
 public:
  CanvasElement() : Element("canvas") {}
  bool check(const AttrName& n, const std::string& v) override;
  bool write(const AttrName& n, const std::string& v) override;
  bool is_action(const AttrName& n) const override;
  std::optional<std::string> read(const AttrName& n) const override;
  Size content_size(Metrics& m) override;
  int fire(const std::string& cb, const testing::Fields& f) override;
  std::unique_ptr<Peer> make_fltk_peer(void* parent_group) override;

  // ACTION with the current scroll positions: a repaint is wanted. A call
  // made from within ACTION does nothing (ACTION asking for REDRAW).
  int expose();
  // The user moved the scroll bars.
  int user_scroll(double posx, double posy, bool show);
  int user_button(int button, int pressed, int x, int y, const std::string& status);
  int user_wheel(double delta, int x, int y, const std::string& status);

  double pos(const char* name) const;
  bool scrollbar() const;
  void append(draw::Op op);
  CanvasView* canvas_view() const;

  draw::DisplayList list;

 private:
  bool in_action_ = false;
};

}  // namespace gui::detail
