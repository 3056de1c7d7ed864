# The commands and CMake snippets of the README and the pages in docs/, run
# as a new user would run them: in a fresh copy of the tree, with a home
# directory of their own, building the README's usage example. The test
# command runs in 10-linux.sh. The Debian packages really are installed, and
# removed again at the end.
set -euo pipefail
source .ci/lib.sh
need cmake g++ make git pkg-config dpkg-dev file man-db lintian

root=$(pwd)
work=$(mktemp -d /tmp/quillet-readme.XXXXXX)
export HOME=${work}/home
mkdir -p "${HOME}"

# The packages go into the system, so take them away on every way out, and
# first drop any left by an earlier, interrupted run.

# packages STATES: those of Quillet's packages whose dpkg state matches.
packages() {
  { dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' libquillet1 libquillet-dev quillet-pipe 2>/dev/null || true; } |
    awk -v states="$1" '$1 ~ states { print $2 }'
}
remove_packages() { packages '^(ii|rc)' | xargs -r apt-get purge -y -qq >/dev/null; }
remove_packages
trap 'remove_packages; rm -rf "${work}"' EXIT

# The pages whose marked blocks are run. A marker stands in one place only,
# so that every copy of a command is the one that runs.
pages=("${root}/README.md" "${root}"/docs/*.md)
repeated=$(cat "${pages[@]}" | { grep -E -x -- '<!-- [A-Za-z0-9_-]+ -->' || true; } | sort | uniq -d)
[[ -z "${repeated}" ]] || { echo "markers used more than once in README.md and docs/*.md:"$'\n'"${repeated}"; exit 1; }

# readme_block MARKER: the fenced block under "<!-- MARKER -->", on whichever
# of the pages holds it.
readme_block() {
  local block
  block=$(cat "${pages[@]}" | sed -n "/^<!-- $1 -->\$/,/^\`\`\`\$/p" | sed '1,2d;$d')
  [[ -n "${block}" ]] || { echo "README.md and docs/*.md have no block under <!-- $1 -->" >&2; return 1; }
  printf '%s\n' "${block}"
}

# The pages' apt-get commands run as root, as CI does; apt-get gets the
# "yes" a user would type.
printf 'APT::Get::Assume-Yes "true";\n' >"${work}/apt.conf"
export APT_CONFIG=${work}/apt.conf DEBIAN_FRONTEND=noninteractive

# run_block DIR MARKER: runs the marked command block in DIR.
run_block() {
  local script
  script=$(readme_block "$2")
  echo "+ (in ${1#"${work}/"}) ${script}"
  (cd "$1" && bash -euo pipefail -c "${script}")
}

# expect_lines FILE LINE...: FILE holds exactly these lines after their stamps.
expect_lines() {
  local file=$1
  shift
  diff -u <(printf '%s\n' "$@") <(sed -E 's/^\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}\.[0-9]{3}\] //' "${file}")
}

# app_project DIR [CMAKE]: a new project holding the README's usage example,
# and CMAKE as its CMakeLists.txt.
app_project() {
  mkdir -p "$1"
  printf '%s\n' "${usage_snippet}" >"$1/main.cpp"
  [[ $# -lt 2 ]] || printf '%s\n' "$2" >"$1/CMakeLists.txt"
}
app_ran() { expect_lines "$1/app.log" "net: link up" "db: connected"; }

# Read up front, so that a missing block stops the run here.
usage_snippet=$(readme_block usage-snippet)
# The usage program is also a file of its own, which the test suite runs.
diff -u "${root}/examples/usage.cpp" <(printf '%s\n' "${usage_snippet}") ||
  { echo "README.md's usage-snippet and examples/usage.cpp differ"; exit 1; }
find_package_cmake=$(readme_block find-package-cmake)
add_subdirectory_cmake=$(readme_block add-subdirectory-cmake)
fetch_content_cmake=$(readme_block fetch-content-cmake)

# The tree as a clone has it, as a Git repository whose branch is main, the
# ref that the README's FetchContent snippet names (there is no release tag).
quillet=${work}/quillet
mkdir -p "${quillet}"
git ls-files -z | xargs -0 cp --parents -t "${quillet}"
git -C "${quillet}" init -q -b main
git -C "${quillet}" add -A
git -C "${quillet}" -c user.name=ci -c user.email=ci@localhost commit -qm snapshot

run_block "${quillet}" main-command
expect_lines "${quillet}/demo.log" "demo: hello" "demo: world"
# The main command builds the library and the tool, and no tests.
if [[ -e "${quillet}/build/tests" ]]; then
  echo "the README's main command built the tests"
  exit 1
fi

run_block "${quillet}" install-command
app_project "${work}/find_package" "${find_package_cmake}"
run_block "${work}/find_package" find-package-command
app_ran "${work}/find_package"

app_project "${work}/pkg-config"
run_block "${work}/pkg-config" pkg-config-command
app_ran "${work}/pkg-config"

# Embedded: the README's lines after a project's usual first three.
project_head=$'cmake_minimum_required(VERSION 3.25)\nproject(app LANGUAGES CXX)\nadd_executable(app main.cpp)'
build_and_run='cmake -S . -B build && cmake --build build -j 4 && ./build/app'
app_project "${work}/add_subdirectory" "${project_head}"$'\n'"${add_subdirectory_cmake}"
git -C "${quillet}" archive --prefix=quillet/ HEAD | tar -x -C "${work}/add_subdirectory"
(cd "${work}/add_subdirectory" && bash -euo pipefail -c "${build_and_run}")
app_ran "${work}/add_subdirectory"

app_project "${work}/fetch_content" "${project_head}"$'\n'"${fetch_content_cmake//<quillet repository URL>/${quillet}}"
(cd "${work}/fetch_content" && bash -euo pipefail -c "${build_and_run}")
app_ran "${work}/fetch_content"

run_block "${quillet}" deb-command
run_block "${quillet}" lintian-command
app_project "${work}/deb" "${find_package_cmake}"
(cd "${work}/deb" && bash -euo pipefail -c "${build_and_run}")
app_ran "${work}/deb"
rm "${work}/deb/app.log"
(cd "${work}/deb" && bash -euo pipefail -c 'c++ -std=c++20 main.cpp $(pkg-config --cflags --libs quillet) -o app && ./app')
app_ran "${work}/deb"
[[ $(command -v quillet-pipe) == /usr/bin/quillet-pipe ]]
(cd "${work}/deb" && printf 'packaged\n' | quillet-pipe pipe.log pipe >/dev/null)
expect_lines "${work}/deb/pipe.log" "pipe: packaged"
[[ $(man -w quillet-pipe) == /usr/share/man/man1/quillet-pipe.1* ]]
run_block "${HOME}" deb-remove-command
# Purged: not even dpkg's record of a removed package is left.
if [[ -n "$(packages '^(ii|rc)')" ]]; then
  echo "the README's remove command left $(packages '^(ii|rc)')"
  exit 1
fi
for left in /usr/bin/quillet-pipe /usr/share/man/man1/quillet-pipe.1 /usr/share/doc/quillet-pipe \
  /usr/share/doc/libquillet1 /usr/share/doc/libquillet-dev /usr/include/quillet.hpp; do
  [[ ! -e "${left}" ]] || { echo "${left} is left after the purge"; exit 1; }
done
# Conan 2 from pip, in a virtual environment, as the prerequisites say; its
# home is under this run's HOME. With no remote nothing can be downloaded:
# the package needs nothing but the system's CMake and compiler.
need python3 python3-venv
/usr/bin/python3 -m venv "${work}/conan-venv"
"${work}/conan-venv/bin/pip" install -q --disable-pip-version-check "conan>=2,<3"
export PATH=${work}/conan-venv/bin:${PATH}
conan remote remove '*' >/dev/null
run_block "${quillet}" conan-create-command >"${work}/conan-create.log" 2>&1 ||
  { cat "${work}/conan-create.log"; exit 1; }
app_project "${work}/conan" "${find_package_cmake}"
readme_block conan-conanfile >"${work}/conan/conanfile.txt"
run_block "${work}/conan" conan-consumer-command
app_ran "${work}/conan"
mkdir "${work}/conan-tool"
[[ $(run_block "${work}/conan-tool" conan-tool-command | tail -n 1) == "quillet-pipe (Quillet) "* ]]
echo "README and docs commands passed"
