# Builds the benchmark as bench/run does, warnings as errors, so that it keeps
# compiling; it is never run here, since timings on shared runners mean nothing.
# It is built twice: with quill's headers when they are there (QUILL_INCLUDE),
# and without them, as on a machine that lacks them.
set -euo pipefail
source .ci/lib.sh
need cmake g++ make libspdlog-dev

cmake --preset bench -DQUILLET_WERROR=ON >/dev/null
cmake --build --preset bench --target quillet-bench

cmake --preset bench -DQUILLET_WERROR=ON -DQUILL_INCLUDE=/nonexistent -B build/bench-no-quill >/dev/null
cmake --build build/bench-no-quill --target quillet-bench --parallel 4
