// The canvas over FLTK: a drawing area that replays the display list on
// every paint, with scroll bars that move POSX and POSY. Drawing is in y-up
// coordinates; to_window is the one place that turns them into FLTK's.
#include <FL/Fl.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Scrollbar.H>
#include <FL/Fl_Widget.H>
#include <FL/fl_draw.H>

#include <cmath>

#include "gui/canvas_element.hpp"
#include "gui/fltk_mouse.hpp"
#include "gui/fltk_peer.hpp"

namespace gui::detail {

namespace {

constexpr int bar_steps = 1000;

class Area : public Fl_Widget {
 public:
  explicit Area(CanvasElement& e) : Fl_Widget(0, 0, 10, 10), e_(e) {}

  // The display list changed: paint it again without asking ACTION.
  void repaint() {
    if (pending_) return;
    pending_ = true;
    damage(FL_DAMAGE_USER1);
  }

 protected:
  void draw() override {
    // A full paint (first showing, exposure, a new size) asks ACTION first;
    // an ACTION that destroys its canvas leaves nothing to paint.
    if (damage() & ~FL_DAMAGE_USER1) {
      const Handle self = e_.handle();
      e_.expose();
      if (lookup(self) != &e_) return;
    }
    pending_ = false;
    fl_push_clip(x(), y(), w(), h());
    const auto bg = parse_colour(e_.read(parse_name("BGCOLOR")).value_or("192 192 192"));
    fl_color(bg ? fl_rgb_color(bg->r, bg->g, bg->b) : FL_GRAY);
    fl_rectf(x(), y(), w(), h());
    replay();
    fl_pop_clip();
    pending_ = false;
  }

  int handle(int event) override {
    switch (event) {
      case FL_ENTER:
      case FL_MOVE:
        return 1;  // so that the wheel comes here
      case FL_PUSH:
      case FL_RELEASE:
        e_.user_button(Fl::event_button(), event == FL_PUSH, Fl::event_x() - x(),
                       Fl::event_y() - y(), fltk_status(Fl::event_button()));
        return 1;
      case FL_MOUSEWHEEL:
        if (Fl::event_dy() == 0) return 0;
        // FLTK counts a turn towards the user as positive.
        e_.user_wheel(-Fl::event_dy(), Fl::event_x() - x(), Fl::event_y() - y(), fltk_status(0));
        return 1;
      default:
        return Fl_Widget::handle(event);
    }
  }

 private:
  // Drawing coordinates (origin bottom left, y up) to the window's pixels.
  int to_window_x(double x) const { return this->x() + static_cast<int>(std::lround(x)); }
  int to_window_y(double y) const { return this->y() + h() - static_cast<int>(std::lround(y)); }

  static void set_font(const draw::Pen& p) {
    Font f;
    f.face = p.face;
    f.bold = p.bold;
    f.italic = p.italic;
    f.size = p.size;
    fl_font(fl_face(f), fl_size(f));
  }
  static void set_colour(std::uint32_t rgb) {
    fl_color(fl_rgb_color(rgb >> 16, (rgb >> 8) & 0xFF, rgb & 0xFF));
  }

  void replay() {
    const draw::DisplayList& list = e_.list;
    set_font(list.start());
    set_colour(list.start().rgb);
    for (const draw::Op& op : list.ops()) {
      switch (op.kind) {
        case draw::Op::Kind::font:
          set_font(draw::Pen{0, op.face, op.bold, op.italic, op.size});
          break;
        case draw::Op::Kind::foreground:
          set_colour(op.rgb);
          break;
        case draw::Op::Kind::text:
          fl_draw(op.text.c_str(), to_window_x(op.xmin), to_window_y(op.ymin));
          break;
        case draw::Op::Kind::rect:
        case draw::Op::Kind::box: {
          const int x0 = to_window_x(op.xmin), x1 = to_window_x(op.xmax);
          const int top = to_window_y(op.ymax), bottom = to_window_y(op.ymin);
          if (op.kind == draw::Op::Kind::box)
            fl_rectf(x0, top, x1 - x0, bottom - top);
          else
            fl_rect(x0, top, x1 - x0, bottom - top);
          break;
        }
      }
    }
  }

  CanvasElement& e_;
  bool pending_ = false;
};

class CanvasGroup : public Fl_Group {
 public:
  explicit CanvasGroup(CanvasElement& e) : Fl_Group(0, 0, 10, 10), e_(e) {
    area = new Area(e);
    hbar = new Fl_Scrollbar(0, 0, 10, 10);
    hbar->type(FL_HORIZONTAL);
    vbar = new Fl_Scrollbar(0, 0, 10, 10);
    vbar->type(FL_VERTICAL);
    for (Fl_Scrollbar* b : {hbar, vbar}) {
      b->bounds(0, bar_steps);
      b->slider_size(0.1);
      b->linesize(bar_steps / 100);
      b->callback(bar_cb, this);
    }
    end();
    resizable(nullptr);
    sync();
  }

  // The scroll bars as the element has them, and the drawing area beside.
  void sync() {
    const bool bars = e_.scrollbar();
    const int bar = bars ? canvas_scrollbar : 0;
    area->resize(x(), y(), std::max(w() - bar, 0), std::max(h() - bar, 0));
    hbar->resize(x(), y() + h() - bar, std::max(w() - bar, 0), bar);
    vbar->resize(x() + w() - bar, y(), bar, std::max(h() - bar, 0));
    if (bars) {
      hbar->show();
      vbar->show();
    } else {
      hbar->hide();
      vbar->hide();
    }
    set_positions();
    redraw();
  }

  // A new POSX or POSY moves the bars only; ACTION asks for the repaint.
  void set_positions() {
    hbar->Fl_Slider::value(std::lround(e_.pos("POSX") * bar_steps));
    vbar->Fl_Slider::value(std::lround(e_.pos("POSY") * bar_steps));
  }

  void resize(int X, int Y, int W, int H) override {
    Fl_Widget::resize(X, Y, W, H);
    sync();
  }

  Area* area;
  Fl_Scrollbar* hbar;
  Fl_Scrollbar* vbar;

 private:
  static void bar_cb(Fl_Widget*, void* data) {
    auto* g = static_cast<CanvasGroup*>(data);
    g->e_.user_scroll(g->hbar->value() / double(bar_steps), g->vbar->value() / double(bar_steps),
                      false);
  }
  CanvasElement& e_;
};

class CanvasPeerImpl : public WidgetPeer, public CanvasView {
 public:
  CanvasPeerImpl(CanvasElement& e, CanvasGroup* g, void* parent)
      : WidgetPeer(e, g, parent), w_(g) {}

  void apply(const AttrName& n, const std::string&) override {
    if (n.is("POSX") || n.is("POSY"))
      w_->set_positions();
    else if (n.is("SCROLLBAR") || n.is("BGCOLOR"))
      w_->sync();
  }
  void repaint() override { w_->area->repaint(); }
  Size drawing_size() override { return {w_->area->w(), w_->area->h()}; }
  double px_per_mm() override {
    float h = 0, v = 0;
    Fl::screen_dpi(h, v);
    return v > 0 ? v / 25.4 : recording_px_per_mm;
  }

 private:
  CanvasGroup* w_;
};

}  // namespace

std::unique_ptr<Peer> CanvasElement::make_fltk_peer(void* parent) {
  Fl_Group::current(nullptr);
  return std::make_unique<CanvasPeerImpl>(*this, new CanvasGroup(*this), parent);
}

}  // namespace gui::detail
