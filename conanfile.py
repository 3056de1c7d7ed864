"""Conan 2 recipe for Quillet: the shared library, its header and quillet-pipe.

    conan create .                        builds the package and runs test_package/
    conan install --requires=quillet/1.0.0 ...
    conan install --tool-requires=quillet/1.0.0 ...   quillet-pipe on the build's PATH

Consumers get what the installed CMake package and quillet.pc give:
find_package(quillet) with the target quillet::quillet, and pkg-config's
quillet. The version is the one in CMakeLists.txt's project().
"""

import os
import re

from conan import ConanFile
from conan.errors import ConanException
from conan.tools.cmake import CMake, CMakeDeps, CMakeToolchain, cmake_layout
from conan.tools.files import copy, load, rmdir

required_conan_version = ">=2.0"


class QuilletConan(ConanFile):
    name = "quillet"
    description = "Asynchronous line logging to text files"
    license = "MIT"
    topics = ("logging", "asynchronous", "log-files")
    # The library is loaded and unloaded as one, with one writer thread and
    # one set of per-thread lanes per process: it is built shared only, so
    # there is no shared or fPIC option to choose.
    package_type = "shared-library"
    settings = "os", "arch", "compiler", "build_type"
    exports_sources = (
        "CMakeLists.txt",
        "LICENSE",
        "cmake/*",
        "examples/*",
        "include/*",
        "src/*",
    )

    def set_version(self):
        text = load(self, os.path.join(self.recipe_folder, "CMakeLists.txt"))
        match = re.search(r"^project\(quillet VERSION ([0-9]+\.[0-9]+\.[0-9]+)", text, re.MULTILINE)
        if not match:
            raise ConanException("CMakeLists.txt has no project(quillet VERSION x.y.z ...)")
        self.version = match.group(1)

    def layout(self):
        # Apart from the presets' build/<preset> folders, which differ from
        # Conan's build/Release and build/Debug only in case.
        cmake_layout(self, build_folder="build/conan")

    def package_id(self):
        # The library is always built as C++20 (CMakeLists.txt), whatever the
        # profile's standard, and its header needs only C++11: one package
        # serves hosts at every standard.
        self.info.settings.rm_safe("compiler.cppstd")

    def generate(self):
        toolchain = CMakeToolchain(self)
        # The library and quillet-pipe (the examples), without the tests; the
        # benchmarks and fuzz target are off unless asked for. Warnings stay
        # warnings on compilers that Quillet's CI has not seen.
        toolchain.cache_variables["QUILLET_BUILD_TESTS"] = False
        toolchain.cache_variables["BUILD_TESTING"] = False
        toolchain.cache_variables["QUILLET_BUILD_EXAMPLES"] = True
        toolchain.cache_variables["QUILLET_WERROR"] = False
        toolchain.generate()
        CMakeDeps(self).generate()

    def build(self):
        cmake = CMake(self)
        cmake.configure()
        cmake.build()

    def package(self):
        copy(self, "LICENSE", self.source_folder, os.path.join(self.package_folder, "licenses"))
        CMake(self).install()
        # Conan writes consumers' CMake and pkg-config files from package_info
        # below; the licence is under licenses/.
        rmdir(self, os.path.join(self.package_folder, "lib", "cmake"))
        rmdir(self, os.path.join(self.package_folder, "lib", "pkgconfig"))
        rmdir(self, os.path.join(self.package_folder, "share", "doc"))

    def package_info(self):
        self.cpp_info.set_property("cmake_file_name", "quillet")
        self.cpp_info.set_property("cmake_target_name", "quillet::quillet")
        self.cpp_info.set_property("pkg_config_name", "quillet")
        self.cpp_info.libs = ["quillet"]
        # The threads library is linked privately into the shared library, and
        # the header needs only the standard library: consumers link nothing more.
        # bin/ (quillet-pipe) is on PATH in the run environment of a package
        # that requires this one, and in the build environment of one that
        # takes it as a tool.
        self.cpp_info.bindirs = ["bin"]
