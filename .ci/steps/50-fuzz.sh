# A bounded fuzzing run of put: arbitrary file names, tags and texts, NULs
# and line feeds included, checked against the line's shape. Fails on the
# first finding, which is kept in build-fuzz/ as crash-* to replay.
set -euo pipefail
source .ci/lib.sh
need cmake clang make libclang-rt-14-dev

fuzz_seconds=60
CXX=clang++ cmake -S . -B build-fuzz -DQUILLET_BUILD_FUZZ=ON -DQUILLET_BUILD_TESTS=OFF \
  -DQUILLET_BUILD_EXAMPLES=OFF -DQUILLET_WERROR=ON >/dev/null
cmake --build build-fuzz -j 4 --target put_fuzz

corpus=build-fuzz/corpus
mkdir -p "${corpus}" build-fuzz/sandbox
export QUILLET_FUZZ_DIR=build-fuzz/sandbox
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
./build-fuzz/fuzz/put_fuzz -max_total_time="${fuzz_seconds}" -max_len=4096 -timeout=10 \
  -print_final_stats=1 -artifact_prefix=build-fuzz/ "${corpus}" 2>&1 | tail -n 20
