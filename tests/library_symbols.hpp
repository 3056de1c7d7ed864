// The library's exported members as a host that loads it with dlopen finds
// them: their types and their Itanium C++ names.
#ifndef QUILLET_TESTS_LIBRARY_SYMBOLS_HPP
#define QUILLET_TESTS_LIBRARY_SYMBOLS_HPP

#include <string>  // the members' arguments

namespace quillet_test {

using put_function = void (*)(const std::string&, const std::string&, const std::string&);
using sync_function = void (*)();

constexpr const char* put_symbol =
    "_ZN7Quillet3putERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEES7_S7_";
constexpr const char* sync_symbol = "_ZN7Quillet4syncEv";

}  // namespace quillet_test

#endif  // QUILLET_TESTS_LIBRARY_SYMBOLS_HPP
