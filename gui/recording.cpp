// The recording backend: no display, fixed metrics, timers on zv::clock.
#include <algorithm>
#include <limits>
#include <stdexcept>

#include "gui/kinds.hpp"
#include "platform/clock.hpp"

namespace gui::detail {

namespace {

// Stands in for a display with fixed character metrics and a loop driven by timers and posted
// functions. The main loop and a modal popup both turn step, which runs what was posted, then
// fires the earliest running timer or waits for a post. advance drives the same timers without the
// loop, up to a target time. The posted queue, the quit status and the queued file answers live in
// the shared state().
class FixedMetrics : public Metrics {
 public:
  int cw = 8, ch = 16;
  Size char_size(const Font&) override { return {cw, ch}; }
  Size text_extent(const Font&, const std::string& text) override {
    int lines = 1, longest = 0, cur = 0;
    for (unsigned char c : text) {
      if (c == '\n') {
        ++lines;
        longest = std::max(longest, cur);
        cur = 0;
      } else if ((c & 0xC0) != 0x80) {
        ++cur;  // a character, not a continuation byte
      }
    }
    longest = std::max(longest, cur);
    return {longest * cw, lines * ch};
  }
};

TimerElement* next_timer(std::int64_t limit) {
  TimerElement* best = nullptr;
  // The limit is inclusive, and on equal due times the strict comparison keeps the element met
  // first.
  for (Element* e : all_elements())
    if (auto* t = dynamic_cast<TimerElement*>(e); t && t->running && t->next_due <= limit)
      if (!best || t->next_due < best->next_due) best = t;
  return best;
}

void sleep_until(std::int64_t due) {
  std::int64_t now = zv::clock::now_ms();
  if (due > now) zv::clock::sleep((due - now) / 1000.0);
}

// Fires one timer that fell due; the next tick follows from this one.
void tick(TimerElement& t) {
  // Counted from the old due time, not from now, so a late tick causes no drift: due at 300 with a
  // time of 300 gives 600. The minimum of 1 makes the due time move on even for a time of 0, or
  // advance would never end. It is set before the callback runs, so what the callback does to the
  // timer stands.
  t.next_due += std::max(1, t.time_ms());
  invoke(t, "ACTION_CB", Event{});
}

bool any_shown() {
  for (Element* e : all_elements())
    if (auto* d = dynamic_cast<DialogElement*>(e); d && d->shown) return true;
  return false;
}

class RecordingBackend : public Backend {
 public:
  FixedMetrics m;
  bool recording() const override { return true; }
  Metrics& metrics() override { return m; }

  void show(Element& e) override {
    auto& d = static_cast<DialogElement&>(e);
    if (!d.laid_out) layout_natural(d, false);
    d.shown = true;
  }
  void hide(Element& e) override { static_cast<DialogElement&>(e).shown = false; }

  int popup(Element& e) override {
    State& st = state();
    if (e.kind == "file_dialog") {
      std::optional<std::string> answer;
      if (!st.file_answers.empty()) {
        answer = st.file_answers.front();
        st.file_answers.pop_front();
      }
      // A cancelled dialog leaves VALUE as it was and changes STATUS alone.
      if (answer) set_quiet(e, "VALUE", *answer);
      set_quiet(e, "STATUS", answer ? "0" : "-1");
      return answer ? 0 : -1;
    }
    if (!e.is_dialog()) return -1;
    auto& d = static_cast<DialogElement&>(e);
    show(d);
    int id = d.id;
    // A callback may destroy the dialog, so it is looked up again by its id before d is read.
    while (!quit_pending() && lookup(Handle{id}) == &d && d.shown) {
      if (!step()) break;
    }
    if (lookup(Handle{id}) == &d) d.shown = false;
    return quit_pending() ? -1 : 0;
  }

  int run() override {
    State& st = state();
    for (;;) {
      // Posted functions run before the shown check, so a quit posted ahead of the loop gives its
      // status even with no dialog shown.
      run_posted();
      if (st.quit_status) return *st.quit_status;
      if (!any_shown()) return 0;
      if (!step()) return 0;
    }
  }

  // One turn of the loop: the posted functions, else the next timer, else a
  // wait for a post. False when nothing can ever happen.
  bool step() {
    State& st = state();
    run_posted();
    if (st.quit_status) return true;
    if (TimerElement* t = next_timer(std::numeric_limits<std::int64_t>::max())) {
      int id = t->id;
      sleep_until(t->next_due);
      if (lookup(Handle{id}) == t && t->running) tick(*t);
      return true;
    }
    std::unique_lock lock(st.post_mutex);
    st.post_cv.wait(lock, [&] { return !st.posted.empty() || st.quit_status; });
    return true;
  }

  void wake() override { state().post_cv.notify_all(); }

  void timer_changed(TimerElement& t) override {
    if (t.running) t.next_due = zv::clock::now_ms() + t.time_ms();
  }

  Rect screen_rect(Element& e) override { return e.rect; }

  Rect tab_rect(Element& e, int pos) override {
    auto* t = dynamic_cast<TabsElement*>(&e);
    if (!t || pos < 0 || pos >= static_cast<int>(t->children.size())) return {};
    int x = t->rect.x + tabs_border;
    int row = TabsElement::row_height(m, t->font());
    // Each earlier tab takes its title's width plus 12: a five-letter title at 8 pixels moves the
    // next tab by 52.
    for (int i = 0; i < pos; ++i) x += m.text_extent(t->font(), t->tab_title(i)).w + 12;
    return {x, t->rect.y, m.text_extent(t->font(), t->tab_title(pos)).w + 12, row};
  }

  testing::Image capture(Element&) override {
    throw std::runtime_error("the recording backend draws nothing to capture");
  }
};

}  // namespace

Backend& recording_backend(int char_width, int char_height) {
  static RecordingBackend* b = new RecordingBackend;
  b->m.cw = char_width;
  b->m.ch = char_height;
  return *b;
}

}  // namespace gui::detail

namespace gui::testing {

void advance(std::int64_t ms) {
  using namespace gui::detail;
  if (!on_gui_thread("gui::testing::advance")) return;
  std::int64_t target = zv::clock::now_ms() + ms;
  // Asked anew after each tick, so a short timer can fire several times and one started by a
  // callback joins in.
  while (TimerElement* t = next_timer(target)) {
    sleep_until(t->next_due);
    tick(*t);
  }
  sleep_until(target);
}

}  // namespace gui::testing
