# Run by CPack (CPACK_POST_BUILD_SCRIPTS) on the packages it made, before it
# copies them out of its staging area. CPack adds a postinst and a postrm
# that call ldconfig to every package holding a shared library under /usr/lib;
# the runtime package declares the ldconfig trigger instead (its "triggers"
# control file), which does the same once per dpkg run, so those two scripts
# are taken out again. Expects CPACK_QUILLET_DPKG_DEB from CPackConfig.cmake.

# Other generators (cpack -G TGZ) take the tree as it is.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

foreach(package ${CPACK_PACKAGE_FILES})
  set(unpacked ${package}.unpacked)
  file(REMOVE_RECURSE ${unpacked})
  execute_process(COMMAND ${CPACK_QUILLET_DPKG_DEB} --raw-extract ${package} ${unpacked}
                  RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "dpkg-deb --raw-extract ${package}: ${result}")
  endif()
  set(control ${unpacked}/DEBIAN)
  if(EXISTS ${control}/triggers)
    file(READ ${control}/triggers triggers)
    if(triggers MATCHES "activate-noawait ldconfig")
      foreach(script postinst postrm)
        if(EXISTS ${control}/${script})
          file(READ ${control}/${script} text)
          # Only the scripts CPack wrote, which do nothing but that call.
          string(REGEX REPLACE "#!/bin/sh|set -e|if \\[ \"\\$1\" = \"[a-z]+\" \\]; then|ldconfig|fi|[ \t\n]" "" rest "${text}")
          if(NOT rest STREQUAL "")
            message(FATAL_ERROR "${package}: its ${script} does more than call ldconfig:\n${text}")
          endif()
          file(REMOVE ${control}/${script})
        endif()
      endforeach()
      # Files as root's, whoever builds the package, as CPack makes them.
      execute_process(COMMAND ${CPACK_QUILLET_DPKG_DEB} --root-owner-group -Zxz --build ${unpacked} ${package}
                      OUTPUT_QUIET RESULT_VARIABLE result)
      if(NOT result EQUAL 0)
        message(FATAL_ERROR "dpkg-deb --build ${package}: ${result}")
      endif()
    endif()
  endif()
  file(REMOVE_RECURSE ${unpacked})
endforeach()
