/*
 * Checks the delay rule at the edges of its bands, and the number conversions on accepted,
 * rejected and awkward input. Waits are compared as text, so a result that is off by one rounding
 * step fails.
 */
#include "tools/feeder/droop.hpp"

#include <gtest/gtest.h>

using namespace tidemark_server;

TEST(DelayRule, GivesTheWaitForEachQueueLength) {
  struct Case {
    double x, targ;
    const char* wait;
  };
  // With target 100, lengths 51 and 100 are the ends of the ramp, while 50 already takes the ratio
  // 50 / 100. With target 25, length 25 gives 50 + 25 / 25 = 51.
  const Case cases[] = {
      {101, 100, "50"},   {100, 100, "49.5"}, {51, 100, "0.5"},  {50, 100, "0.5"},
      {1, 100, "0.01"},   {0, 100, "0.01"},   {25, 25, "51"},    {26, 25, "50"},
      {10, 1000, "0.01"}, {300, 1000, "0.3"}, {-30, 25, "0.01"}, {1000000, 3, "50"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(number_text(piecewise_droop_calc(c.x, c.targ)), c.wait)
        << "x=" << c.x << " targ=" << c.targ;
}

TEST(DelayRule, NeverNegativeForWholeLengthsAndPositiveTargets) {
  // For target 999 the ramp starts at x = 950 with 1 - 949 / 999, about 0.05, still above zero.
  for (int targ : {1, 2, 7, 49, 50, 51, 100, 999})
    for (int x = 0; x <= 2 * targ + 60; ++x) EXPECT_GT(piecewise_droop_calc(x, targ), 0);
}

TEST(Numbers, ReadOnlyWholeTextsThatAreNumbers) {
  EXPECT_EQ(parse_number("42"), 42);
  EXPECT_EQ(parse_number("+7"), 7);
  EXPECT_EQ(parse_number("-3"), -3);
  EXPECT_EQ(parse_number("2.5"), 2.5);
  EXPECT_EQ(parse_number(".5"), 0.5);
  EXPECT_EQ(parse_number("1e2"), 100);
  for (const char* bad : {"", "abc", "12abc", " 12", "12 ", "inf", "nan", "-", "+", "0x10", "1,5"})
    EXPECT_FALSE(parse_number(bad).has_value()) << bad;
}

TEST(Numbers, WholeValuesHaveNoDecimalPoint) {
  EXPECT_EQ(number_text(0), "0");
  EXPECT_EQ(number_text(-0.0), "0");
  EXPECT_EQ(number_text(30), "30");
  EXPECT_EQ(number_text(50), "50");
  EXPECT_EQ(number_text(0.01), "0.01");
  EXPECT_EQ(number_text(49.5), "49.5");
  EXPECT_EQ(number_text(1e20), "100000000000000000000");
}
