# Builds the benchmark (Release, warnings as errors) so that it keeps
# compiling; it is never run here, since timings on shared runners mean nothing.
set -euo pipefail
source .ci/lib.sh
need cmake g++ make libspdlog-dev

cmake -S . -B build-bench-ci -DCMAKE_BUILD_TYPE=Release -DQUILLET_BUILD_BENCH=ON \
  -DQUILLET_BUILD_TESTS=OFF -DQUILLET_BUILD_EXAMPLES=OFF -DQUILLET_WERROR=ON >/dev/null
cmake --build build-bench-ci -j "$(jobs)" --target quillet-bench
