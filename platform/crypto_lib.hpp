// The crypto library's digests, keyed digests and version text, loaded on
// their first use: most processes (every launched test) never call them, and
// loading the library at start-up cost each of them milliseconds of symbol
// binding. The library is the system's shared one, so its updates reach the
// programs as before.
#pragma once

#include <string>
#include <string_view>

namespace zv::crypto {

// The raw digest of the bytes (empty when it fails); the name is "md5" or
// "sha256". A library that cannot be loaded ends the process (Fatal).
std::string digest(const char* name, std::string_view bytes);
// The raw HMAC-SHA-256 of the message under the key.
std::string hmac_sha256(std::string_view key, std::string_view message);
// The library's version text.
std::string version_text();

}  // namespace zv::crypto
