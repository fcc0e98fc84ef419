# Shared libraries, the Caller library, and the install tree:
#   include/{eof,eemd,caller}/   public headers
#   lib/                         libeof, libeemd (static and shared), libeemd_caller.a
#   lib/geomodes/obj/            the relocatable object modules
#   lib/cmake/geomodes/          find_package(geomodes): geomodes::eof, ::eemd, ::caller
#   lib/pkgconfig/               geomodes-eof.pc, geomodes-eemd.pc
#   bin/                         eof_test, grid_example
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(GEOMODES_EEMD_MODULES emd_ensemble envelope_spline extrema_scan noise_source spread_measure)
set(GEOMODES_EOF_MODULES eof_covariance eof_components eof_variance_total)

# The shared EEMD library, from the same objects as libeemd.a.
set(eemd_objects)
foreach(m ${GEOMODES_EEMD_MODULES})
  list(APPEND eemd_objects $<TARGET_OBJECTS:${m}>)
endforeach()
add_library(eemd_shared SHARED ${eemd_objects})
set_target_properties(eemd_shared PROPERTIES OUTPUT_NAME eemd
  VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
target_include_directories(eemd_shared PUBLIC
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}> $<INSTALL_INTERFACE:include>)
target_link_libraries(eemd_shared PUBLIC m)

# The Caller class for C++ users.
add_library(caller STATIC $<TARGET_OBJECTS:emd_caller>)
set_target_properties(caller PROPERTIES OUTPUT_NAME eemd_caller)
target_include_directories(caller PUBLIC
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}> $<INSTALL_INTERFACE:include>)
target_link_libraries(caller PUBLIC eemd)

install(FILES eof/eof.h eof/eof_core.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/eof)
install(FILES eemd/eemd.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/eemd)
install(FILES caller/cppcall.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/caller)

install(TARGETS eof eof_shared eemd eemd_shared caller EXPORT geomodesTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS eof_test grid_example RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

set(module_files)
foreach(m ${GEOMODES_EOF_MODULES} ${GEOMODES_EEMD_MODULES} emd_caller)
  list(APPEND module_files ${GEOMODES_OBJ_DIR}/${m}.o)
endforeach()
install(FILES ${module_files} DESTINATION ${CMAKE_INSTALL_LIBDIR}/geomodes/obj)

set(config_dir ${CMAKE_INSTALL_LIBDIR}/cmake/geomodes)
install(EXPORT geomodesTargets NAMESPACE geomodes:: DESTINATION ${config_dir})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/geomodesConfig.cmake.in
  ${CMAKE_BINARY_DIR}/geomodesConfig.cmake INSTALL_DESTINATION ${config_dir})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/geomodesConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/geomodesConfig.cmake
  ${CMAKE_BINARY_DIR}/geomodesConfigVersion.cmake DESTINATION ${config_dir})

foreach(pc geomodes-eof geomodes-eemd)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/${pc}.pc.in ${CMAKE_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()
