# geomodes_library(<name> MODULES <module>:<source>...
#                  [EXTRA_SOURCES <source>...] [HEADERS <header>...]
#                  [LINK <item>...] [OUTPUT_NAME <file name>] [STATIC_ONLY])
#
# The one place a library's object modules are listed. Each <module>:<source>
# becomes the object module <module>.o (geomodes_object_module). EXTRA_SOURCES
# are internal pieces: in the libraries, delivered as no module. Gives the
# static library <name> and, unless STATIC_ONLY, the shared <name>_shared,
# both from the same objects and both linked PUBLIC to LINK.
#
# Recorded for the install and the tests, as global properties:
#   GEOMODES_LIBRARIES         every library, in order of definition
#   GEOMODES_<name>_MODULES    its object modules
#   GEOMODES_<name>_TARGETS    its library targets
#   GEOMODES_<name>_HEADERS    its public headers (absolute paths)
#   GEOMODES_<name>_HEADER_FOLDER  where they go under include/: the folder
#                              of the calling CMakeLists.txt
include(GeomodesObjectModule)

function(geomodes_library name)
  cmake_parse_arguments(ARG "STATIC_ONLY" "OUTPUT_NAME"
                        "MODULES;EXTRA_SOURCES;HEADERS;LINK" ${ARGN})
  if(NOT ARG_MODULES)
    message(FATAL_ERROR "geomodes_library(${name}): no MODULES")
  endif()

  set(modules "")
  set(objects "")
  foreach(entry IN LISTS ARG_MODULES)
    if(NOT entry MATCHES "^([A-Za-z0-9_]+):(.+)$")
      message(FATAL_ERROR "geomodes_library(${name}): '${entry}' is not <module>:<source>")
    endif()
    geomodes_object_module(${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
    list(APPEND modules ${CMAKE_MATCH_1})
    list(APPEND objects $<TARGET_OBJECTS:${CMAKE_MATCH_1}>)
  endforeach()
  if(ARG_EXTRA_SOURCES)
    add_library(${name}_internal OBJECT ${ARG_EXTRA_SOURCES})
    target_include_directories(${name}_internal PRIVATE ${PROJECT_SOURCE_DIR})
    list(APPEND objects $<TARGET_OBJECTS:${name}_internal>)
  endif()

  set(targets ${name})
  add_library(${name} STATIC ${objects})
  if(ARG_OUTPUT_NAME)
    set_target_properties(${name} PROPERTIES OUTPUT_NAME ${ARG_OUTPUT_NAME})
  endif()
  if(NOT ARG_STATIC_ONLY)
    list(APPEND targets ${name}_shared)
    add_library(${name}_shared SHARED ${objects})
    if(ARG_OUTPUT_NAME)
      set(file_name ${ARG_OUTPUT_NAME})
    else()
      set(file_name ${name})
    endif()
    set_target_properties(${name}_shared PROPERTIES OUTPUT_NAME ${file_name}
      VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
  endif()
  foreach(lib IN LISTS targets)
    target_include_directories(${lib} PUBLIC
      $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}> $<INSTALL_INTERFACE:include>)
    target_link_libraries(${lib} PUBLIC ${ARG_LINK})
  endforeach()

  set(headers "")
  foreach(h IN LISTS ARG_HEADERS)
    list(APPEND headers ${CMAKE_CURRENT_SOURCE_DIR}/${h})
  endforeach()
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)

  set_property(GLOBAL APPEND PROPERTY GEOMODES_LIBRARIES ${name})
  set_property(GLOBAL PROPERTY GEOMODES_${name}_MODULES ${modules})
  set_property(GLOBAL PROPERTY GEOMODES_${name}_TARGETS ${targets})
  set_property(GLOBAL PROPERTY GEOMODES_${name}_HEADERS ${headers})
  set_property(GLOBAL PROPERTY GEOMODES_${name}_HEADER_FOLDER ${folder})
endfunction()

# geomodes_library_modules(<out> <library>...)
# The object modules of the libraries, in order.
function(geomodes_library_modules out)
  set(all "")
  foreach(lib IN LISTS ARGN)
    get_property(defined GLOBAL PROPERTY GEOMODES_${lib}_MODULES SET)
    if(NOT defined)
      message(FATAL_ERROR "no geomodes library '${lib}'")
    endif()
    get_property(modules GLOBAL PROPERTY GEOMODES_${lib}_MODULES)
    list(APPEND all ${modules})
  endforeach()
  set(${out} ${all} PARENT_SCOPE)
endfunction()
