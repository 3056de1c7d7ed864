# cmake -DOBJDUMP=... -DDLL=... -P check_exports.cmake
# Fails unless the DLL's export names are exactly Quillet's four members.
execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE dump RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${DLL} failed")
endif()
string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table\n([^\n]+\n)*" table "${dump}")
string(REGEX MATCHALL "\\[ *[0-9]+\\] [^\n]+" entries "${table}")
set(names)
foreach(entry ${entries})
  string(REGEX REPLACE "^\\[ *[0-9]+\\] " "" name "${entry}")
  list(APPEND names "${name}")
endforeach()
list(SORT names)
set(expected
    "_ZN7Quillet3putERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEES7_S7_"
    "_ZN7Quillet4syncEv" "_ZN7QuilletaSEOS_" "_ZN7QuilletaSERKS_")
if(NOT names STREQUAL expected)
  message(FATAL_ERROR "exports: ${names}\nexpected: ${expected}")
endif()
message(STATUS "exports: ${names}")
