# Builds the benchmark as bench/run does, warnings as errors, so that it keeps
# compiling; it is never run here, since timings on shared runners mean nothing.
set -euo pipefail
source .ci/lib.sh
need cmake g++ make libspdlog-dev

cmake --preset bench -DQUILLET_WERROR=ON >/dev/null
cmake --build --preset bench --target quillet-bench
