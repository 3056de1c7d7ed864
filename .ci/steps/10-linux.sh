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

# The suite as a developer who is not root runs it: what needs root (loop
# mounts) is listed as skipped, not as passed, and everything else passes.
if runuser -u nobody -- test -r CMakeLists.txt 2>/dev/null; then
  chown -R nobody:nogroup build
  runuser -u nobody -- ctest --test-dir build --output-on-failure -j "$(jobs)" | tee build/not-root.log
  for test in small_disk_test inode_test; do
    grep -Eq "^[[:space:]]+[0-9]+ - ${test} \(Skipped\)$" build/not-root.log ||
      { echo "run as nobody, ${test} was not listed as skipped"; exit 1; }
  done
else
  echo "(nobody cannot read this tree, so the suite is not run as a user other than root)"
fi
