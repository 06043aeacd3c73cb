/*
 * Expands a test's [items] and [itemstable] sections into the combinations it runs with. Both
 * sections are copied and their deferred values produced; then [items] goes through a recursive
 * cross product, [itemstable] is read row by row, and the two lists are joined in that order.
 * Callers must keep two results apart: one empty combination means no items were asked for, an
 * empty list means that none could be formed. Checking an item against the area's permitted values
 * is a separate step.
 */
#include "common/items.hpp"

#include <algorithm>
#include <cstdio>

#include "common/debug.hpp"
#include "platform/text.hpp"
#include "platform/value.hpp"

namespace items {

namespace {

// Splits at blanks, tabs and newlines, dropping empty pieces.
zv::Value entry_value(const configf::ConfigValue& v) {
  // Serves debug output: a deferred value is shown as a marker symbol and is not run just to be
  // printed.
  if (v.is_text()) return zv::Value(v.text());
  if (v.is_deferred()) return zv::Value::symbol("#<procedure>");
  return zv::Value(false);
}

zv::Value entries_value(const configf::EntryList& entries) {
  zv::ValueList l;
  for (const auto& [name, value] : entries)
    l.push_back(zv::Value::list({name, entry_value(value)}));
  return zv::Value::list(std::move(l));
}

// Puts the values beside the name: variable A with values 1 and 2 becomes (A 1 2).
zv::Value varlist_value(const VarList& vars) {
  zv::ValueList l;
  for (const auto& [name, values] : vars) {
    zv::ValueList e{zv::Value(name)};
    for (const auto& v : values) e.emplace_back(v);
    l.push_back(zv::Value::list(std::move(e)));
  }
  return zv::Value::list(std::move(l));
}

// The values of an entry: its text split into words; nothing for false or a
// value not produced yet.
std::vector<std::string> entry_words(const configf::ConfigValue& v) {
  return v.is_text() ? zv::split_words(v.text()) : std::vector<std::string>{};
}

// Replaces deferred values by the texts they produce, keeping the order.
configf::EntryList resolved(const configf::EntryList& entries) {
  // Works on a copy, so the table keeps its deferred values. It must come before entry_words,
  // which gives no words for a value that is still deferred.
  configf::EntryList out;
  out.reserve(entries.size());
  for (const auto& [name, value] : entries) {
    if (value.is_deferred())
      out.emplace_back(name, configf::ConfigValue(*value.resolve()));
    else
      out.emplace_back(name, value);
  }
  return out;
}

}  // namespace

ItemList get_items_from_config(const configf::ConfigTable& tconfig) {
  auto items_sec = tconfig.section("items");
  auto table_sec = tconfig.section("itemstable");
  configf::EntryList items_entries = items_sec ? *items_sec : configf::EntryList{};
  configf::EntryList table_entries = table_sec ? *table_sec : configf::EntryList{};
  // Printed before the values are produced, so the log shows which entries were deferred.
  debug::print(5, "items: ", entries_value(items_entries),
               " itemstable: ", entries_value(table_entries));
  items_entries = resolved(items_entries);
  table_entries = resolved(table_entries);
  if (items_sec && items_entries.empty())
    debug::print(0, "ERROR: [items] section in testconfig but no entries defined");
  if (table_sec && table_entries.empty())
    debug::print(0, "ERROR: [itemstable] section in testconfig but no entries defined");
  // Tests for entries, not values. Without entries the test runs once with an empty combination;
  // an entry that has no words passes this point and may leave the list empty.
  if (items_entries.empty() && table_entries.empty()) return ItemList{Combination{}};
  ItemList result = item_assoc_to_item_list(items_entries);
  ItemList table = item_table_to_item_list(table_entries);
  result.insert(result.end(), std::make_move_iterator(table.begin()),
                std::make_move_iterator(table.end()));
  return result;
}

ItemList item_assoc_to_item_list(const configf::EntryList& itemsdat) {
  if (itemsdat.empty()) return {};
  VarList vars;
  for (const auto& entry : itemsdat) {
    debug::print(6, "item-assoc->item-list x: ", entries_value({entry}).items().front());
    auto words = entry_words(entry.second);
    if (words.empty()) debug::print(0, "ERROR: No items specified for ", entry.first);
    // A variable without words is kept on purpose: its empty loop in process_itemlist empties the
    // product, so A "1 2" with an empty B gives no combinations.
    vars.emplace_back(entry.first, std::move(words));
  }
  debug::print(5, "item-assoc->item-list: itemsdat => itemlst ");
  if (debug::debug_mode(5)) {
    std::string out =
        entries_value(itemsdat).write() + "\n => \n" + varlist_value(vars).write() + "\n";
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
  }
  if (vars.empty()) return {};
  return process_itemlist(std::nullopt, Combination{}, vars);
}

ItemList process_itemlist(std::optional<int> hierdepth, const Combination& curritemkey,
                          const VarList& itemlist) {
  // Signed on purpose: with one variable, depth - 2 below is -1, which the empty starting key must
  // exceed.
  const long depth = hierdepth ? *hierdepth : static_cast<long>(itemlist.size());
  ItemList result;
  // Take A "1 2" and B "x y", depth 2. At A, each value recurses with B as the rest, giving 1x,
  // 1y, 2x, 2y. The loop then reaches B with an empty key; its size 0 is not above 0, so B alone
  // is dropped. A hierdepth of 1 would let B alone through as well.
  for (std::size_t i = 0; i < itemlist.size(); ++i) {
    const auto& [name, values] = itemlist[i];
    if (i + 1 == itemlist.size()) {
      // Only long enough combinations end here: with no depth given, those
      // that hold every variable.
      if (static_cast<long>(curritemkey.size()) > depth - 2) {
        for (const auto& v : values) {
          Combination c = curritemkey;
          c.emplace_back(name, v);
          result.push_back(std::move(c));
        }
      }
      break;
    }
    VarList rest(itemlist.begin() + static_cast<long>(i) + 1, itemlist.end());
    for (const auto& v : values) {
      Combination key = curritemkey;
      key.emplace_back(name, v);
      // The depth is handed on because one worked out from the shorter rest would be too small:
      // with A, B and C, combinations of just A and C would get through.
      ItemList sub = process_itemlist(static_cast<int>(depth), key, rest);
      result.insert(result.end(), std::make_move_iterator(sub.begin()),
                    std::make_move_iterator(sub.end()));
    }
  }
  return result;
}

// Reads the entries as columns: A "1 2 3" and B "x y" give the rows (1, x), (2, y) and (3, -).
// When no column has words there are no rows.
ItemList item_table_to_item_list(const configf::EntryList& itemtable) {
  VarList vars;
  std::size_t longest = 0;
  for (const auto& [name, value] : itemtable) {
    vars.emplace_back(name, entry_words(value));
    longest = std::max(longest, vars.back().second.size());
  }
  ItemList result;
  for (std::size_t row = 0; row < longest; ++row) {
    Combination c;
    for (const auto& [name, values] : vars)
      c.emplace_back(name, row < values.size() ? values[row] : "-");
    result.push_back(std::move(c));
  }
  return result;
}

std::optional<std::string> check_valid_items(const std::string& class_, const std::string& item,
                                             const zelvar::area& area_dat) {
  auto valid = configf::lookup(area_dat.configdat.get(), "validvalues", class_);
  if (!valid) return item;
  // Compares whole words, so an item containing a blank cannot match, and an entry without words
  // refuses all items.
  auto words = zv::split_words(*valid);
  if (std::find(words.begin(), words.end(), item) != words.end()) return item;
  return std::nullopt;
}

}  // namespace items
