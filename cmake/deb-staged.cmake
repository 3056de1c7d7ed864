# Run by CPack (CPACK_PRE_BUILD_SCRIPTS) once every package's files are
# installed to its staging directory, before the packages are made: gives
# the staged trees what Debian's policy asks of a package and CPack does not
# do. Expects CPACK_QUILLET_GZIP and CPACK_QUILLET_DEB_CHANGELOG from CPackConfig.cmake.

# Other generators (cpack -G TGZ) take the tree as it is.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

include(${CMAKE_CURRENT_LIST_DIR}/deb-tools.cmake)
quillet_check_deb_tools()

# Manual pages are installed compressed. -n keeps the name and time out of
# the gzip header, so the same sources give the same package.
file(GLOB_RECURSE staged_files LIST_DIRECTORIES OFF ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*)
set(manual_pages ${staged_files})
list(FILTER manual_pages INCLUDE REGEX "/share/man/man[1-9]/[^/]+\\.[1-9]$")
foreach(page ${manual_pages})
  execute_process(COMMAND ${CPACK_QUILLET_GZIP} -9nf ${page} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "gzip ${page}: ${result}")
  endif()
endforeach()

# Each package's documentation directory holds the Debian changelog beside
# the copyright file, compressed the same way.
set(copyright_files ${staged_files})
list(FILTER copyright_files INCLUDE REGEX "/share/doc/[^/]+/copyright$")
foreach(copyright ${copyright_files})
  get_filename_component(doc_dir ${copyright} DIRECTORY)
  execute_process(COMMAND ${CPACK_QUILLET_GZIP} -9nc ${CPACK_QUILLET_DEB_CHANGELOG}
                  OUTPUT_FILE ${doc_dir}/changelog.gz RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "gzip ${CPACK_QUILLET_DEB_CHANGELOG}: ${result}")
  endif()
  file(CHMOD ${doc_dir}/changelog.gz PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()
