/*
 * Builds one column of framed parts: general information beside the servers, then the config
 * sections, then the run statistics. summary reads zelvar.config once and gives the same table to
 * the keys matrix and the three section matrices, so they show a single reading of the file.
 */
#include "dashboard/summary_tab.hpp"

#include <memory>

#include "common/configf.hpp"
#include "dashboard/panels/summary_views.hpp"

namespace dashboard {

namespace {

gui::Handle titled_frame(const std::string& title, gui::Handle child) {
  const gui::Handle f = gui::frame(child);
  gui::set(f, "TITLE", title);
  return f;
}

}  // namespace

gui::Handle summary(db::dbstruct& db, const zelvar::area& area_dat) {
  const std::string area_path = area_dat.path;
  std::shared_ptr<configf::ConfigTable> rawconfig =
      configf::read_config(area_path + "/zelvar.config", nullptr, configf::AllowSystem::no);
  // A null table becomes an empty one, because *rawconfig is dereferenced for each matrix below.
  if (!rawconfig) rawconfig = std::make_shared<configf::ConfigTable>();

  const gui::Handle path_box = gui::text();
  gui::set(path_box, "VALUE", area_path);
  gui::set(path_box, "EXPAND", "HORIZONTAL");
  gui::set(path_box, "NAME", "area-path");
  const gui::Handle path_row = gui::hbox({gui::label("Area Path"), path_box});
  const gui::Handle info_row =
      gui::hbox({dcommon::keys_matrix(*rawconfig), dcommon::general_info()});
  const gui::Handle general = titled_frame("General Info", gui::vbox({path_row, info_row}));
  const gui::Handle servers = titled_frame("Server", dcommon::servers_table(area_dat));
  const gui::Handle top = gui::split(general, servers);
  gui::set(top, "VALUE", "500");

  const gui::Handle setup = dcommon::section_matrix(*rawconfig, "setup", "Varname", "Value");
  const gui::Handle server = dcommon::section_matrix(*rawconfig, "server", "Varname", "Value");
  const gui::Handle disks = dcommon::section_matrix(*rawconfig, "disks", "Disk area", "Path");
  const gui::Handle settings =
      titled_frame("Zelvar config settings", gui::hbox({setup, gui::vbox({server, disks})}));

  // The statistics' updater keeps the handle set; the caller owns it.
  const std::shared_ptr<db::dbstruct> handles(std::shared_ptr<db::dbstruct>{}, &db);
  // handles points at db but shares the ownership of an empty shared_ptr, so it has no reference
  // count: copies of it neither delete db nor prolong its life.
  const gui::Handle stats = titled_frame("Run statistics", dcommon::run_stats(handles));
  return gui::vbox({top, settings, stats});
}

}  // namespace dashboard
