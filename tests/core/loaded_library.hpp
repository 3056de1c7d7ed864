// Shared by the tests that load the library themselves with dlopen, as a
// plug-in host would, rather than linking it.
#ifndef QUILLET_TESTS_LOADED_LIBRARY_HPP
#define QUILLET_TESTS_LOADED_LIBRARY_HPP

#include <dlfcn.h>  // dlopen, dlsym

#include "library_symbols.hpp"  // put_symbol, sync_symbol
#include "support.hpp"          // read_file

namespace quillet_test {

// The library loaded as a plug-in host loads it, and its two members; null
// where loading or a lookup failed (dlerror() says why).
struct LoadedLibrary {
  void* handle = dlopen(QUILLET_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  put_function put = handle ? reinterpret_cast<put_function>(dlsym(handle, put_symbol)) : nullptr;
  sync_function sync =
      handle ? reinterpret_cast<sync_function>(dlsym(handle, sync_symbol)) : nullptr;
  bool loaded() const { return put != nullptr && sync != nullptr; }
};

// Whether any part of the library is still mapped into the process.
inline bool library_mapped() {
  return read_file("/proc/self/maps").find("libquillet") != std::string::npos;
}

}  // namespace quillet_test

#endif  // QUILLET_TESTS_LOADED_LIBRARY_HPP
