/*
 * Checks how the [items] and [itemstable] sections of a config table become a list of variable
 * combinations, and how a single value is tested against [validvalues]. Most tests build a
 * ConfigTable in memory, pass it to get_items_from_config and compare the whole list, so the order
 * of combinations counts as much as their content. Where error output matters, a DebugLines object
 * is created before the call and its lines are compared afterwards. An empty ItemList and a list
 * holding one empty Combination are different results, and several tests depend on that
 * difference.
 */
#include "common/items.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/debug.hpp"
#include "common/tests/debug_lines.hpp"

namespace {

using items::Combination;
using items::ItemList;

// Entries are set in the order given, which matters because the order of the variables decides how
// the combinations are nested. A default-constructed ConfigValue makes a variable without a value.
configf::ConfigTable table(
    std::initializer_list<std::tuple<const char*, const char*, configf::ConfigValue>> entries) {
  configf::ConfigTable t;
  for (const auto& [sec, key, value] : entries) t.set(sec, key, value);
  return t;
}

}  // namespace

TEST(Items, CrossProductWithFirstVariableOutermost) {
  DebugLines out;
  // Tab and newline separate values just as a space does, so B has three values and the product
  // has 2 * 3 = 6 entries, running from a1 b1 to a2 b3.
  auto t = table({{"items", "A", "a1 a2"}, {"items", "B", "b1\tb2\nb3"}});
  ItemList expected;
  for (const char* a : {"a1", "a2"})
    for (const char* b : {"b1", "b2", "b3"}) expected.push_back(Combination{{"A", a}, {"B", b}});
  EXPECT_EQ(items::get_items_from_config(t), expected);
  EXPECT_TRUE(out.lines.empty());
}

TEST(Items, VariableWithoutValuesEmptiesTheProduct) {
  DebugLines out;
  // A has one value and B has none, so the product is 1 * 0 = 0 combinations and A's value is lost
  // with it.
  auto t = table({{"items", "A", "x"}, {"items", "B", configf::ConfigValue()}});
  EXPECT_EQ(items::get_items_from_config(t), ItemList{});
  EXPECT_EQ(out.lines, std::vector<std::string>{"ERROR: No items specified for B"});
}

TEST(Items, TableRowsArePaddedWithDash) {
  // Rows are formed by position: A, the longest variable, gives three rows, and B is short by one.
  auto t = table({{"itemstable", "A", "1 2 3"}, {"itemstable", "B", "x y"}});
  EXPECT_EQ(
      items::get_items_from_config(t),
      (ItemList{{{"A", "1"}, {"B", "x"}}, {{"A", "2"}, {"B", "y"}}, {{"A", "3"}, {"B", "-"}}}));
  // A variable without a value is padded like a short one, as long as another variable supplies a
  // row.
  auto u = table({{"itemstable", "A", configf::ConfigValue()}, {"itemstable", "B", "x"}});
  EXPECT_EQ(items::get_items_from_config(u), (ItemList{{{"A", "-"}, {"B", "x"}}}));
  // With no value in any column the longest length is 0, so there is no row to pad.
  EXPECT_EQ(items::item_table_to_item_list({{"A", configf::ConfigValue()}}), ItemList{});
}

TEST(Items, ItemsComeBeforeTableRowsAndDeferredValuesAreProduced) {
  int calls = 0;
  configf::ConfigTable t;
  // The table section is entered first, yet its rows come last in the result.
  t.set("itemstable", "T", "t1 t2");
  t.set("items", "A", configf::ConfigValue::deferred([&] {
          ++calls;
          return std::string("a1 a2");
        }));
  EXPECT_EQ(items::get_items_from_config(t),
            (ItemList{{{"A", "a1"}}, {{"A", "a2"}}, {{"T", "t1"}}, {{"T", "t2"}}}));
  // One run of the callback must serve both combinations; a second run would repeat its side
  // effects.
  EXPECT_EQ(calls, 1);
}

