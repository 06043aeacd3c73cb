#include "platform/codec.hpp"

#include <openssl/evp.h>
#include <zlib.h>

#include <memory>
#include <stdexcept>

namespace zv::codec {

std::string base64_encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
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
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr) != 1)
    throw std::runtime_error("MD5 digest failed");
  return hex(std::string_view(reinterpret_cast<const char*>(digest), len));
}

std::optional<std::string> base64_decode(std::string_view text) {
  auto alphabet = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
  };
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
  std::string out(clean.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(clean.data()),
                          static_cast<int>(clean.size()));
  if (n < 0) return std::nullopt;
  // The block decoder counts the padding as zero bytes.
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

namespace {

// One deflate and one inflate stream per thread, reset between uses: a fresh
// stream allocates and clears its window and tables each time, which costs
// more than the short messages it handles.
struct Deflater {
  z_stream zs{};
  bool ready = false;
  Deflater() { ready = deflateInit(&zs, Z_DEFAULT_COMPRESSION) == Z_OK; }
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
