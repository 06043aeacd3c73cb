/*
 * Computes digests and HMACs through a table of libcrypto function pointers filled at run time.
 * Each public function first calls lib(), whose first call runs load() to open the library and
 * bind the symbols; later calls reuse the same table. Results are raw bytes, and a failed
 * computation comes back as an empty string.
 */
#include "platform/crypto_lib.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/opensslv.h>

#include <string>

#include "platform/shared_lib.hpp"

namespace zv::crypto {

namespace {

// The functions used, typed from the library's own declarations; none of
// them is referenced directly, so the programs do not load the library.
struct Lib {
  decltype(&::EVP_Digest) evp_digest = nullptr;
  decltype(&::EVP_md5) evp_md5 = nullptr;
  decltype(&::EVP_sha256) evp_sha256 = nullptr;
  decltype(&::HMAC) hmac = nullptr;
  decltype(&::OpenSSL_version) version = nullptr;
};

Lib load() {
  // The library of the major version the programs were built against.
  const std::string file = "libcrypto.so." + std::to_string(OPENSSL_VERSION_MAJOR);
  const char* what = "the crypto library";
  void* handle = shared_lib::open(file, what);
  Lib l;
  std::string missing;
  shared_lib::bind(handle, "EVP_Digest", l.evp_digest, missing);
  shared_lib::bind(handle, "EVP_md5", l.evp_md5, missing);
  shared_lib::bind(handle, "EVP_sha256", l.evp_sha256, missing);
  shared_lib::bind(handle, "HMAC", l.hmac, missing);
  shared_lib::bind(handle, "OpenSSL_version", l.version, missing);
  shared_lib::check(file, what, missing);
  return l;
}

// The static is initialised once even when several threads arrive together; if load() throws, the
// next call tries again.
const Lib& lib() {
  static const Lib l = load();
  return l;
}

}  // namespace

std::string digest(const char* name, std::string_view bytes) {
  const Lib& l = lib();
  // Any name but "md5" selects SHA-256.
  const EVP_MD* md = std::string_view(name) == "md5" ? l.evp_md5() : l.evp_sha256();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!md || l.evp_digest(bytes.data(), bytes.size(), out, &len, md, nullptr) != 1) return "";
  // Built from the length, since a raw digest may contain zero bytes: 16 bytes for MD5, 32 for
  // SHA-256.
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string hmac_sha256(std::string_view key, std::string_view message) {
  const Lib& l = lib();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // HMAC takes the key length as an int and returns null on failure.
  if (!l.hmac(l.evp_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(message.data()), message.size(), out, &len))
    return "";
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string version_text() {
  const char* v = lib().version(OPENSSL_VERSION);
  return v ? v : "";
}

}  // namespace zv::crypto
