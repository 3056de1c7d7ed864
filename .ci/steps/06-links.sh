# Every relative link in the Markdown pages, README.md and docs/ included,
# names a file of the tree, and every #anchor a heading of its page, as
# GitHub makes anchors.
set -euo pipefail
source .ci/lib.sh
need python3 git

git ls-files -z '*.md' | xargs -0 python3 .ci/check_links.py
