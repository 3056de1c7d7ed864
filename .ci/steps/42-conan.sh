# Quillet as a Conan 2 package: conanfile.py built by `conan create` in Release
# and Debug, each time with its test_package; then the package used by a
# project of its own through CMakeDeps, through pkg-config, and as a tool.
# Conan comes from pip, in a virtual environment of this step's own; its home
# is a temporary folder and it has no remote, so it uses the system's CMake
# and compiler, downloads nothing, and leaves nothing in ~/.conan2.
set -euo pipefail
source .ci/lib.sh
need cmake g++ make pkg-config python3 python3-venv

root=$(pwd)
version=$(sed -n 's/^project(quillet VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
work=$(mktemp -d /tmp/quillet-conan.XXXXXX)
trap 'rm -rf "${work}"' EXIT
export CONAN_HOME=${work}/conan-home

# quietly COMMAND...: runs COMMAND, showing its output only if it fails.
quietly() {
  "$@" >"${work}/output" 2>&1 || { cat "${work}/output"; return 1; }
}

echo "--- Conan 2 from pip"
/usr/bin/python3 -m venv "${work}/venv"
quietly "${work}/venv/bin/pip" install --disable-pip-version-check "conan>=2,<3"
conan() { "${work}/venv/bin/conan" "$@"; }
conan --version
quietly conan profile detect
conan remote remove '*' >/dev/null

# The committed files plus any edits to them, as a clone has them: conan
# exports the sources from here, and builds test_package inside it.
src=${work}/src
mkdir -p "${src}"
git ls-files -z | xargs -0 cp --parents -t "${src}"

for build_type in Release Debug; do
  echo "--- conan create, ${build_type}"
  # The graph, with the package's folder, on standard output; the log apart.
  conan create "${src}" -s build_type="${build_type}" -c tools.build:jobs="$(jobs)" --format=json \
    >"${work}/graph-${build_type}.json" 2>"${work}/output" || { cat "${work}/output"; exit 1; }
done

echo "--- the package's files"
package=$("${work}/venv/bin/python" -c '
import json, sys
nodes = json.load(open(sys.argv[1]))["graph"]["nodes"].values()
print(next(node["package_folder"] for node in nodes if (node["ref"] or "").startswith("quillet/")))' \
  "${work}/graph-Release.json")
(cd "${package}" && find . -not -type d | sort) >"${work}/packaged"
cat >"${work}/expected" <<LIST
./bin/quillet-pipe
./conaninfo.txt
./conanmanifest.txt
./include/quillet.hpp
./lib/libquillet.so
./lib/libquillet.so.${version%%.*}
./lib/libquillet.so.${version}
./licenses/LICENSE
./share/man/man1/quillet-pipe.1
LIST
diff -u "${work}/expected" "${work}/packaged"

echo "--- a consumer project: CMakeDeps, find_package(quillet), quillet::quillet, at C++11"
# One package serves every standard; the consumer checks it was built at its own.
consumer=${work}/consumers/conan
mkdir -p "${consumer}"
cp -r "${root}/tests/consumers/conan/." "${consumer}"
cp "${root}/tests/consumers/consumer.cpp" "${work}/consumers"
quietly conan install "${consumer}" --output-folder "${consumer}/generators" -s compiler.cppstd=11
quietly cmake -S "${consumer}" -B "${consumer}/build" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="${consumer}/generators/conan_toolchain.cmake" -DQUILLET_CONSUMER_CPLUSPLUS=201103L
quietly cmake --build "${consumer}/build"
"${consumer}/build/consumer" "${work}/conan-consumer.log" >/dev/null
consumer_ran "${work}/conan-consumer.log"

echo "--- pkg-config's quillet from the package"
quietly conan install --requires="quillet/${version}" -g PkgConfigDeps --output-folder "${work}/pkg-config"
export PKG_CONFIG_PATH=${work}/pkg-config
[[ $(pkg-config --modversion quillet) == "${version}" ]]
# shellcheck disable=SC2046  # the flags are meant to split
c++ -std=c++17 "${root}/tests/consumers/consumer.cpp" $(pkg-config --cflags --libs quillet) -o "${work}/pkg-config/consumer"
LD_LIBRARY_PATH=$(pkg-config --variable=libdir quillet) "${work}/pkg-config/consumer" "${work}/pkg-config.log" >/dev/null
consumer_ran "${work}/pkg-config.log"
unset PKG_CONFIG_PATH

echo "--- quillet-pipe as a tool"
quietly conan install --tool-requires="quillet/${version}" --output-folder "${work}/tool"
# shellcheck disable=SC1091  # written by conan install
(source "${work}/tool/conanbuild.sh" && [[ $(command -v quillet-pipe) == "${CONAN_HOME}"/* ]] &&
  printf 'one\ntwo\n' | quillet-pipe "${work}/tool.log" tool >/dev/null)
[[ $(grep -c '\] tool: ' "${work}/tool.log") == 2 ]]
echo "conan passed"
