// The configuration table: section name to the section's ordered list of
// (key value) entries. Keys are unique within a section; a key set again
// moves to the end. Values are texts, false (a key written without a value)
// or deferred values that produce their text when asked.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace configf {

using Deferred = std::function<std::string()>;

class ConfigValue {
 public:
  ConfigValue() = default;  // false
  ConfigValue(std::string text) : v_(std::move(text)) {}
  ConfigValue(const char* text) : v_(std::string(text)) {}
  static ConfigValue deferred(Deferred produce) {
    ConfigValue c;
    c.v_ = std::make_shared<const Deferred>(std::move(produce));
    return c;
  }

  bool is_false() const { return std::holds_alternative<std::monostate>(v_); }
  bool is_text() const { return std::holds_alternative<std::string>(v_); }
  bool is_deferred() const { return std::holds_alternative<std::shared_ptr<const Deferred>>(v_); }
  const std::string& text() const { return std::get<std::string>(v_); }
  // The text, produced now for a deferred value; nothing for false.
  std::optional<std::string> resolve() const {
    if (is_text()) return text();
    if (is_deferred()) return (*std::get<std::shared_ptr<const Deferred>>(v_))();
    return std::nullopt;
  }
  bool operator==(const ConfigValue& o) const { return v_ == o.v_; }

 private:
  std::variant<std::monostate, std::string, std::shared_ptr<const Deferred>> v_;
};

using Entry = std::pair<std::string, ConfigValue>;
using EntryList = std::vector<Entry>;

// Sections keep the order in which they were first created. Entry lists are
// shared between copies of a table and copied only when one side changes a
// list that somebody else still holds, so a list handed out earlier never
// changes under its holder.
class ConfigTable {
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

 public:
  // The entries of a section, or nullptr when it is absent.
  std::shared_ptr<const EntryList> section(std::string_view name) const;
  bool has_section(std::string_view name) const { return find(name) != nullptr; }
  std::vector<std::string> section_names() const;
  // The stored value, or nothing when the key is absent.
  std::optional<ConfigValue> get(std::string_view section, std::string_view key) const;

  // Sets key in section (creating the section); an existing key moves to the end.
  void set(std::string_view section, std::string_view key, ConfigValue value);
  // Creates an empty section when absent.
  void ensure_section(std::string_view section);
  void remove_key(std::string_view section, std::string_view key);
  void remove_section(std::string_view section);
  // Replaces a section's entries as a whole.
  void set_section(std::string_view section, EntryList entries);
  bool empty() const { return order_.empty(); }
  // Compares the sections and their entries.
  bool operator==(const ConfigTable& o) const;

  // Lines of the files read into the table that the reader could not take,
  // each as "<file>:<line>: <what is wrong>".
  const std::vector<std::string>& problems() const { return problems_; }
  void add_problem(std::string text) { problems_.push_back(std::move(text)); }

 private:
  // Long sections with unique keys also keep key to position, so that
  // reading a large file costs no scan of its section per key.
  struct Slot {
    std::shared_ptr<EntryList> entries;
    std::unordered_map<std::string, std::size_t, KeyHash, std::equal_to<>> index;
    bool indexed = false;
  };
  static constexpr std::size_t index_from = 16;
  static void reindex(Slot& s);
  const Slot* find(std::string_view name) const;
  Slot& writable(std::string_view section);

  std::map<std::string, Slot, std::less<>> sections_;
  std::vector<std::string> order_;
  std::vector<std::string> problems_;
};

// config-lookup: the text stored for var in section; nothing when cfgdat is
// null, the section is absent or empty, the key is absent or was written
// without a value. A deferred value is produced here.
std::optional<std::string> lookup(const ConfigTable* cfgdat, std::string_view section,
                                  std::string_view var);
inline std::optional<std::string> lookup(const ConfigTable& cfgdat, std::string_view section,
                                         std::string_view var) {
  return lookup(&cfgdat, section, var);
}
// The raw stored value (text, false or deferred), without producing it.
std::optional<ConfigValue> lookup_value(const ConfigTable* cfgdat, std::string_view section,
                                        std::string_view var);
// configf:get-section: the entries in order, empty when absent.
EntryList get_section(const ConfigTable& cfgdat, std::string_view section);
// configf:section-vars: the key names in entry order.
std::vector<std::string> section_vars(const ConfigTable& cfgdat, std::string_view section);

}  // namespace configf
