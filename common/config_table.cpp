#include "common/config_table.hpp"

#include <algorithm>

#include "platform/procedures.hpp"

namespace configf {

const ConfigTable::Slot* ConfigTable::find(std::string_view name) const {
  auto it = sections_.find(name);
  return it == sections_.end() ? nullptr : &it->second;
}

std::shared_ptr<const EntryList> ConfigTable::section(std::string_view name) const {
  const Slot* s = find(name);
  if (!s) return nullptr;
  return s->entries;
}

std::vector<std::string> ConfigTable::section_names() const { return order_; }

std::optional<ConfigValue> ConfigTable::get(std::string_view section, std::string_view key) const {
  const Slot* s = find(section);
  if (!s) return std::nullopt;
  for (const auto& e : *s->entries)
    if (e.first == key) return e.second;
  return std::nullopt;
}

EntryList& ConfigTable::writable(std::string_view section) {
  auto it = sections_.find(section);
  if (it == sections_.end()) {
    it = sections_.emplace(std::string(section), Slot{std::make_shared<EntryList>()}).first;
    order_.emplace_back(section);
  } else if (it->second.entries.use_count() > 1) {
    it->second.entries = std::make_shared<EntryList>(*it->second.entries);
  }
  return *it->second.entries;
}

void ConfigTable::set(std::string_view section, std::string_view key, ConfigValue value) {
  EntryList& l = writable(section);
  auto it = std::find_if(l.begin(), l.end(), [&](const Entry& e) { return e.first == key; });
  if (it != l.end()) {
    if (it + 1 == l.end()) {
      it->second = std::move(value);
      return;
    }
    l.erase(it);
  }
  l.emplace_back(std::string(key), std::move(value));
}

void ConfigTable::ensure_section(std::string_view section) { writable(section); }

void ConfigTable::remove_key(std::string_view section, std::string_view key) {
  if (!find(section)) return;
  EntryList& l = writable(section);
  std::erase_if(l, [&](const Entry& e) { return e.first == key; });
}

void ConfigTable::remove_section(std::string_view section) {
  auto it = sections_.find(section);
  if (it == sections_.end()) return;
  sections_.erase(it);
  std::erase(order_, std::string(section));
}

void ConfigTable::set_section(std::string_view section, EntryList entries) {
  writable(section) = std::move(entries);
}

bool ConfigTable::operator==(const ConfigTable& o) const {
  if (sections_.size() != o.sections_.size()) return false;
  for (const auto& [name, slot] : sections_) {
    const Slot* other = o.find(name);
    if (!other || *slot.entries != *other->entries) return false;
  }
  return true;
}

std::optional<ConfigValue> lookup_value(const ConfigTable* cfgdat, std::string_view section,
                                        std::string_view var) {
  if (!cfgdat) return std::nullopt;
  return cfgdat->get(section, var);
}

std::optional<std::string> lookup(const ConfigTable* cfgdat, std::string_view section,
                                  std::string_view var) {
  auto v = lookup_value(cfgdat, section, var);
  if (!v) return std::nullopt;
  return v->resolve();
}

EntryList get_section(const ConfigTable& cfgdat, std::string_view section) {
  auto s = cfgdat.section(section);
  return s ? *s : EntryList{};
}

std::vector<std::string> section_vars(const ConfigTable& cfgdat, std::string_view section) {
  std::vector<std::string> out;
  if (auto s = cfgdat.section(section))
    for (const auto& e : *s) out.push_back(e.first);
  return out;
}

namespace {

namespace procs = zv::procs;

// (config-lookup table section var): the table is the handle the caller
// lent; anything else is no table and gives #f. A deferred value is
// produced, since the evaluator has no form for it.
zv::Value lookup_procedure(const procs::Args& a) {
  procs::require_count(a, 3, 3);
  auto v =
      lookup(procs::object_arg<ConfigTable>(a, 0), procs::text_arg(a, 1), procs::text_arg(a, 2));
  return v ? zv::Value(*v) : zv::Value(false);
}

const procs::Registrar reg_config_lookup{"config-lookup", lookup_procedure};
const procs::Registrar reg_configf_lookup{"configf:lookup", lookup_procedure};

}  // namespace

}  // namespace configf
