#include "platform/codec.hpp"

#include <zlib.h>

#include <memory>
#include <stdexcept>

#include "platform/crypto_lib.hpp"

namespace zv::codec {

namespace {

constexpr char base64_digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of a Base64 digit; -1 for any other character.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve(4 * ((bytes.size() + 2) / 3));
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += base64_digits[v >> 18 & 63];
    out += base64_digits[v >> 12 & 63];
    out += base64_digits[v >> 6 & 63];
    out += base64_digits[v & 63];
  }
  if (const std::size_t left = bytes.size() - i; left > 0) {
    const unsigned v = at(i) << 16 | (left > 1 ? at(i + 1) << 8 : 0u);
    out += base64_digits[v >> 18 & 63];
    out += base64_digits[v >> 12 & 63];
    out += left > 1 ? base64_digits[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string md5_hex(std::string_view bytes) {
  const std::string digest = crypto::digest("md5", bytes);
  if (digest.empty()) throw std::runtime_error("MD5 digest failed");
  return hex(digest);
}

std::optional<std::string> base64_decode(std::string_view text) {
  auto alphabet = [](char c) { return base64_value(c) >= 0; };
  std::string clean;
  clean.reserve(text.size());
  std::size_t padding = 0;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    if (c == '=') {
      ++padding;
      clean += c;
      continue;
    }
    // Nothing but padding may follow padding.
    if (!alphabet(c) || padding) return std::nullopt;
    clean += c;
  }
  if (padding > 2) return std::nullopt;
  while (clean.size() % 4 != 0) {
    if (++padding > 2) return std::nullopt;
    clean += '=';
  }
  if (clean.empty()) return std::string();
  // Whole groups of four digits, the padding only at the end.
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (std::size_t g = 0; g < clean.size(); g += 4) {
    unsigned v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = clean[g + k];
      v = v << 6 | (c == '=' ? 0u : static_cast<unsigned>(base64_value(c)));
    }
    out += static_cast<char>(v >> 16 & 255);
    out += static_cast<char>(v >> 8 & 255);
    out += static_cast<char>(v & 255);
  }
  // The padding stands for no bytes.
  out.resize(out.size() - padding);
  return out;
}

namespace {

// One deflate and one inflate stream per thread, reset between uses: a fresh
// stream allocates and clears its window and tables each time, which costs
// more than the short messages it handles. The deflate stream's hash table
// is a sixteenth of the default's (memory level 4): each reset clears it,
// and the messages are a few hundred bytes.
constexpr int deflate_memory_level = 4;

struct Deflater {
  z_stream zs{};
  bool ready = false;
  Deflater() {
    ready = deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, MAX_WBITS, deflate_memory_level,
                         Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ready) deflateEnd(&zs);
  }
};

struct Inflater {
  z_stream zs{};
  bool ready = false;
  Inflater() { ready = inflateInit(&zs) == Z_OK; }
  ~Inflater() {
    if (ready) inflateEnd(&zs);
  }
};

}  // namespace

std::string compress(std::string_view bytes) {
  thread_local Deflater d;
  if (!d.ready || deflateReset(&d.zs) != Z_OK) throw std::runtime_error("compression failed");
  z_stream& zs = d.zs;
  std::string out(deflateBound(&zs, static_cast<uLong>(bytes.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = ::deflate(&zs, Z_FINISH);
  if (rc != Z_STREAM_END) throw std::runtime_error("compression failed");
  out.resize(out.size() - zs.avail_out);
  return out;
}

std::optional<std::string> inflate(std::string_view stream, std::size_t limit) {
  thread_local Inflater i;
  if (!i.ready || inflateReset(&i.zs) != Z_OK) throw std::runtime_error("inflate set-up failed");
  z_stream& zs = i.zs;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  zs.avail_in = static_cast<uInt>(stream.size());
  std::string out;
  char chunk[65536];
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof chunk;
    int rc = ::inflate(&zs, Z_NO_FLUSH);
    std::size_t got = sizeof chunk - zs.avail_out;
    if (out.size() + got > limit) return std::nullopt;
    out.append(chunk, got);
    if (rc == Z_STREAM_END) return out;
    if (rc != Z_OK) return std::nullopt;  // corrupt data, or Z_BUF_ERROR: cut short
  }
}

}  // namespace zv::codec
