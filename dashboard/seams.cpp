#include "dashboard/seams.hpp"

#include "dashboard/panels/dcommon.hpp"
#include "stores/identity.hpp"

namespace dashboard {

stand_ins hooks;

grid_handles make_dashboard_buttons(db::dbstruct& db, int nruns, int ntests,
                                    const std::vector<std::string>& keynames,
                                    const zelvar::area& area) {
  if (hooks.make_dashboard_buttons)
    return hooks.make_dashboard_buttons(db, nruns, ntests, keynames, area);
  const std::string title = "Zelvar dashboard " + stores::login_name() + ":" + area.path;
  const gui::Handle dialog = gui::dialog(gui::vbox({}));
  gui::set(dialog, "TITLE", title);
  gui::set(dialog, "SIZE", "200x50");
  gui::set(dialog, "MENU", gui::to_text(dcommon::main_menu(dboard::data{})));
  gui::show(dialog);
  grid_handles g;
  g.row_names.resize(static_cast<std::size_t>(ntests));
  return g;
}

int update_rundat(const std::string& runnamepatt, int numruns, const std::string& testnamepatt,
                  const key_patterns& keypatts) {
  if (hooks.update_rundat) return hooks.update_rundat(runnamepatt, numruns, testnamepatt, keypatts);
  return 0;
}

void run_update(int x) {
  if (hooks.run_update) hooks.run_update(x);
}

}  // namespace dashboard
