// Byte codecs shared by the wire encoding and the encoded command
// information: Base64 (standard alphabet, with padding) and zlib streams.
// Decoders take outside input: they report malformed input as nothing and
// never expand beyond a bound.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zv::codec {

std::string base64_encode(std::string_view bytes);

// The bytes as lower-case hexadecimal digits, two per byte.
std::string hex(std::string_view bytes);
// The MD5 digest of the bytes as 32 lower-case hexadecimal digits.
std::string md5_hex(std::string_view bytes);
// Nothing for text that is not Base64. Blanks and line breaks are ignored;
// missing padding is tolerated.
std::optional<std::string> base64_decode(std::string_view text);

// A zlib stream (RFC 1950) of the bytes.
std::string compress(std::string_view bytes);

// The default bound of inflate: the largest value text the reader takes.
inline constexpr std::size_t default_inflate_limit = 256u * 1024 * 1024;

// The bytes of a complete zlib stream; nothing when the input is not one,
// is cut short, or would inflate to more than `limit` bytes.
std::optional<std::string> inflate(std::string_view stream,
                                   std::size_t limit = default_inflate_limit);

}  // namespace zv::codec
