#include <gtest/gtest.h>

#include "common/utils.hpp"

TEST(AnyToNumberReview, IntegerTextsBeyondSixtyFourBits) {
  // Beyond 64 bits: the nearest real; beyond the reals' range: no number.
  auto big = common::any_to_number(zv::Value("123456789012345678901234567890"));
  ASSERT_TRUE(big && big->is_real());
  EXPECT_DOUBLE_EQ(big->as_real(), 1.2345678901234568e29);
  EXPECT_EQ(common::any_to_number(zv::Value(std::string(400, '9'))), std::nullopt);
  EXPECT_EQ(common::any_to_number_if_possible(zv::Value(std::string(400, '9'))),
            zv::Value(std::string(400, '9')));
}
