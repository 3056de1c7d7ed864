# The whole suite again, library included, under AddressSanitizer with
# UndefinedBehaviorSanitizer, then under ThreadSanitizer. Any report fails the
# test that caused it: the sanitizers abort on their first finding.
set -euo pipefail
source .ci/lib.sh
need cmake g++ make libgtest-dev tzdata

export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# halt_on_error: a race fails the test instead of only being printed.
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

cmake -S . -B build-asan -DQUILLET_WERROR=ON -DQUILLET_SANITIZE_ADDRESS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-asan -j 4
ctest --test-dir build-asan --output-on-failure -j 4

cmake -S . -B build-tsan -DQUILLET_WERROR=ON -DQUILLET_SANITIZE_THREAD=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-tsan -j 4
ctest --test-dir build-tsan --output-on-failure -j 4
