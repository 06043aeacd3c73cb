#include "platform/crypto_lib.hpp"

#include <dlfcn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/opensslv.h>

#include <cstdio>
#include <string>

#include "platform/fatal.hpp"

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

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  throw zv::Fatal(message);
}

template <typename F>
void bind(void* handle, const char* name, F& f, std::string& missing) {
  f = reinterpret_cast<F>(::dlsym(handle, name));
  if (!f) missing += (missing.empty() ? "" : ", ") + std::string(name);
}

Lib load() {
  // The library of the major version the programs were built against.
  const std::string file = "libcrypto.so." + std::to_string(OPENSSL_VERSION_MAJOR);
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!handle) {
    const char* why = ::dlerror();
    fail("ERROR: cannot load the crypto library: " + std::string(why ? why : file));
  }
  Lib lib;
  std::string missing;
  bind(handle, "EVP_Digest", lib.evp_digest, missing);
  bind(handle, "EVP_md5", lib.evp_md5, missing);
  bind(handle, "EVP_sha256", lib.evp_sha256, missing);
  bind(handle, "HMAC", lib.hmac, missing);
  bind(handle, "OpenSSL_version", lib.version, missing);
  if (!missing.empty()) fail("ERROR: the crypto library " + file + " lacks " + missing);
  return lib;
}

const Lib& lib() {
  static const Lib l = load();
  return l;
}

}  // namespace

std::string digest(const char* name, std::string_view bytes) {
  const Lib& l = lib();
  const EVP_MD* md = std::string_view(name) == "md5" ? l.evp_md5() : l.evp_sha256();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!md || l.evp_digest(bytes.data(), bytes.size(), out, &len, md, nullptr) != 1) return "";
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string hmac_sha256(std::string_view key, std::string_view message) {
  const Lib& l = lib();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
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
