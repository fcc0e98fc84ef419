# geomodes_object_module(<name> <source>)
#
# Builds one relocatable object module from one source file and places it at
# ${GEOMODES_OBJ_DIR}/<name>.o. The OBJECT library <name> can also be linked
# into other targets.
function(geomodes_object_module name source)
  add_library(${name} OBJECT ${source})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  add_custom_command(
    OUTPUT ${GEOMODES_OBJ_DIR}/${name}.o
    COMMAND ${CMAKE_COMMAND} -E make_directory ${GEOMODES_OBJ_DIR}
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_OBJECTS:${name}> ${GEOMODES_OBJ_DIR}/${name}.o
    DEPENDS $<TARGET_OBJECTS:${name}>
    COMMENT "Object module ${name}.o"
    VERBATIM)
  add_custom_target(${name}_module ALL DEPENDS ${GEOMODES_OBJ_DIR}/${name}.o)
  add_dependencies(${name}_module ${name})
endfunction()
