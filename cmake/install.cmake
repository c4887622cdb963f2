# Installs the library the way users of zlib or libpng expect to find it:
# the header, the versioned shared object with its SONAME links, a pkg-config
# file and a CMake package exporting vorlix::vorlix. Paths follow
# GNUInstallDirs; DESTDIR is honoured by every rule.
include(CMakePackageConfigHelpers)

# Hosts built in this tree use the same name as outside consumers.
add_library(vorlix::vorlix ALIAS vorlix)
set_target_properties(vorlix PROPERTIES EXPORT_NAME vorlix)

install(TARGETS vorlix EXPORT vorlixTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)

set(_vorlix_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/vorlix)
install(EXPORT vorlixTargets NAMESPACE vorlix:: DESTINATION ${_vorlix_cmake_dir}
  COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/vorlixConfig.cmake.in
  ${PROJECT_BINARY_DIR}/vorlixConfig.cmake INSTALL_DESTINATION ${_vorlix_cmake_dir})
# The SONAME changes with the major version only, so any 0.x.y is a
# drop-in for a consumer that asked for an earlier 0.x.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vorlixConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vorlixConfig.cmake ${PROJECT_BINARY_DIR}/vorlixConfigVersion.cmake
  DESTINATION ${_vorlix_cmake_dir} COMPONENT development)

# The .pc file names absolute directories, and `cmake --install --prefix`
# may choose another prefix than the one configured, so it is written at
# install time from the prefix in force then.
set(_vorlix_pc ${PROJECT_BINARY_DIR}/pkgconfig/vorlix.pc)
install(CODE "
  set(_libdir \"${CMAKE_INSTALL_LIBDIR}\")
  set(_includedir \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
  foreach(_d libdir includedir)
    if(IS_ABSOLUTE \"\${_\${_d}}\")
      set(\${_d} \"\${_\${_d}}\")
    else()
      set(\${_d} \"\\\${prefix}/\${_\${_d}}\")
    endif()
  endforeach()
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  set(PROJECT_DESCRIPTION \"${PROJECT_DESCRIPTION}\")
  configure_file(\"${CMAKE_CURRENT_LIST_DIR}/vorlix.pc.in\" \"${_vorlix_pc}\" @ONLY)
" COMPONENT development)
install(FILES ${_vorlix_pc} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
