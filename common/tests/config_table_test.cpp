#include "common/config_table.hpp"

#include <gtest/gtest.h>

#include <string>

using configf::ConfigTable;
using configf::ConfigValue;
using configf::EntryList;

namespace {

std::vector<std::string> keys(const ConfigTable& t, const std::string& section) {
  return configf::section_vars(t, section);
}

}  // namespace

// Short and long sections (the long ones are looked up through an index)
// behave the same: a key set again moves to the end, lookups see the last
// value, and a list handed out earlier never changes.
TEST(ConfigTable, SettingAgainMovesToTheEndInShortAndLongSections) {
  for (int n : {3, 40}) {
    SCOPED_TRACE(n);
    ConfigTable t;
    std::vector<std::string> want;
    for (int i = 0; i < n; ++i) {
      t.set("s", "k" + std::to_string(i), std::to_string(i));
      want.push_back("k" + std::to_string(i));
    }
    auto held = t.section("s");
    t.set("s", "k1", "again");
    t.set("s", "k0", ConfigValue());
    t.set("s", "k0", "last");  // already last: replaced where it stands
    want.erase(want.begin(), want.begin() + 2);
    want.push_back("k1");
    want.push_back("k0");
    EXPECT_EQ(keys(t, "s"), want);
    EXPECT_EQ(configf::lookup(t, "s", "k1"), "again");
    EXPECT_EQ(configf::lookup(t, "s", "k0"), "last");
    EXPECT_EQ(configf::lookup(t, "s", "k2"), "2");
    EXPECT_EQ(configf::lookup(t, "s", "absent"), std::nullopt);
    EXPECT_EQ(held->size(), static_cast<std::size_t>(n));
    EXPECT_EQ((*held)[1], (configf::Entry{"k1", "1"}));

    t.remove_key("s", "k2");
    EXPECT_FALSE(t.get("s", "k2"));
    EXPECT_EQ(keys(t, "s").size(), static_cast<std::size_t>(n - 1));
    EXPECT_EQ(configf::lookup(t, "s", "k1"), "again");
    EXPECT_EQ(configf::lookup(t, "s", "k0"), "last");
  }
}

TEST(ConfigTable, HandedInListWithRepeatedKeys) {
  EntryList l;
  for (int i = 0; i < 20; ++i) l.emplace_back("k" + std::to_string(i), "x");
  l.emplace_back("k5", "second");
  ConfigTable t;
  t.set_section("s", l);
  EXPECT_EQ(configf::lookup(t, "s", "k5"), "x") << "the first entry is found";
  t.set("s", "k5", "new");
  EXPECT_EQ(configf::lookup(t, "s", "k5"), "new");
  auto ks = keys(t, "s");
  EXPECT_EQ(std::count(ks.begin(), ks.end(), "k5"), 1);
  EXPECT_EQ(ks.back(), "k5");
  t.set("s", "k6", "moved");
  EXPECT_EQ(keys(t, "s").back(), "k6");
  EXPECT_EQ(configf::lookup(t, "s", "k5"), "new");
}
