# Install rules, the CMake package, the pkg-config file and the Debian packages.
# Included from the top-level CMakeLists.txt after the library target exists.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# A parent project that builds Quillet from source decides for itself whether
# the library is installed with it, as with any other subproject option.
option(QUILLET_INSTALL "Generate the install rules" ${PROJECT_IS_TOP_LEVEL})
if(NOT QUILLET_INSTALL)
  return()
endif()

set(QUILLET_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/quillet)

# Components follow Debian's split for libraries: the runtime package carries
# only the versioned shared object, the -dev package what compiling and
# linking against it needs.
install(TARGETS quillet EXPORT quillet-targets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
          NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/quillet.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)

if(TARGET quillet-pipe)
  # Finds the library next to it wherever the tree is installed or unpacked;
  # the system's own library directories need no run path.
  list(FIND CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES ${CMAKE_INSTALL_FULL_LIBDIR} quillet_system_libdir)
  if(quillet_system_libdir EQUAL -1 AND NOT WIN32)
    file(RELATIVE_PATH quillet_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
    if(APPLE)
      set_target_properties(quillet-pipe PROPERTIES INSTALL_RPATH "@loader_path/${quillet_bin_to_lib}")
    else()
      set_target_properties(quillet-pipe PROPERTIES INSTALL_RPATH "$ORIGIN/${quillet_bin_to_lib}")
    endif()
  endif()
  install(TARGETS quillet-pipe RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  install(FILES ${PROJECT_BINARY_DIR}/examples/quillet-pipe.1
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
endif()

install(EXPORT quillet-targets NAMESPACE quillet::
  DESTINATION ${QUILLET_CMAKE_DIR} COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/quillet-config.cmake.in
  ${PROJECT_BINARY_DIR}/quillet-config.cmake
  INSTALL_DESTINATION ${QUILLET_CMAKE_DIR})
# 1.x hosts keep working with any later 1.y: the major version is the SONAME's.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/quillet-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/quillet-config.cmake
              ${PROJECT_BINARY_DIR}/quillet-config-version.cmake
  DESTINATION ${QUILLET_CMAKE_DIR} COMPONENT development)

# The prefix in quillet.pc is the one the tree is installed to, known only at
# install time: `cmake --install --prefix` and CPack both choose it then.
set(quillet_pc_prefix "<install prefix>")
file(RELATIVE_PATH quillet_pc_includedir ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_FULL_INCLUDEDIR})
file(RELATIVE_PATH quillet_pc_libdir ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_FULL_LIBDIR})
configure_file(${CMAKE_CURRENT_LIST_DIR}/quillet.pc.in ${PROJECT_BINARY_DIR}/quillet.pc.in @ONLY)
install(CODE "
  file(READ \"${PROJECT_BINARY_DIR}/quillet.pc.in\" quillet_pc)
  string(REPLACE \"${quillet_pc_prefix}\" \"\${CMAKE_INSTALL_PREFIX}\" quillet_pc \"\${quillet_pc}\")
  file(WRITE \"${PROJECT_BINARY_DIR}/quillet.pc\" \"\${quillet_pc}\")" COMPONENT development)
install(FILES ${PROJECT_BINARY_DIR}/quillet.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

# Its own component, which no Debian package takes: they carry the licence
# as Debian's copyright files instead (package.cmake).
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT license)

# CPack has one configuration per build tree; a parent project keeps its own.
if(PROJECT_IS_TOP_LEVEL)
  include(${CMAKE_CURRENT_LIST_DIR}/package.cmake)
endif()
