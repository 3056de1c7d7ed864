# The Windows DLL: cross-built with MinGW-w64, warnings as errors, and its
# test suite run under Wine in a fresh, throw-away Wine prefix.
set -euo pipefail
source .ci/lib.sh
need cmake make g++-mingw-w64-x86-64-posix wine64 wine libgtest-dev

export WINEDEBUG=-all
WINEPREFIX=$(mktemp -d)
export WINEPREFIX
# Wine's background processes inherit the output of whoever starts them, so
# a wineserver started by the first test would keep ctest waiting for it
# after every test. Starting it here, with its output sent away, avoids that.
cleanup() {
  wineserver -k || true
  rm -rf "${WINEPREFIX}"
}
trap cleanup EXIT
wineserver -p </dev/null >/dev/null 2>&1  # persistent: it outlives each test program
wineboot -i </dev/null >/dev/null 2>&1     # creates the prefix, about 5 s
wine cmd /c exit </dev/null >/dev/null 2>&1

cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DQUILLET_WERROR=ON >/dev/null
cmake --build build-windows -j "$(jobs)"
x86_64-w64-mingw32-objdump -p build-windows/bin/quillet.dll | grep -E "DLL Name|^\s+\[ *[0-9]+\] _Z"
ctest --test-dir build-windows --output-on-failure -j "$(jobs)"
