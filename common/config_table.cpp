/*
 * Keeps each section as a slot in a map sorted by name, with order_ holding the names in creation
 * order. Changes to entries go through writable, which creates the slot or detaches a list that is
 * still shared, and then bring the slot's index up to date. Reads use that index when it is valid
 * and scan the list otherwise. The free functions build on these reads, and lookup is also offered
 * to the evaluator as a procedure.
 */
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
  if (s->indexed) {
    auto it = s->index.find(key);
    if (it == s->index.end()) return std::nullopt;
    return (*s->entries)[it->second].second;
  }
  for (const auto& e : *s->entries)
    if (e.first == key) return e.second;
  return std::nullopt;
}

// The index is kept only while the section is long and its keys are unique
// (a list handed in whole may repeat a key; lookups then find the first).
void ConfigTable::reindex(Slot& s) {
  s.index.clear();
  s.indexed = false;
  const EntryList& l = *s.entries;
  // Below 16 entries a scan serves, and the slot stays unindexed.
  if (l.size() < index_from) return;
  s.index.reserve(l.size() * 2);
  for (std::size_t i = 0; i < l.size(); ++i)
    if (!s.index.emplace(l[i].first, i).second) {
      // A repeated key leaves no index at all, so get falls back to the scan, which returns the
      // first match.
      s.index.clear();
      return;
    }
  s.indexed = true;
}

// Callers may change the returned list freely, but must then update or rebuild the index. A new
// name enters sections_ and order_ together, which keeps the two in step.
ConfigTable::Slot& ConfigTable::writable(std::string_view section) {
  auto it = sections_.find(section);
  if (it == sections_.end()) {
    it = sections_.emplace(std::string(section), Slot{std::make_shared<EntryList>(), {}, false})
             .first;
    order_.emplace_back(section);
  } else if (it->second.entries.use_count() > 1) {
    // Somebody still holds this list: change a copy. Positions stay the same.
    it->second.entries = std::make_shared<EntryList>(*it->second.entries);
  }
  return it->second;
}

void ConfigTable::set(std::string_view section, std::string_view key, ConfigValue value) {
  Slot& s = writable(section);
  EntryList& l = *s.entries;
  if (s.indexed) {
    auto it = s.index.find(key);
    if (it == s.index.end()) {
      l.emplace_back(std::string(key), std::move(value));
      s.index.emplace(l.back().first, l.size() - 1);
      return;
    }
    std::size_t pos = it->second;
    // Already last: only the value changes, and every position stays valid.
    if (pos + 1 == l.size()) {
      l.back().second = std::move(value);
      return;
    }
    // Move the entry to the end; the ones after it move up by one.
    Entry moved(std::move(l[pos].first), std::move(value));
    l.erase(l.begin() + static_cast<std::ptrdiff_t>(pos));
    // With 20 entries and pos 3, those at 4 to 19 now stand at 3 to 18, and the moved one goes
    // back in at 19. No index key is added or removed, so `it` stays usable.
    for (std::size_t i = pos; i < l.size(); ++i) s.index.find(l[i].first)->second = i;
    l.push_back(std::move(moved));
    it->second = l.size() - 1;
    return;
  }
  // Erases every copy of the key, so a repeat brought in by set_section ends here. Once 16 entries
  // are reached, the reindex below can switch the slot to indexed lookups.
  std::erase_if(l, [&](const Entry& e) { return e.first == key; });
  l.emplace_back(std::string(key), std::move(value));
  if (l.size() >= index_from) reindex(s);
}

void ConfigTable::ensure_section(std::string_view section) { writable(section); }

void ConfigTable::remove_key(std::string_view section, std::string_view key) {
  // Without this test, writable would create the section just to remove a key from it.
  if (!find(section)) return;
  Slot& s = writable(section);
  std::erase_if(*s.entries, [&](const Entry& e) { return e.first == key; });
  // Erasing shifts later positions, so the index is rebuilt, or dropped if the list is now under
  // 16 entries.
  reindex(s);
}

void ConfigTable::remove_section(std::string_view section) {
  auto it = sections_.find(section);
  if (it == sections_.end()) return;
  sections_.erase(it);
  // The name leaves order_ too; a section created again later goes to the end.
  std::erase(order_, std::string(section));
}

// Repeated keys in entries are stored as given. An existing section keeps its place in the order.
void ConfigTable::set_section(std::string_view section, EntryList entries) {
  Slot& s = writable(section);
  *s.entries = std::move(entries);
  reindex(s);
}

// Entry order counts, but section order and recorded problems do not. Deferred values are equal
// only when they share the same producer object, since their pointers are compared.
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
  // Nothing is cached: a deferred value runs its producer again on each lookup.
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
