# Checks that object modules (and optionally a library) define exactly the
# listed global symbols, each in the text section: nothing more, nothing
# C++-mangled beyond what is listed.
#
#   cmake -DNM=<nm> -DOBJ_DIR=<build/obj> -DMODULES=<module:name,name;...>
#         [-DLIB=<archive> -DLIB_EXPECTED=<name,name...>]
#         [-DTOLERATED=<symbols>] -P check_exports.cmake
#
# TOLERATED names, separated by commas, symbols that landing pads add:
# DW.ref.__gxx_personality_v0 and the DW.ref of a caught type's typeinfo,
# hidden weak references (the sanitizer build adds pads to unpoison stack
# objects; entries that catch std::bad_alloc have their own). Weak
# instances of standard-library templates are tolerated too.
cmake_minimum_required(VERSION 3.25)
string(REPLACE "," ";" TOLERATED "${TOLERATED}")

# Sorted, de-duplicated defined globals of file, less the tolerated ones;
# reports any listed name that is not a text symbol.
function(defined_globals file expected out)
  execute_process(COMMAND ${NM} -g --defined-only ${file}
                  OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${file}")
  endif()
  string(REGEX MATCHALL "[0-9a-f]+ [A-Za-z] [^\n]+" rows "${text}")
  set(names "")
  foreach(row IN LISTS rows)
    string(REGEX REPLACE "^[0-9a-f]+ ([A-Za-z]) (.*)$" "\\2" name "${row}")
    string(REGEX REPLACE "^[0-9a-f]+ ([A-Za-z]) (.*)$" "\\1" kind "${row}")
    if(name IN_LIST TOLERATED)
      continue()
    endif()
    # Weak instances of the standard library's templates (std::vector in
    # the library-only sources and in kissfft), merged with any other copy
    # at link time: builds that do not inline them (the sanitizers') have
    # them.
    if(kind MATCHES "^[WV]$" AND name MATCHES "^_ZN?K?(St|9__gnu_cxx)")
      continue()
    endif()
    if(name IN_LIST expected AND NOT kind STREQUAL "T")
      message(SEND_ERROR "${file}: ${name} is not a text symbol (${kind})")
    endif()
    list(APPEND names "${name}")
  endforeach()
  list(REMOVE_DUPLICATES names)
  list(SORT names)
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

foreach(entry IN LISTS MODULES)
  string(REPLACE ":" ";" entry "${entry}")
  list(GET entry 0 module)
  list(GET entry 1 expected)
  string(REPLACE "," ";" expected "${expected}")
  list(SORT expected)
  defined_globals(${OBJ_DIR}/${module}.o "${expected}" names)
  if(NOT names STREQUAL expected)
    message(SEND_ERROR "${module}.o defines '${names}', expected exactly '${expected}'")
  endif()
endforeach()

if(LIB)
  string(REPLACE "," ";" LIB_EXPECTED "${LIB_EXPECTED}")
  list(SORT LIB_EXPECTED)
  defined_globals(${LIB} "${LIB_EXPECTED}" names)
  if(NOT names STREQUAL LIB_EXPECTED)
    message(SEND_ERROR "${LIB} defines '${names}', expected exactly '${LIB_EXPECTED}'")
  endif()
endif()
