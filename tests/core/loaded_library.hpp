// Shared by the tests that load the library themselves with dlopen, as a
// plug-in host would, rather than linking it.
#ifndef QUILLET_TESTS_LOADED_LIBRARY_HPP
#define QUILLET_TESTS_LOADED_LIBRARY_HPP

#include "library_symbols.hpp"  // put_symbol, sync_symbol
#include "support.hpp"          // read_file

namespace quillet_test {

// Whether any part of the library is still mapped into the process.
inline bool library_mapped() {
  return read_file("/proc/self/maps").find("libquillet") != std::string::npos;
}

}  // namespace quillet_test

#endif  // QUILLET_TESTS_LOADED_LIBRARY_HPP
