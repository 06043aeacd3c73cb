#include "platform/value.hpp"

#include <gtest/gtest.h>

using zv::Value;

TEST(Value, WriteAndReadBackNestedData) {
  Value v = Value::list({Value(1), Value(2.5), Value("a \"q\" \\ \n é"), Value::symbol("sym"),
                         Value::vector({Value(true), Value(false), Value::list()}),
                         Value::dotted({Value("k")}, Value(3))});
  std::string text = v.write();
  EXPECT_EQ(zv::read_value(text), v);
}
