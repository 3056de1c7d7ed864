// Shared by the tests that load the library themselves with dlopen, as a
// plug-in host would, rather than linking it.
#ifndef QUILLET_TESTS_LOADED_LIBRARY_HPP
#define QUILLET_TESTS_LOADED_LIBRARY_HPP

#include <dlfcn.h>  // dlopen, dlsym

#include <string>  // the members' arguments

#include "support.hpp"  // read_file

namespace quillet_test {

using put_function = void (*)(const std::string&, const std::string&, const std::string&);
using sync_function = void (*)();

// Itanium C++ names of Quillet::put and Quillet::sync.
constexpr const char* put_symbol =
    "_ZN7Quillet3putERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEES7_S7_";
constexpr const char* sync_symbol = "_ZN7Quillet4syncEv";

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
