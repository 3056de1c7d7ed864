# Every C++ source follows .clang-format. To fix a failure:
#   git ls-files '*.cpp' '*.hpp' '*.h' | xargs clang-format -i
set -euo pipefail
source .ci/lib.sh
need clang-format git

git ls-files -z '*.cpp' '*.hpp' '*.h' | xargs -0 clang-format --dry-run -Werror
