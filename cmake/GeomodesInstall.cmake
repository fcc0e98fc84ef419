# The install tree, from what geomodes_library recorded:
#   include/{eof,eemd,caller}/        public headers
#   <libdir>/                         libeof, libeemd (static and shared), libeemd_caller.a
#   <libdir>/geomodes/obj/            the relocatable object modules
#   <libdir>/cmake/geomodes/          find_package(geomodes): geomodes::eof, ::eemd, ::caller
#   <libdir>/pkgconfig/               geomodes-eof.pc, geomodes-eemd.pc
#   bin/                              eof_test, grid_example (GEOMODES_BUILD_PROGRAMS)
#   share/doc/geomodes/               LICENSE
# <libdir> is GNUInstallDirs' CMAKE_INSTALL_LIBDIR (lib/<multiarch> for /usr on Debian).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

get_property(libraries GLOBAL PROPERTY GEOMODES_LIBRARIES)
set(lib_targets "")
set(module_files "")
foreach(lib IN LISTS libraries)
  get_property(targets GLOBAL PROPERTY GEOMODES_${lib}_TARGETS)
  get_property(modules GLOBAL PROPERTY GEOMODES_${lib}_MODULES)
  get_property(headers GLOBAL PROPERTY GEOMODES_${lib}_HEADERS)
  get_property(folder GLOBAL PROPERTY GEOMODES_${lib}_HEADER_FOLDER)
  list(APPEND lib_targets ${targets})
  foreach(m IN LISTS modules)
    list(APPEND module_files ${GEOMODES_OBJ_DIR}/${m}.o)
  endforeach()
  install(FILES ${headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${folder})
endforeach()

install(TARGETS ${lib_targets} EXPORT geomodesTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${module_files} DESTINATION ${CMAKE_INSTALL_LIBDIR}/geomodes/obj)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
if(GEOMODES_BUILD_PROGRAMS)
  install(TARGETS eof_test grid_example RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

set(config_dir ${CMAKE_INSTALL_LIBDIR}/cmake/geomodes)
install(EXPORT geomodesTargets NAMESPACE geomodes:: DESTINATION ${config_dir})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/geomodesConfig.cmake.in
  ${CMAKE_BINARY_DIR}/geomodesConfig.cmake INSTALL_DESTINATION ${config_dir})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/geomodesConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/geomodesConfig.cmake
  ${CMAKE_BINARY_DIR}/geomodesConfigVersion.cmake DESTINATION ${config_dir})

# The .pc files find the prefix from their own place, so that the tree can
# move; the way up depends on the depth of the libdir.
set(pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE ${CMAKE_INSTALL_LIBDIR} OR IS_ABSOLUTE ${CMAKE_INSTALL_INCLUDEDIR})
  set(PC_PREFIX ${CMAKE_INSTALL_PREFIX})
  set(PC_LIBDIR ${CMAKE_INSTALL_FULL_LIBDIR})
  set(PC_INCLUDEDIR ${CMAKE_INSTALL_FULL_INCLUDEDIR})
else()
  file(RELATIVE_PATH up /${pc_dir} /)
  string(REGEX REPLACE "/$" "" up "${up}")
  set(PC_PREFIX "\${pcfiledir}/${up}")
  set(PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
foreach(pc geomodes-eof geomodes-eemd)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/${pc}.pc.in ${CMAKE_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/${pc}.pc DESTINATION ${pc_dir})
endforeach()
