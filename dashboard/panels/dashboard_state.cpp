/*
 * Defines the shared variables; area_dat is built by make_area during static initialisation, and
 * the handle, pointer and updaters stay empty until start-up code fills them.
 */
#include "dashboard/panels/dashboard_state.hpp"

#include <unordered_map>

namespace dashboard {

namespace {

zelvar::area make_area() {
  zelvar::area a;
  a.name = "default";
  a.transport = "http";
  // An empty map, not a null pointer.
  a.denoise = std::make_shared<std::unordered_map<std::string, zv::Value>>();
  return a;
}

}  // namespace

gui::Handle tim;
zelvar::area area_dat = make_area();
std::shared_ptr<db::dbstruct> dbstruct_local;
std::vector<std::string> keys;
int num_tests = 15;
std::function<void()> update_summary_tab;
std::function<void()> update_servers_table;
std::atomic<bool> exit_started{false};

void exit_program(int status) { gui::quit(status); }

}  // namespace dashboard
