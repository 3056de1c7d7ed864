# Debian packages made by `cpack -G DEB`, one per install component:
#   libquillet1     the shared library (the runtime, named after its SONAME)
#   libquillet-dev  header, linker name, CMake package and quillet.pc
#   quillet-pipe    the quillet-pipe command
# A package built for /usr (CMAKE_INSTALL_PREFIX=/usr, as the "deb" preset
# does) puts the library under Debian's multiarch directory.

# Only a build meant for the packages (the deb preset sets this) checks for
# the tools they need, so that other builds do not need them.
option(QUILLET_PACKAGE_DEB "Check at configure time for what the Debian packages need" OFF)
if(QUILLET_PACKAGE_DEB)
  include(${CMAKE_CURRENT_LIST_DIR}/deb-tools.cmake)
  quillet_check_deb_tools()
endif()

set(CPACK_PACKAGE_NAME quillet)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Quillet developers")
# Debian's tools take the packager from DEBFULLNAME and DEBEMAIL (which may
# hold "Name <address>" itself). Without them the packages name the project,
# with an address under .invalid, the name reserved for addresses that reach
# nobody: a package must name a contact, and there is no one to invent.
if(DEFINED ENV{DEBEMAIL} AND "$ENV{DEBEMAIL}" MATCHES "<")
  set(quillet_maintainer_default "$ENV{DEBEMAIL}")
elseif(DEFINED ENV{DEBEMAIL})
  set(quillet_maintainer_default "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
else()
  set(quillet_maintainer_default "The Quillet developers <maintainer@quillet.invalid>")
endif()
string(STRIP "${quillet_maintainer_default}" quillet_maintainer_default)
set(QUILLET_PACKAGE_MAINTAINER "${quillet_maintainer_default}" CACHE STRING
  "Maintainer of the Debian packages, as \"Name <address>\"")
if(NOT QUILLET_PACKAGE_MAINTAINER MATCHES "^[^<>@]*[^<>@ ] <[^<>@ ]+@[^<>@ ]+\\.[^<>@ ]+>$")
  message(WARNING "QUILLET_PACKAGE_MAINTAINER is \"${QUILLET_PACKAGE_MAINTAINER}\": Debian packages "
                  "need \"Name <address>\" there (set DEBFULLNAME with DEBEMAIL)")
endif()
set(CPACK_PACKAGE_CONTACT "${QUILLET_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUILLET_PACKAGE_MAINTAINER}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
# Debian ships binaries without their symbol tables; debugging builds are
# the build tree's.
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development)
if(TARGET quillet-pipe)
  list(APPEND CPACK_COMPONENTS_ALL tools)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libquillet${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# dpkg-shlibdeps fills in libc and libstdc++; the shlibs file lets packages
# built against this one depend on it in turn.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# dpkg runs ldconfig once after installing or removing any number of
# libraries that declare this trigger; deb-built.cmake drops the postinst and
# postrm with which CPack calls ldconfig itself.
set(quillet_deb_triggers ${PROJECT_BINARY_DIR}/deb/runtime/triggers)
file(WRITE ${quillet_deb_triggers} "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${quillet_deb_triggers})
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "Quillet stamps each line with the local time and appends it to its file from
a background thread, so that the caller never waits for the disk.
This package holds the shared library.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libquillet-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "Development files for Quillet: the header, the CMake package for
find_package(quillet) and quillet.pc for pkg-config.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME quillet-pipe)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SHLIBDEPS ON)
# The library comes from this build, not from an installed package.
get_target_property(quillet_library_dir quillet LIBRARY_OUTPUT_DIRECTORY)
if(NOT quillet_library_dir)
  set(quillet_library_dir ${PROJECT_BINARY_DIR})
endif()
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${quillet_library_dir})
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "quillet-pipe FILE TAG stamps each line of its input with the local time,
appends it to FILE and echoes it.")

# Every Debian package carries the licence as /usr/share/doc/<package>/copyright.
# Rules for one component only (EXCLUDE_FROM_ALL) are installed when CPack
# installs that component for its package, and never by a plain install.
foreach(component runtime development tools)
  string(TOUPPER ${component} component_upper)
  if(component IN_LIST CPACK_COMPONENTS_ALL)
    install(FILES ${PROJECT_SOURCE_DIR}/LICENSE
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${component_upper}_PACKAGE_NAME}
      RENAME copyright COMPONENT ${component} EXCLUDE_FROM_ALL)
  endif()
endforeach()

# Each package's /usr/share/doc/<package>/changelog.gz: Debian's changelog of
# this native package, one entry per version, pointing to CHANGELOG.md.
# SOURCE_DATE_EPOCH, when set, gives the entry's date.
string(TIMESTAMP quillet_deb_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(CPACK_QUILLET_DEB_CHANGELOG ${PROJECT_BINARY_DIR}/deb/changelog)
file(WRITE ${CPACK_QUILLET_DEB_CHANGELOG} "quillet (${PROJECT_VERSION}) unstable; urgency=medium

  * Quillet ${PROJECT_VERSION}. CHANGELOG.md in the sources lists the changes.

 -- ${QUILLET_PACKAGE_MAINTAINER}  ${quillet_deb_date}
")
# What Debian asks of a package beyond what CPack does: compressed manual
# pages and the changelog (deb-staged.cmake), the ldconfig trigger without
# maintainer scripts (deb-built.cmake).
find_program(QUILLET_GZIP gzip)
find_program(QUILLET_DPKG_DEB dpkg-deb)
set(CPACK_QUILLET_GZIP ${QUILLET_GZIP})
set(CPACK_QUILLET_DPKG_DEB ${QUILLET_DPKG_DEB})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/deb-staged.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/deb-built.cmake)

# CPack puts the project's description first in each package's Description.
include(CPack)
