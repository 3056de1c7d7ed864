# quillet_check_parent_stays_clean(QUILLET_DIR): fails the configure if
# building Quillet from QUILLET_DIR inside this project left CTest's cache
# entries or dashboard targets in it. Quillet includes CTest only for its own
# tests, which a parent project gets only when it asks for them.
function(quillet_check_parent_stays_clean quillet_dir)
  get_cmake_property(cache_entries CACHE_VARIABLES)
  set(ctest_entries "")
  foreach(entry ${cache_entries})
    if(entry MATCHES "^(BUILD_TESTING|DART_.*|CTEST_.*|SITE|BUILDNAME|MEMORYCHECK_.*|COVERAGE_.*)$")
      list(APPEND ctest_entries ${entry})
    endif()
  endforeach()
  if(ctest_entries)
    message(FATAL_ERROR "Quillet put CTest's cache entries in a parent project: ${ctest_entries}")
  endif()

  get_property(targets DIRECTORY ${quillet_dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(parent_targets DIRECTORY ${PROJECT_SOURCE_DIR} PROPERTY BUILDSYSTEM_TARGETS)
  set(dashboard_targets "")
  foreach(target ${targets} ${parent_targets})
    if(target MATCHES "^(Nightly|Continuous|Experimental)")
      list(APPEND dashboard_targets ${target})
    endif()
  endforeach()
  if(dashboard_targets)
    message(FATAL_ERROR "Quillet added CTest's dashboard targets to a parent project: ${dashboard_targets}")
  endif()
endfunction()
