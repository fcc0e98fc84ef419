cmake_minimum_required(VERSION 3.25)
# Checks that each EEMD object module defines exactly its link names.
#
#   cmake -DNM=<nm> -DOBJ_DIR=<build/obj> -DMODULES=<module:name,name;...>
#         [-DTOLERATED=<symbols>] -P check_exports.cmake
#
# TOLERATED: symbols that sanitizer instrumentation adds.
foreach(entry IN LISTS MODULES)
  string(REPLACE ":" ";" entry "${entry}")
  list(GET entry 0 module)
  list(GET entry 1 expected)
  string(REPLACE "," ";" expected "${expected}")
  list(SORT expected)
  execute_process(COMMAND ${NM} -g --defined-only ${OBJ_DIR}/${module}.o
                  OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(SEND_ERROR "${NM} failed on ${module}.o")
    continue()
  endif()
  string(REGEX MATCHALL "[0-9a-f]+ [A-Za-z] [^\n]+" rows "${text}")
  set(names "")
  foreach(row IN LISTS rows)
    string(REGEX REPLACE "^[0-9a-f]+ [A-Za-z] " "" name "${row}")
    if(NOT name IN_LIST TOLERATED)
      list(APPEND names "${name}")
    endif()
  endforeach()
  list(SORT names)
  if(NOT names STREQUAL expected)
    message(SEND_ERROR "${module}.o defines '${names}', expected '${expected}'")
  endif()
endforeach()
