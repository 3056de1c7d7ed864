// Linked into a copy of quillet-pipe, this Quillet::put takes the place of
// the library's: from the call numbered QUILLET_TEST_PUT_FAILS_AT (counting
// from 1) on, it throws std::bad_alloc, as put does when memory runs out;
// other calls go on to the library.
#include <dlfcn.h>

#include <cstdlib>
#include <new>
#include <string>

#include "quillet.hpp"

void Quillet::put(const std::string& file_name, const std::string& tag, const std::string& text) {
  using Put = void (*)(const std::string&, const std::string&, const std::string&);
  // The library's own, found past this program's definition.
  static const Put library_put = reinterpret_cast<Put>(::dlsym(
      RTLD_NEXT, "_ZN7Quillet3putERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEES7_S7_"));
  static const long fails_at = [] {
    const char* value = std::getenv("QUILLET_TEST_PUT_FAILS_AT");
    return value != nullptr ? std::atol(value) : 0L;
  }();
  static long calls = 0;  // the tool calls put from one thread only
  ++calls;
  if ((fails_at > 0 && calls >= fails_at) || library_put == nullptr) throw std::bad_alloc();
  library_put(file_name, tag, text);
}
