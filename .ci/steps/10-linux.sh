# The README's test command, with warnings as errors (QUILLET_WERROR follows CI),
# then the same suite built by clang.
set -euo pipefail
source .ci/lib.sh
need cmake g++ clang make libgtest-dev tzdata e2fsprogs mount

# The shipping test starts two rsyslogd of its own (it skips without them).
need rsyslog
# The README's second command, as a new user runs it.
readme_test_command=$(sed -n '/^<!-- test-command -->/,/^```$/p' README.md | sed -n '/^```/,/^```/p' | grep -v '^```')
echo "+ ${readme_test_command}"
bash -euo pipefail -c "${readme_test_command}"

CXX=clang++ cmake -S . -B build-clang -DQUILLET_WERROR=ON >/dev/null
cmake --build build-clang -j "$(jobs)"
ctest --test-dir build-clang --output-on-failure -j "$(jobs)"
