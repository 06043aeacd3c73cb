/*
 * Builds the bar from the inside out: handlers are bound to items, items are gathered into menus,
 * and the menus hang under titled submenus. After that the handlers run only as ACTION callbacks,
 * and they keep no state between clicks.
 */
#include "dashboard/menu.hpp"

#include <iostream>
#include <string>

#include "dashboard/panels/dashboard_state.hpp"

namespace dashboard {

namespace {

gui::Handle item(const std::string& title, gui::Callback cb) {
  const gui::Handle h = gui::item(title);
  gui::set_callback(h, "ACTION", std::move(cb));
  return h;
}

int open_file(gui::Handle h, const gui::Event&) {
  // Each click makes a chooser of its own and destroys it after the popup, so no dialog is left
  // behind; no file name is read from it.
  const gui::Handle chooser = gui::file_dialog();
  gui::popup(chooser);
  gui::destroy(chooser);
  std::cout << "File->open " << gui::to_text(h) << std::endl;
  return gui::DEFAULT;
}

int save_file(gui::Handle h, const gui::Event&) {
  std::cout << "File->save " << gui::to_text(h) << std::endl;
  return gui::DEFAULT;
}

int exit_menu(gui::Handle, const gui::Event&) {
  exit_program(0);
  return gui::DEFAULT;
}

int new_blah(gui::Handle, const gui::Event&) {
  std::cout << "Tools->new blah" << std::endl;
  return gui::DEFAULT;
}

}  // namespace

gui::Handle main_menu() {
  const gui::Handle files =
      gui::menu({item("Open", open_file), item("Save", save_file), item("Exit", exit_menu)});
  const gui::Handle tools = gui::menu({item("Create new blah", new_blah)});
  return gui::menu({gui::submenu("Files", files), gui::submenu("Tools", tools)});
}

}  // namespace dashboard
