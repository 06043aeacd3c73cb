/*
 * Turns values into message text and back, with the transport name choosing the form. Encoding
 * prints the value and, for packed transports, compresses it and writes it as Base64; decoding
 * undoes these steps in reverse under size and depth bounds. The obj and string pair wraps this
 * for callers that want a value in every case, and reports failures in the log.
 */
#include "db/encoding.hpp"

#include <stdexcept>

#include "common/debug.hpp"
#include "platform/codec.hpp"

namespace db {

namespace {

bool packed(std::string_view t) { return t == "http" || t == "fs"; }
bool plain(std::string_view t) { return t == "nmsg" || t == "zmq"; }

void report(const zv::Value& msg) {
  debug::print(0, "ERROR: reception failed. Received ", msg, " but cannot translate it.");
}

}  // namespace

bool transport_encodes(std::string_view transport) { return packed(transport) || plain(transport); }

// A transport that is not packed gets the printed form, even an unknown one; obj_to_string filters
// those out beforehand.
std::string encode_text(const zv::Value& obj, std::string_view transport) {
  std::string text = obj.write();
  if (!packed(transport)) return text;
  // Compression gives raw bytes, so Base64 must come after it. Standard Base64 has no underscore,
  // which makes the swap of the padding reversible: "QUI=" travels as "QUI_".
  std::string b64 = zv::codec::base64_encode(zv::codec::compress(text));
  for (char& c : b64)
    if (c == '=') c = '_';
  return b64;
}

std::optional<zv::Value> decode_text(std::string_view text, std::string_view transport,
                                     std::string* error, const DecodeBounds& bounds) {
  const auto refuse = [&](const std::string& why) -> std::optional<zv::Value> {
    if (error) *error = why + " (" + std::to_string(text.size()) + " bytes received)";
    return std::nullopt;
  };
  std::string printed;
  if (packed(transport)) {
    std::string b64(text);
    for (char& c : b64)
      if (c == '_') c = '=';
    auto bytes = zv::codec::base64_decode(b64);
    if (!bytes) return refuse("not Base64 text");
    // The limit applies while inflating, since a short text can expand to a very large one.
    auto inflated = zv::codec::inflate(*bytes, bounds.max_inflated);
    if (!inflated)
      return refuse("not a complete compressed stream, or more than " +
                    std::to_string(bounds.max_inflated) + " bytes inflated");
    printed = std::move(*inflated);
  } else {
    // Plain text has no inflating step to enforce the limit, so its length is checked before it is
    // copied and parsed.
    if (text.size() > bounds.max_inflated)
      return refuse("more than " + std::to_string(bounds.max_inflated) + " bytes");
    printed = std::string(text);
  }
  std::string why;
  zv::ReadLimits limits;
  limits.max_depth = bounds.max_depth;
  limits.max_size = bounds.max_inflated;
  auto v = zv::try_read_value(printed, &why, limits);
  if (!v) return refuse(why);
  return v;
}

zv::Value obj_to_string(const zv::Value& obj, std::string_view transport) {
  if (!transport_encodes(transport)) return obj;
  return zv::Value(encode_text(obj, transport));
}

zv::Value string_to_obj(const zv::Value& msg, std::string_view transport) {
  if (!transport_encodes(transport)) return msg;
  if (!msg.is_text()) {
    report(msg);
    return msg;
  }
  // Malformed text gives the same false as an encoded false; decode_text tells the two apart.
  if (auto v = decode_text(msg.as_text(), transport)) return *v;
  report(msg);
  return zv::Value(false);
}

}  // namespace db
