#include "dashboard/panels/testwin_fields.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/state.hpp"
#include "dashboard/panels/gutils.hpp"
#include "dashboard/panels/testwin.hpp"
#include "dashboard/panels/testwin_dialogs.hpp"
#include "remote/rmt_db.hpp"

namespace dtests {

namespace {

constexpr const char* neutral = "192 192 192";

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

  gui::Handle comment = gui::text();
  gui::set(comment, "VALUE", testdat.comment);
  gui::set(comment, "EXPAND", "HORIZONTAL");
  written_comments = {testdat.comment};
  gui::set_callback(comment, "ACTION", [=](gui::Handle, const gui::Event& ev) {
    remember_written(ev.text);
    rmt::test_set_state_status_by_id(run_id, test_id, false, false, ev.text, *area);
    return gui::DEFAULT;
  });

  std::vector<gui::Handle> states{row_label("STATE:")}, state_buttons;
  for (const auto& [n, name] : common::std_states) {
    gui::Handle b = field_button(name);
    gui::set_callback(b, "ACTION", [=, state = std::string(name)](gui::Handle, const gui::Event&) {
      rmt::test_set_state_status_by_id(run_id, test_id, state, false, false, *area);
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
        gui::show(dashboard_tests::waiver(run_id, row, gui::get(comment, "VALUE").value_or(""),
                                          cmtcmd, *area));
        return gui::DEFAULT;
      }
      rmt::test_set_state_status_by_id(run_id, test_id, false, status, false, *area);
      row->status = status;
      return gui::DEFAULT;
    });
    statuses.push_back(b);
    status_buttons.push_back(b);
  }
  state_status[1] = recolourer(status_buttons);
  state_status[2] = nullptr;

  gui::Handle f = gui::frame(gui::vbox(
      {gui::hbox({gui::label("Comment:"), comment}), gui::hbox(states), gui::hbox(statuses)}));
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
