# Checks that each object module exports exactly its link name and that
# libeof.a exports the four routines, nothing C++-mangled anywhere.
#
#   cmake -DNM=<nm> -DOBJ_DIR=<build/obj> -DLIB=<libeof.a>
#         [-DTOLERATED=<symbols>] -P check_exports.cmake
#
# TOLERATED names symbols that instrumentation adds (the sanitizer build's
# DW.ref.__gxx_personality_v0, a hidden weak reference that comes with the
# landing pads AddressSanitizer adds to unpoison stack objects).

cmake_minimum_required(VERSION 3.25)

function(defined_globals file out)
  execute_process(COMMAND ${NM} -g --defined-only ${file}
                  OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${file}")
  endif()
  string(REGEX MATCHALL "[0-9a-f]+ [A-Za-z] [^\n]+" rows "${text}")
  set(names "")
  foreach(row IN LISTS rows)
    string(REGEX REPLACE "^[0-9a-f]+ [A-Za-z] " "" name "${row}")
    if(name MATCHES "^_Z")
      message(SEND_ERROR "${file}: C++ symbol exported: ${row}")
    endif()
    if(NOT name IN_LIST TOLERATED)
      list(APPEND names "${name}")
    endif()
  endforeach()
  list(SORT names)
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

foreach(pair "eof_covariance:deofcovcor_" "eof_components:deofpcs_"
             "eof_variance_total:deoftotvar_")
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 module)
  list(GET pair 1 routine)
  defined_globals(${OBJ_DIR}/${module}.o names)
  if(NOT names STREQUAL routine)
    message(SEND_ERROR "${module}.o exports '${names}', expected exactly '${routine}'")
  endif()
  execute_process(COMMAND ${NM} -g --defined-only ${OBJ_DIR}/${module}.o OUTPUT_VARIABLE text)
  if(NOT text MATCHES " T ${routine}\n")
    message(SEND_ERROR "${module}.o: ${routine} is not a text symbol")
  endif()
endforeach()

defined_globals(${LIB} names)
list(REMOVE_DUPLICATES names)
set(expected deof_ deofcovcor_ deofpcs_ deoftotvar_ xerbla_)
if(NOT names STREQUAL expected)
  message(SEND_ERROR "libeof.a exports '${names}', expected '${expected}'")
endif()
