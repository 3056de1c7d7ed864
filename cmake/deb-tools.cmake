# quillet_check_deb_tools(): stops with the Debian packages to install unless
# the tools that making Quillet's Debian packages needs beyond CMake and dpkg
# are there: file, with which CPack tells the binaries it must look at, and
# dpkg-shlibdeps (package dpkg-dev), which writes each package's Depends.
# Without file CPack fails; without dpkg-shlibdeps it only warns, and makes a
# libquillet1 that declares no dependency at all.
# Included at configure time (package.cmake) and by the packaging script
# itself (deb-staged.cmake), for a `cpack -G DEB` on a tree configured without
# the check.

# CPack runs its scripts under no policies; a tool found must be executable.
cmake_policy(VERSION 3.25)

function(quillet_check_deb_tools)
  set(missing "")
  find_program(QUILLET_FILE file)
  if(NOT QUILLET_FILE)
    list(APPEND missing file)
  endif()
  find_program(QUILLET_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(NOT QUILLET_DPKG_SHLIBDEPS)
    list(APPEND missing dpkg-dev)
  endif()
  if(missing)
    list(JOIN missing " " packages)
    message(FATAL_ERROR "The Debian packages need the commands file and dpkg-shlibdeps, which are "
                        "not all installed: install them as root with apt-get install ${packages}")
  endif()
endfunction()
