# Shared by the CI steps.
# need PACKAGE...: installs the Debian packages that are not installed yet.
need() {
  local missing=()
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "${package}" 2>/dev/null | grep -q "install ok installed" ||
      missing+=("${package}")
  done
  if ((${#missing[@]})); then
    if [[ ! -f /tmp/.quillet-apt-updated ]]; then
      apt-get update -qq && touch /tmp/.quillet-apt-updated
    fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}
jobs() { nproc 2>/dev/null || echo 2; }
# consumer_ran LOG: tests/consumers/consumer.cpp wrote its one stamped line to LOG.
consumer_ran() {
  grep -Eqx '\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}\] consumer: hello from outside the tree' "$1" ||
    { echo "unexpected log $1:"; cat "$1"; return 1; }
}
