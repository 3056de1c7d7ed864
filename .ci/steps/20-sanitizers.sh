# The whole suite again, library included, under AddressSanitizer with
# UndefinedBehaviorSanitizer, then under ThreadSanitizer. Any report fails the
# test that caused it: the sanitizers abort on their first finding.
set -euo pipefail
source .ci/lib.sh
need cmake g++ make libgtest-dev tzdata e2fsprogs mount

# The shipping test starts two rsyslogd of its own (it skips without them).
need rsyslog
# The presets carry the sanitizer options (abort on the first report, leaks
# included; a race fails its test instead of only being printed) and turn
# warnings into errors; these are the commands of docs/testing.md.
cmake --workflow --preset asan
cmake --workflow --preset tsan
