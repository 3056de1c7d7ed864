"""What `conan create .` builds against the package it made: a host program
that logs from two threads and checks its file, and quillet-pipe run from the
run environment's PATH."""

import os
from io import StringIO

from conan import ConanFile
from conan.errors import ConanException
from conan.tools.build import can_run
from conan.tools.cmake import CMake, cmake_layout


class QuilletTestPackageConan(ConanFile):
    settings = "os", "arch", "compiler", "build_type"
    generators = "CMakeDeps", "CMakeToolchain"
    test_type = "explicit"

    def requirements(self):
        self.requires(self.tested_reference_str)

    def layout(self):
        cmake_layout(self)

    def build(self):
        cmake = CMake(self)
        cmake.configure()
        cmake.build()

    def test(self):
        if not can_run(self):
            return
        program = os.path.join(self.cpp.build.bindir, "test_package")
        log = os.path.join(self.build_folder, "test_package.log")
        # The echo of every line goes to the captured output; the program's
        # findings go to standard error, and its status fails the run.
        self.run(f'"{program}" "{log}"', env="conanrun", stdout=StringIO())
        version = StringIO()
        self.run("quillet-pipe --version", env="conanrun", stdout=version)
        expected = f"quillet-pipe (Quillet) {self.dependencies['quillet'].ref.version}"
        if version.getvalue().strip() != expected:
            raise ConanException(f"quillet-pipe --version said {version.getvalue()!r}, not {expected!r}")