TEST(Items, NoCombinationDiffersFromOneEmptyCombination) {
  // No sections at all: run once without items, silently.
  {
    DebugLines out;
    EXPECT_EQ(items::get_items_from_config(configf::ConfigTable{}), ItemList{Combination{}});
    EXPECT_TRUE(out.lines.empty());
  }
  // A section present without entries is reported; still run once.
  {
    DebugLines out;
    configf::ConfigTable t;
    t.ensure_section("items");
    EXPECT_EQ(items::get_items_from_config(t), ItemList{Combination{}});
    EXPECT_EQ(out.lines, std::vector<std::string>{
                             "ERROR: [items] section in testconfig but no entries defined"});
  }
  {
    DebugLines out;
    configf::ConfigTable t;
    t.ensure_section("itemstable");
    t.set("items", "A", "a");
    // The empty table section is reported but adds no empty combination, because [items] already
    // supplies one.
    EXPECT_EQ(items::get_items_from_config(t), (ItemList{{{"A", "a"}}}));
    EXPECT_EQ(out.lines, std::vector<std::string>{
                             "ERROR: [itemstable] section in testconfig but no entries defined"});
  }
  // Entries whose values are all empty give no combination at all.
  EXPECT_EQ(items::get_items_from_config(table({{"items", "A", "  "}})), ItemList{});
  EXPECT_EQ(items::item_assoc_to_item_list({}), ItemList{});
}

TEST(Items, HierarchicalDepthAdmitsShorterCombinations) {
  // Depth 2 admits combinations that leave out one variable. For a1 that gives two with b1 and two
  // without, the same for a2, then two that start at B: 4 + 4 + 2 = 10. A with B alone is not
  // among them.
  items::VarList vars{{"A", {"a1", "a2"}}, {"B", {"b1"}}, {"C", {"c1", "c2"}}};
  ItemList expected;
  for (const char* a : {"a1", "a2"}) {
    for (const char* c : {"c1", "c2"}) expected.push_back({{"A", a}, {"B", "b1"}, {"C", c}});
    for (const char* c : {"c1", "c2"}) expected.push_back({{"A", a}, {"C", c}});
  }
  for (const char* c : {"c1", "c2"}) expected.push_back({{"B", "b1"}, {"C", c}});
  EXPECT_EQ(items::process_itemlist(2, {}, vars), expected);
  // Without a depth only full combinations remain.
  EXPECT_EQ(items::process_itemlist(std::nullopt, {}, vars).size(), 4u);
}

TEST(Items, CheckValidItemsAgainstValidValues) {
  zelvar::area area;
  area.configdat = std::make_shared<configf::ConfigTable>();
  // Without an entry for the name the value passes unchanged. The same holds below for "status",
  // which has no entry, and for "none", whose entry has no value.
  EXPECT_EQ(items::check_valid_items("state", "anything", area), "anything");
  area.configdat->set("validvalues", "state", "COMPLETED\tRUNNING\nKILLED");
  // A blank list is not a missing one: it permits zero values, so even the empty string is
  // refused.
  area.configdat->set("validvalues", "blank", "   ");
  area.configdat->set("validvalues", "none", configf::ConfigValue());
  EXPECT_EQ(items::check_valid_items("state", "RUNNING", area), "RUNNING");
  EXPECT_EQ(items::check_valid_items("state", "KILLED", area), "KILLED");
  // Words are compared whole and with their case, so neither another spelling nor a prefix of
  // RUNNING is accepted.
  EXPECT_EQ(items::check_valid_items("state", "running", area), std::nullopt);
  EXPECT_EQ(items::check_valid_items("state", "RUN", area), std::nullopt);
  EXPECT_EQ(items::check_valid_items("status", "PASS", area), "PASS");
  EXPECT_EQ(items::check_valid_items("blank", "", area), std::nullopt);
  EXPECT_EQ(items::check_valid_items("blank", "x", area), std::nullopt);
  EXPECT_EQ(items::check_valid_items("none", "x", area), "x");
}
