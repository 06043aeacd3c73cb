#include "dashboard/panels/testwin_fields.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/state.hpp"
#include "dashboard/panels/gutils.hpp"
#include "dashboard/panels/testwin.hpp"
#include "dashboard/panels/testwin_dialogs.hpp"
#include "platform/fatal.hpp"
#include "remote/rmt_db.hpp"

namespace dtests {

namespace {

constexpr const char* neutral = "192 192 192";

// One write of the panel: a state, a status, a comment, or a waiver (the
// status WAIVED with its justification).
struct field_write {
  zv::Value state = false, status = false, comment = false;
};

// The panel's writes, done in order by a thread of their own, so that a
// slow or restarting server never stops the window from painting and
// answering. Comment writes that have not started yet fold into the latest
// text (each holds every keystroke before it). A write that fails is shown
// in the panel's status label.
class field_writer : public std::enable_shared_from_this<field_writer> {
 public:
  // Keeps its own copy of the area record: its thread may outlive the
  // caller's.
  field_writer(int run_id, int test_id, const zelvar::area& area, gui::Handle status)
      : run_id_(run_id), test_id_(test_id), area_(area), status_(status) {}

  void write(field_write w) {
    std::lock_guard lock(mutex_);
    const bool comment_only = w.state.is_false() && w.status.is_false();
    if (comment_only && !queue_.empty() && queue_.back().state.is_false() &&
        queue_.back().status.is_false())
      queue_.back().comment = w.comment;
    else
      queue_.push_back(std::move(w));
    if (!started_) {
      started_ = true;
      // Lives as long as the process, which ends without joining it; the
      // thread keeps the writer alive.
      std::thread([self = shared_from_this()] { self->run(); }).detach();
    }
    cv_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      field_write w;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return !queue_.empty(); });
        w = queue_.front();
        queue_.pop_front();
      }
      std::string failure;
      try {
        rmt::test_set_state_status_by_id(run_id_, test_id_, w.state, w.status, w.comment, area_);
      } catch (const zv::Fatal& f) {
        failure = f.what();
      } catch (const std::exception& e) {
        failure = e.what();
      } catch (...) {
        failure = "unknown failure";
      }
      const std::string line = failure.empty() ? "" : "ERROR: the write did not land: " + failure;
      gui::post([status = status_, line] {
        if (gui::get(status, "TITLE").value_or("") != line) gui::set(status, "TITLE", line);
      });
    }
  }

  const int run_id_, test_id_;
  const zelvar::area area_;
  const gui::Handle status_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<field_write> queue_;
  bool started_ = false;
};

void remember_written(const std::string& text) {
  if (std::find(written_comments.begin(), written_comments.end(), text) == written_comments.end())
    written_comments.push_back(text);
}

gui::Handle field_button(std::string_view name) {
  gui::Handle b = gui::button(std::string(name));
  gui::set(b, "EXPAND", "HORIZONTAL");
  gui::set(b, "SIZE", "50x");
  gui::set(b, "FONT", "Courier New, -10");
  return b;
}

gui::Handle row_label(const char* title) {
  gui::Handle l = gui::label(title);
  gui::set(l, "SIZE", "30x");
  return l;
}

recolour_proc recolourer(std::vector<gui::Handle> buttons) {
  return [buttons = std::move(buttons)](const std::string& name, const std::string& colour) {
    for (gui::Handle b : buttons) {
      const std::string wanted = gui::get(b, "TITLE").value_or("") == name ? colour : neutral;
      if (!gutils::colors_similar(wanted, gui::get(b, "BGCOLOR").value_or("")))
        gui::set(b, "BGCOLOR", wanted);
    }
  };
}

}  // namespace

gui::Handle set_fields_panel(int run_id, int test_id, const db::test& testdat,
                             const zelvar::area& area_dat) {
  const zelvar::area* area = &area_dat;
  // The panel's own row: the waiver dialogs get it, and the buttons note in
  // it what they wrote.
  auto row = std::make_shared<db::test>(testdat);

  gui::Handle write_status = gui::label();
  gui::set(write_status, "EXPAND", "HORIZONTAL");
  gui::set(write_status, "NAME", "write-status");
  const auto writer = std::make_shared<field_writer>(run_id, test_id, *area, write_status);

  gui::Handle comment = gui::text();
  gui::set(comment, "VALUE", testdat.comment);
  gui::set(comment, "EXPAND", "HORIZONTAL");
  gui::set(comment, "NAME", "comment");
  written_comments.clear();
  taken_comment = testdat.comment;
  // The box follows the stored comment on every re-read (a step re-run
  // writes one) unless it shows one of the box's own writes.
  dashboard_comment_share_slot = comment;
  gui::set_callback(comment, "ACTION", [=](gui::Handle, const gui::Event& ev) {
    remember_written(ev.text);
    writer->write({false, false, ev.text});
    return gui::DEFAULT;
  });

  std::vector<gui::Handle> states{row_label("STATE:")}, state_buttons;
  for (const auto& [n, name] : common::std_states) {
    gui::Handle b = field_button(name);
    gui::set_callback(b, "ACTION", [=, state = std::string(name)](gui::Handle, const gui::Event&) {
      writer->write({state, false, false});
      row->state = state;
      return gui::DEFAULT;
    });
    states.push_back(b);
    state_buttons.push_back(b);
  }
  state_status[0] = recolourer(state_buttons);

  // What an applied waiver does to the panel: the box shows the
  // justification, and from the first one on it follows the stored comment.
  auto cmtcmd = [comment](const std::string& text) {
    gui::set(comment, "VALUE", text);
    remember_written(text);
    if (!dashboard_comment_share_slot) dashboard_comment_share_slot = comment;
  };

  std::vector<gui::Handle> statuses{row_label("STATUS:")}, status_buttons;
  for (const auto& [n, name] : common::std_statuses) {
    gui::Handle b = field_button(name);
    gui::set_callback(b, "ACTION", [=](gui::Handle self, const gui::Event&) {
      const std::string status = gui::get(self, "TITLE").value_or("");
      if (status == "WAIVED") {
        gui::show(dashboard_tests::waiver(
            row, gui::get(comment, "VALUE").value_or(""),
            [writer](const std::string& text) {
              writer->write({false, "WAIVED", text});
            },
            cmtcmd, *area));
        return gui::DEFAULT;
      }
      writer->write({false, status, false});
      row->status = status;
      return gui::DEFAULT;
    });
    statuses.push_back(b);
    status_buttons.push_back(b);
  }
  state_status[1] = recolourer(status_buttons);
  state_status[2] = nullptr;

  gui::Handle f = gui::frame(gui::vbox({gui::hbox({gui::label("Comment:"), comment}),
                                        gui::hbox(states), gui::hbox(statuses), write_status}));
  gui::set(f, "TITLE", "Set fields");
  return f;
}

void update_state_status_buttons(const db::test& testdat) {
  if (!state_status[0] || !state_status[1]) return;
  const std::string colour =
      gutils::get_color_for_state_status(testdat.state, testdat.status).first;
  state_status[0](testdat.state, colour);
  state_status[1](testdat.status, colour);
}

}  // namespace dtests
