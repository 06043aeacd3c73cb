// A system library opened on its first use rather than at the program's
// start: a launched test starts the program and never needs most of them,
// and binding their symbols at each start costs milliseconds.
#pragma once

#include <string>
#include <type_traits>

namespace zv::shared_lib {

// The handle of the library (a file name the loader looks up, e.g.
// "libcrypto.so.3"); one that cannot be loaded ends the process: an ERROR
// line naming what (e.g. "the crypto library") and a Fatal.
void* open(const std::string& file, const char* what);

// The function of that name in the library; a missing one is named in
// missing (comma-separated).
void* symbol(void* handle, const char* name, std::string& missing);

// Ends the process when missing names any function: the library is not the
// one the programs were built against.
void check(const std::string& file, const char* what, const std::string& missing);

template <typename F>
void bind(void* handle, const char* name, F& f, std::string& missing) {
  static_assert(std::is_pointer_v<F>);
  f = reinterpret_cast<F>(symbol(handle, name, missing));
}

}  // namespace zv::shared_lib
