// Test items: the [items] and [itemstable] sections of a test's
// configuration become the combinations the test is run with.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/config_table.hpp"
#include "common/zelvar.hpp"

namespace items {

// One item: (VARIABLE value) pairs in the order of the section's variables.
using Combination = std::vector<std::pair<std::string, std::string>>;
// Combinations in run order. One empty combination means a test without
// items (run once); an empty list means no combination at all.
using ItemList = std::vector<Combination>;
// (name values) pairs, values in the order written.
using VarList = std::vector<std::pair<std::string, std::vector<std::string>>>;

// items:get-items-from-config: the [items] combinations followed by the
// [itemstable] ones; one empty combination when both sections are empty.
ItemList get_items_from_config(const configf::ConfigTable& tconfig);

// item-assoc->item-list: the cross product of the entries' values, the first
// variable outermost. A variable without values empties the product.
ItemList item_assoc_to_item_list(const configf::EntryList& itemsdat);

// item-table->item-list: one combination per row, shorter columns padded
// with "-".
ItemList item_table_to_item_list(const configf::EntryList& itemtable);

// process-itemlist: the combinations of `itemlist` extending `curritemkey`;
// with `hierdepth` unset only those that hold every variable.
ItemList process_itemlist(std::optional<int> hierdepth, const Combination& curritemkey,
                          const VarList& itemlist);

// items:check-valid-items: `item` when [validvalues] `class_` lists it or has
// no entry for the class, else nothing.
std::optional<std::string> check_valid_items(const std::string& class_, const std::string& item,
                                             const zelvar::area& area_dat);

}  // namespace items
