/*
 * Checks Base64 in both directions, zlib packing with a bounded inflate, and MD5 in hex, against
 * fixed pairs and round trips. A failed decode gives an empty optional, so that damaged input is
 * told apart from a valid empty text.
 */
#include "platform/codec.hpp"

#include <gtest/gtest.h>

using namespace zv::codec;

TEST(Base64, KnownTextsAndTrailingZeroBytes) {
  struct Case {
    std::string bytes, text;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {std::string("a\0", 2), "YQA="},
               {std::string("\0\0", 2), "AAA="},
               {"\xff\xfe", "//4="}};
  // The cases with zero bytes give their length, since a string made from a bare literal would end
  // at the first zero.
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    auto back = base64_decode(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.bytes) << c.text;  // real zero bytes stay, padding goes
  }
  EXPECT_EQ(base64_decode("Zm9v\nYg"), "foob");  // line breaks and missing padding
  for (const char* bad : {"Zg=a", "Z", "@@@@", "Zm9v====", "Zm 9v_"})
    EXPECT_FALSE(base64_decode(bad)) << bad;
}

TEST(Zlib, RoundTripAndBoundedInflate) {
  std::string big(1 << 20, 'z');
  std::string packed = compress(big);
  EXPECT_LT(packed.size(), 10000u);
  EXPECT_EQ(inflate(packed), big);
  // Packing an empty text still yields a stream, which inflates to ""; no bytes at all are no
  // stream and fail below.
  EXPECT_EQ(inflate(compress("")), "");
  EXPECT_FALSE(inflate(packed, 1000));                         // would grow past the bound
  EXPECT_FALSE(inflate(packed.substr(0, packed.size() / 2)));  // cut short
  EXPECT_FALSE(inflate("not a zlib stream at all"));
  EXPECT_FALSE(inflate(""));
}

TEST(Md5, KnownDigests) {
  EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5_hex("/work/area"), "6366a11597abaf129f32b56a14b95072");
}
