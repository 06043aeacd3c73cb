/*
 * Checks the conversions declared in common/utils.hpp by comparing results with literal expected
 * values. Inputs that should be refused sit beside those that should convert, since the helpers
 * report failure in different ways: an empty optional, the input handed back, an exception, or
 * false with a message on stderr. Two tests touch process-wide state, the current directory and
 * the stderr stream, and keep that change confined. The others are plain calls that can run in any
 * order.
 */
#include "common/utils.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/codec.hpp"
#include "testing/support.hpp"

using namespace zvtest;

using zv::Value;

TEST(AnyToNumber, NumbersFromTextsAndSymbols) {
  struct Case {
    Value in;
    std::optional<Value> out;
  } cases[] = {
      {Value("12"), Value(12)},
      {Value("2.5"), Value(2.5)},
      {Value::symbol("7"), Value(7)},
      {Value("-3"), Value(-3)},
      {Value("1e3"), Value(1000.0)},
      {Value(".5"), Value(0.5)},
      {Value(4), Value(4)},
      {Value(1.5), Value(1.5)},
      {Value("abc"), std::nullopt},
      {Value(" 12"), std::nullopt},
      {Value(""), std::nullopt},
      {Value("12abc"), std::nullopt},
      {Value::list({Value(1)}), std::nullopt},
      {Value(true), std::nullopt},
  };
  // The input's printed form is added to a failure, because the loop gives every row the same
  // source position.
  for (const auto& c : cases) EXPECT_EQ(common::any_to_number(c.in), c.out) << c.in.write();
  EXPECT_EQ(common::any_to_number_if_possible(Value("abc")), Value("abc"));
  EXPECT_EQ(common::any_to_number_if_possible(Value("42")), Value(42));
}

// The body goes through in_child because chdir changes the current directory of a whole process.
// Mismatches are gathered as text, so one run reports them all, and an empty text means success.
// The relative cases need /tmp to be a real directory, as getcwd returns a path with links
// resolved.
TEST(NicePath, AbsoluteAndNormalisedByText) {
  EXPECT_EQ(in_child([] {
              if (::chdir("/tmp") != 0) return std::string("chdir");
              std::string r;
              auto check = [&](const char* in, const char* out) {
                if (common::nice_path(in) != out)
                  r += std::string(in) + " gave " + common::nice_path(in) + "\n";
              };
              check("a/../b/./c", "/tmp/b/c");
              check("/x//y", "/x/y");
              check("/x/y/", "/x/y");
              check("/../..", "/");
              check("/", "/");
              check("", "/tmp");
              check("../etc/./", "/etc");
              return r;
            }),
            "");
}

TEST(ListHelpers, MaxAndSublist) {
  EXPECT_EQ(common::max({Value(3), Value(9), Value(2)}), Value(9));
  // The largest element is the integer 3, but the 2.5 beside it makes the result the real 3.0.
  EXPECT_EQ(common::max({Value(3), Value(2.5)}), Value(3.0));
  EXPECT_EQ(common::max({Value(-1.5)}), Value(-1.5));
  EXPECT_THROW(common::max({}), std::invalid_argument);

  using V = std::vector<int>;
  EXPECT_TRUE(common::list_is_sublist(V{1, 2}, V{1, 2, 3}));
  // Both elements occur in the longer list, but 3 is not at position 1, so this is no leading
  // part.
  EXPECT_FALSE(common::list_is_sublist(V{1, 3}, V{1, 2, 3}));
  EXPECT_TRUE(common::list_is_sublist(V{}, V{1}));
  EXPECT_FALSE(common::list_is_sublist(V{1, 2, 3}, V{1, 2}));
  EXPECT_TRUE(
      common::list_is_sublist(zv::ValueList{Value("a"), Value::list({Value(1)})},
                              zv::ValueList{Value("a"), Value::list({Value(1)}), Value(2)}));
}

