# Quillet as other projects get it: installed to a prefix and found with
# find_package or pkg-config, added with add_subdirectory or FetchContent,
# and packaged for Debian. Checks what is installed, what the library
# exports and its SONAME.
set -euo pipefail
source .ci/lib.sh
need cmake g++ clang make git pkg-config dpkg-dev file binutils groff-base lintian

root=$(pwd)
# The one place the version is kept.
version=$(sed -n 's/^project(quillet VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
major=${version%%.*}
work=$(mktemp -d /tmp/quillet-consumers.XXXXXX)
trap 'rm -rf "${work}"' EXIT

# The committed files plus any edits to them, never build trees or scratch
# files; a repository of its own, so that FetchContent can clone it.
src=${work}/src
mkdir -p "${src}"
git ls-files -z | xargs -0 cp --parents -t "${src}"
git -C "${src}" init -q
git -C "${src}" add -A
git -C "${src}" -c user.name=ci -c user.email=ci@localhost commit -qm snapshot

echo "--- install to a prefix"
prefix=${work}/prefix
cmake -S "${src}" -B "${work}/build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "${work}/build" -j "$(jobs)" >/dev/null
cmake --install "${work}/build" --prefix "${prefix}" >/dev/null
(cd "${prefix}" && find . -not -type d | sort) >"${work}/installed"
cat >"${work}/expected" <<LIST
./bin/quillet-pipe
./include/quillet.hpp
./lib/cmake/quillet/quillet-config-version.cmake
./lib/cmake/quillet/quillet-config.cmake
./lib/cmake/quillet/quillet-targets-release.cmake
./lib/cmake/quillet/quillet-targets.cmake
./lib/libquillet.so
./lib/libquillet.so.${major}
./lib/libquillet.so.${version}
./lib/pkgconfig/quillet.pc
./share/doc/quillet/LICENSE
./share/man/man1/quillet-pipe.1
LIST
diff -u "${work}/expected" "${work}/installed"

echo "--- SONAME and exported symbols"
library=${prefix}/lib/libquillet.so.${major}
readelf -d "${library}" | grep -F '(SONAME)' | grep -F '[libquillet.so.1]' >/dev/null ||
  { readelf -d "${library}"; exit 1; }
nm -D --defined-only --demangle "${library}" | awk '{ $1 = ""; $2 = ""; sub(/^  /, ""); print }' |
  sed 's/std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >/std::string/g' |
  sort >"${work}/exported"
cat >"${work}/expected" <<'LIST'
Quillet::operator=(Quillet const&)
Quillet::operator=(Quillet&&)
Quillet::put(std::string const&, std::string const&, std::string const&)
Quillet::sync()
LIST
diff -u "${work}/expected" "${work}/exported"

echo "--- the installed quillet-pipe and its manual page"
printf 'one\ntwo\n' | "${prefix}/bin/quillet-pipe" "${work}/pipe.log" pipe >/dev/null
[[ $(grep -c '\] pipe: ' "${work}/pipe.log") == 2 ]]
[[ $("${prefix}/bin/quillet-pipe" --version) == "quillet-pipe (Quillet) ${version}" ]]
manual=${prefix}/share/man/man1/quillet-pipe.1
groff -man -Tutf8 -ww -z "${manual}" 2>"${work}/groff.err"
if [[ -s "${work}/groff.err" ]]; then
  cat "${work}/groff.err"
  exit 1
fi
grep -F "Quillet ${version}" "${manual}" >/dev/null

echo "--- the exported target"
# What a host inherits: the header's directory once, and C++11, the least
# the header needs; the library itself is built as C++20.
targets=${prefix}/lib/cmake/quillet/quillet-targets.cmake
diff -u <(printf '%s\n' 'INTERFACE_COMPILE_FEATURES "cxx_std_11"' 'INTERFACE_INCLUDE_DIRECTORIES "${_IMPORT_PREFIX}/include"') \
  <(grep -o 'INTERFACE_[A-Z_]* .*' "${targets}")

# Older standards than the library's: the header compiles cleanly at each,
# and each consumer checks (__cplusplus) that it was built at its own.
standards=(11 14 17)
declare -A cplusplus=([11]=201103L [14]=201402L [17]=201703L)

echo "--- find_package consumers (g++ and clang, C++${standards[*]} and the compiler's default)"
for compiler in g++ clang++; do
  build=${work}/find_package-${compiler}
  CXX=${compiler} cmake -S "${root}/tests/consumers/find_package" -B "${build}" \
    -DCMAKE_PREFIX_PATH="${prefix}" -DQUILLET_EXPECTED_VERSION="${version}" \
    -DQUILLET_CONSUMER_STANDARDS="$(IFS=';' && echo "${standards[*]}")" >/dev/null
  cmake --build "${build}" -j "$(jobs)" >/dev/null
  for program in consumer "${standards[@]/#/consumer_cxx}"; do
    "${build}/${program}" "${build}/${program}.log" >/dev/null
    consumer_ran "${build}/${program}.log"
  done
done

# The CMake package holds no absolute paths: a moved prefix works as well.
cp -a "${prefix}" "${work}/moved-prefix"
cmake -S "${root}/tests/consumers/find_package" -B "${work}/find_package-moved" \
  -DCMAKE_PREFIX_PATH="${work}/moved-prefix" -DQUILLET_EXPECTED_VERSION="${version}" >/dev/null
cmake --build "${work}/find_package-moved" >/dev/null
"${work}/find_package-moved/consumer" "${work}/find_package-moved.log" >/dev/null
consumer_ran "${work}/find_package-moved.log"
ldd "${work}/find_package-moved/consumer" | grep -F "${work}/moved-prefix/lib/libquillet.so.${major}" >/dev/null

echo "--- pkg-config consumer"
export PKG_CONFIG_PATH=${prefix}/lib/pkgconfig
[[ $(pkg-config --modversion quillet) == "${version}" ]]
# The header's directory and nothing else: no language standard is imposed.
read -r cflags < <(pkg-config --cflags quillet)
[[ ${cflags} == "-I${prefix}/include" ]] || { echo "quillet.pc's Cflags: ${cflags}"; exit 1; }
for compiler in g++ clang++; do
  for standard in "${standards[@]}"; do
    program=${work}/pkg-config-${compiler}-cxx${standard}
    # shellcheck disable=SC2046  # the flags are meant to split
    "${compiler}" -std=c++"${standard}" -Wall -Wextra -Wpedantic -Werror \
      -DQUILLET_CONSUMER_CPLUSPLUS="${cplusplus[${standard}]}" "${root}/tests/consumers/consumer.cpp" \
      $(pkg-config --cflags --libs quillet) -o "${program}"
    LD_LIBRARY_PATH=$(pkg-config --variable=libdir quillet) "${program}" "${program}.log" >/dev/null
    consumer_ran "${program}.log"
  done
done
unset PKG_CONFIG_PATH

echo "--- add_subdirectory consumer"
cmake -S "${root}/tests/consumers/add_subdirectory" -B "${work}/add_subdirectory" \
  -DQUILLET_SOURCE_DIR="${src}" >/dev/null
cmake --build "${work}/add_subdirectory" -j "$(jobs)" >/dev/null
"${work}/add_subdirectory/consumer" "${work}/add_subdirectory.log" >/dev/null
consumer_ran "${work}/add_subdirectory.log"
# Nor does it add itself to the parent's install unless asked to.
cmake --install "${work}/add_subdirectory" --prefix "${work}/parent-prefix" >/dev/null
if [[ -e "${work}/parent-prefix" ]]; then
  echo "a parent project's install put Quillet's files in place:"
  find "${work}/parent-prefix"
  exit 1
fi

echo "--- FetchContent consumer"
cmake -S "${root}/tests/consumers/fetch_content" -B "${work}/fetch_content" \
  -DQUILLET_GIT_REPOSITORY="${src}" >/dev/null
cmake --build "${work}/fetch_content" -j "$(jobs)" >/dev/null
"${work}/fetch_content/consumer" "${work}/fetch_content.log" >/dev/null
consumer_ran "${work}/fetch_content.log"

# fails_saying TEXT COMMAND...: COMMAND fails, and its output includes TEXT.
fails_saying() {
  local text=$1 output
  shift
  if output=$("$@" 2>&1); then
    echo "$* succeeded; it should have failed saying: ${text}"
    return 1
  fi
  # CMake wraps and indents its messages.
  tr -s '[:space:]' ' ' <<<"${output}" | grep -qF "${text}" || { echo "$* failed without saying: ${text}"; echo "${output}"; return 1; }
}

# without COMMAND... -- ARGS...: runs ARGS where the COMMANDs are not
# installed, in a mount namespace of its own that hides them.
without() {
  local hidden=()
  while [[ $1 != -- ]]; do
    hidden+=("$(command -v "$1")")
    shift
  done
  shift
  : >"${work}/not-a-program"
  unshare --mount --propagation private bash -c \
    'not_a_program=$1; shift; while [[ $1 != -- ]]; do mount --bind "${not_a_program}" "$1"; shift; done; shift; exec "$@"' \
    hide "${work}/not-a-program" "${hidden[@]}" -- "$@"
}

echo "--- what is missing, named"
fails_saying "apt-get install libgtest-dev) or add its prefix to CMAKE_PREFIX_PATH; or build without the tests: configure with -DQUILLET_BUILD_TESTS=OFF." \
  cmake -S "${src}" -B "${work}/without-gtest" -DQUILLET_BUILD_TESTS=ON -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
if unshare --mount true 2>/dev/null; then
  # At configure time with the deb preset, and when CPack makes the packages
  # from a tree configured without it: never packages without their Depends.
  (cd "${src}" && fails_saying "install them as root with apt-get install file dpkg-dev" \
    without file dpkg-shlibdeps -- cmake --preset deb)
  rm -rf "${src}/build/deb"
  (cd "${work}/build" && fails_saying "install them as root with apt-get install dpkg-dev" \
    without dpkg-shlibdeps -- cpack -G DEB)
  if compgen -G "${work}/build/*.deb" >/dev/null; then
    echo "packages made without dpkg-shlibdeps:" "${work}"/build/*.deb
    exit 1
  fi
else
  echo "(no mount namespace here, so the packages' missing tools are not tried)"
fi

echo "--- Debian packages"
# Without DEBEMAIL the maintainer is the project, at an address under .invalid
# (one that reaches nobody), not a made-up person.
(cd "${src}" && env -u DEBEMAIL -u DEBFULLNAME cmake --workflow --preset deb >/dev/null)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
for deb in "${src}"/build/deb/*.deb; do
  dpkg-deb -c "${deb}" | awk '$1 !~ /^d/ { print $6 }' | sed "s|^\./|/|; s|${multiarch}|MULTIARCH|"
done | sort >"${work}/packaged"
cat >"${work}/expected" <<LIST
/usr/bin/quillet-pipe
/usr/include/quillet.hpp
/usr/lib/MULTIARCH/cmake/quillet/quillet-config-version.cmake
/usr/lib/MULTIARCH/cmake/quillet/quillet-config.cmake
/usr/lib/MULTIARCH/cmake/quillet/quillet-targets-release.cmake
/usr/lib/MULTIARCH/cmake/quillet/quillet-targets.cmake
/usr/lib/MULTIARCH/libquillet.so
/usr/lib/MULTIARCH/libquillet.so.${major}
/usr/lib/MULTIARCH/libquillet.so.${version}
/usr/lib/MULTIARCH/pkgconfig/quillet.pc
/usr/share/doc/libquillet-dev/changelog.gz
/usr/share/doc/libquillet-dev/copyright
/usr/share/doc/libquillet${major}/changelog.gz
/usr/share/doc/libquillet${major}/copyright
/usr/share/doc/quillet-pipe/changelog.gz
/usr/share/doc/quillet-pipe/copyright
/usr/share/man/man1/quillet-pipe.1.gz
LIST
diff -u "${work}/expected" "${work}/packaged"
# The runtime package holds the versioned library alone, so that hosts built
# against 1.x need nothing else.
runtime=("${src}/build/deb/libquillet${major}_${version}_"*.deb)
dpkg-deb -c "${runtime[0]}" | grep -F "/libquillet.so.${version}" >/dev/null
if dpkg-deb -c "${runtime[0]}" | grep -E 'include/|\.so$'; then
  echo "development files in ${runtime[0]}"
  exit 1
fi
dpkg-deb -f "${src}"/build/deb/libquillet-dev_*.deb Depends | grep -F "libquillet${major} (= ${version})" >/dev/null
for deb in "${src}"/build/deb/*.deb; do
  [[ $(dpkg-deb -f "${deb}" Maintainer) == "The Quillet developers <maintainer@quillet.invalid>" ]] ||
    { echo "${deb}: maintainer $(dpkg-deb -f "${deb}" Maintainer)"; exit 1; }
done
# Debian's own checker accepts all three: no error and no warning (it notes
# a few things at its "info" level, which Debian's archive accepts as well).
lintian --fail-on error,warning "${src}"/build/deb/*.deb
echo "consumers passed"
