#include "dashboard/state.hpp"

namespace dashboard {

data_record data;

int iuplistbox_fill_list(gui::Handle lb, const std::vector<std::string>& items,
                         const std::optional<std::string>& selected_item) {
  int i = 1;
  for (const auto& item : items) {
    gui::set(lb, std::to_string(i), item);
    if (selected_item && *selected_item == item) gui::set(lb, "VALUE", std::to_string(i));
    ++i;
  }
  return i;
}

}  // namespace dashboard

namespace dboard {

void data_set_test_patts(dashboard::data_record& d, const std::string& v) {
  if (v.empty())
    d.test_patts.reset();
  else
    d.test_patts = v;
}

std::string data_get_test_patts(const dashboard::data_record& d) {
  return d.test_patts.value_or("");
}

std::string data_get_target_string(const dashboard::data_record& d) {
  if (!d.target) return "no-target-specified";
  std::string s;
  for (std::size_t i = 0; i < d.target->size(); ++i) s += (i ? "/" : "") + (*d.target)[i];
  return s;
}

}  // namespace dboard