TEST(SparseIndex, KeysNumberedInOrderOfFirstAppearance) {
  using common::SparseEntry;
  std::vector<SparseEntry> data = {{Value("r1"), Value("PASS"), Value(3)},
                                   {Value("r1"), Value("FAIL"), Value(1)},
                                   {Value("r2"), Value("PASS"), Value(5)}};
  std::vector<std::pair<int, int>> nums;
  auto [rows, cols] = common::sparse_list_generate_index(
      data,
      [&](int r, int c, const Value&, const Value&, const Value&) { nums.emplace_back(r, c); });
  // The comparison includes order: r2 was numbered last and therefore stands first.
  EXPECT_EQ(rows, (common::SparseIndex{{Value("r2"), 2}, {Value("r1"), 1}}));
  EXPECT_EQ(cols, (common::SparseIndex{{Value("FAIL"), 2}, {Value("PASS"), 1}}));
  // A repeated key keeps its number: the third entry is new row 2 but reuses column 1 for PASS.
  EXPECT_EQ(nums, (std::vector<std::pair<int, int>>{{1, 1}, {1, 2}, {2, 1}}));
  auto empty = common::sparse_list_generate_index({});
  EXPECT_TRUE(empty.first.empty() && empty.second.empty());
}

TEST(IupColor, KnownNamesInAnyCase) {
  EXPECT_EQ(common::name_to_iup_color("RED"), "223 33 49");
  EXPECT_EQ(common::name_to_iup_color("grey"), "192 192 192");
  EXPECT_EQ(common::name_to_iup_color("Orange"), "255 172 13");
  EXPECT_EQ(common::name_to_iup_color("purple"), std::nullopt);
  EXPECT_EQ(common::name_to_iup_color("mauve"), std::nullopt);
}

TEST(ReadEncodedString, CompressedOrPlainAndMalformed) {
  // The blank and the quotes in the path make the round trip depend on correct escaping in the
  // printed form.
  Value info = Value::list({Value::list({Value::symbol("testpath"), Value("/a b/\"c\"")}),
                            Value::list({Value::symbol("runid"), Value(7)})});
  EXPECT_EQ(common::read_encoded_string(common::make_encoded_string(info)), info);
  EXPECT_EQ(common::read_encoded_string(zv::codec::base64_encode(info.write())), info);

  std::string cut = common::make_encoded_string(info);
  // Shortening the decoded bytes and encoding them again keeps the Base64 valid, so the failure
  // comes from the incomplete compressed data and not from the outer layer.
  cut = zv::codec::base64_encode(zv::codec::base64_decode(cut)->substr(0, 10));
  for (std::string bad :
       {std::string("!!not base64"), std::string(""), cut, zv::codec::base64_encode("(unclosed")}) {
    testing::internal::CaptureStderr();
    Value v = common::read_encoded_string(bad);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(v, Value(false)) << bad;
    // rfind from position 0 tests for a prefix only; the reason and the call trace that follow may
    // vary.
    EXPECT_EQ(err.rfind("ERROR: received bad encoded string \"" + bad + "\", message: ", 0), 0u)
        << err;
  }
}

TEST(AnyToNumber, IntegerTextsBeyondSixtyFourBits) {
  // Beyond 64 bits: the nearest real; beyond the reals' range: no number.
  auto big = common::any_to_number(zv::Value("123456789012345678901234567890"));
  // An ASSERT, so the test stops here instead of dereferencing an empty optional below.
  ASSERT_TRUE(big && big->is_real());
  EXPECT_DOUBLE_EQ(big->as_real(), 1.2345678901234568e29);
  // 400 nines is near 1e400, while the largest double is about 1.8e308.
  EXPECT_EQ(common::any_to_number(zv::Value(std::string(400, '9'))), std::nullopt);
  EXPECT_EQ(common::any_to_number_if_possible(zv::Value(std::string(400, '9'))),
            zv::Value(std::string(400, '9')));
}
