/*
 * Checks how values become message text and back for the named transports. Round trips set the
 * encoder against the decoder, while the http test works out the expected padding from the
 * compression and base64 steps. The bad inputs are judged by both the value returned and the line
 * printed to stderr.
 */
#include "db/encoding.hpp"

#include <gtest/gtest.h>

#include "platform/codec.hpp"

using zv::Value;

namespace {

// Covers atoms, empty and nested containers, a dotted pair and a list of 2000 entries. The quoted
// text holds characters that printing or the padding change could mangle: quotes, =, _, a
// backslash and a newline.
std::vector<Value> sample_values() {
  Value many = Value::list();
  for (int i = 0; i < 2000; ++i)
    many.push_back(Value::vector({Value(i), Value("PASS"), Value(0.5)}));
  return {Value(false),
          Value(true),
          Value(0),
          Value(-7),
          Value(2.5),
          Value(""),
          Value("a \"quoted\" text = with _ and \\ and\nline"),
          Value::symbol("get-keys"),
          Value::list(),
          Value::list({Value(1), Value::list({Value("x"), Value::symbol("y")}), Value(3.0)}),
          Value::vector({Value(true), Value("result"), Value::list({Value(1), Value(2)})}),
          Value::dotted({Value("key")}, Value("value")),
          many};
}

}  // namespace

TEST(WireEncoding, ValuesRoundTripForEveryEncodingTransport) {
  for (const char* transport : {"http", "fs", "nmsg", "zmq"}) {
    for (const Value& v : sample_values()) {
      Value encoded = db::obj_to_string(v, transport);
      ASSERT_TRUE(encoded.is_text());
      EXPECT_EQ(db::string_to_obj(encoded, transport), v) << transport << " " << v.write();
    }
  }
  // nmsg carries the printed form alone.
  EXPECT_EQ(db::encode_text(Value::list({Value(1), Value("a")}), "nmsg"), "(1 \"a\")");
}

TEST(WireEncoding, HttpTextHasNoEqualsSignAndPaddingBecomesUnderscores) {
  int padded = 0;
  // The length varies because base64 padding depends on the compressed size modulo 3.
  for (int n = 0; n < 6; ++n) {
    Value v(std::string(static_cast<std::size_t>(n), 'q'));
    std::string text = db::encode_text(v, "http");
    EXPECT_EQ(text.find('='), std::string::npos) << text;
    std::string b64 = zv::codec::base64_encode(zv::codec::compress(v.write()));
    // Counts the trailing = signs: for "ab==" the size is 4 and the last other character is at 1,
    // so 4 - 1 - 1 gives 2.
    std::size_t pads = b64.size() - b64.find_last_not_of('=') - 1;
    std::size_t unders = text.size() - text.find_last_not_of('_') - 1;
    EXPECT_EQ(unders, pads);
    padded += pads > 0;
  }
  // If no length had produced padding, the comparison above would have held as 0 against 0
  // throughout.
  EXPECT_GT(padded, 0);
}

TEST(WireEncoding, UnknownTransportPassesValuesThrough) {
  Value v = Value::list({Value(1), Value("two")});
  EXPECT_EQ(db::obj_to_string(v, "carrier-pigeon"), v);
  EXPECT_EQ(db::string_to_obj(v, "carrier-pigeon"), v);
  // The text is not valid base64, so getting it back unchanged shows that no decoding was tried.
  EXPECT_EQ(db::string_to_obj(Value("%%%"), "carrier-pigeon"), Value("%%%"));
}

TEST(WireEncoding, MalformedInputPrintsTheErrorAndGivesTheNeutralValue) {
  // The two prepared texts fail at later stages: this one decodes and decompresses but holds a
  // list without its end, while the next is valid base64 around bytes that are not compressed
  // data.
  std::string unclosed = zv::codec::base64_encode(zv::codec::compress("(1 2"));
  std::string not_zlib = zv::codec::base64_encode("plain bytes");
  struct Case {
    Value msg;
    const char* transport;
    Value expected;
  } cases[] = {
      {Value(42), "http", Value(42)},  // not a text: handed back
      {Value("***not base64***"), "http", Value(false)},
      {Value(not_zlib), "http", Value(false)},
      {Value(unclosed), "fs", Value(false)},
      {Value(""), "http", Value(false)},
      {Value("(unclosed \"list"), "nmsg", Value(false)},
      {Value(")"), "zmq", Value(false)},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    Value got = db::string_to_obj(c.msg, c.transport);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, c.expected) << c.msg.write();
    // The message is the same for each case, and is expected even for 42, which comes back as it
    // was given.
    EXPECT_EQ(err, "ERROR: reception failed. Received " + c.msg.display() +
                       " but cannot translate it.\n");
  }
  std::string why;
  // Called directly, decode_text gives no value and puts a reason in the string; its wording is
  // left open.
  EXPECT_FALSE(db::decode_text("%%%", "http", &why));
  EXPECT_FALSE(why.empty());
}
