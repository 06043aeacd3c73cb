// The reader takes outside input: ratios must neither trap nor recurse
// without bound.
#include <gtest/gtest.h>

#include <string>

#include "platform/value.hpp"

TEST(ValueReaderReview, Ratios) {
  EXPECT_EQ(zv::read_value("6/3"), zv::Value(2));
  EXPECT_EQ(zv::read_value("-1/2"), zv::Value(-0.5));
  // The one 64-bit quotient that overflows.
  auto v = zv::read_value("-9223372036854775808/-1");
  ASSERT_TRUE(v.is_real());
  EXPECT_DOUBLE_EQ(v.as_real(), 9223372036854775808.0);
  EXPECT_TRUE(zv::read_value("1/0").is_symbol());
}

TEST(ValueReaderReview, LongChainOfSlashesIsOneSymbol) {
  std::string chain = "1";
  for (int i = 0; i < 2000000; ++i) chain += "/1";
  auto v = zv::try_read_value(chain);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->is_symbol());
  EXPECT_TRUE(zv::read_value("1/2/3").is_symbol());
}
