# What `cmake --install` gives a C++ application: dv7.h, the engine library, a CMake
# package (find_package(Dv7 CONFIG) gives the target Dv7::engine) and a pkg-config file
# (pkg-config --cflags --libs dv7).  Both describe the prefix relative to their own place,
# so an installed tree can be moved.

include(CMakePackageConfigHelpers)

set(DV_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Dv7)
install(TARGETS dv7engine EXPORT Dv7Targets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/dv7.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT Dv7Targets NAMESPACE Dv7:: DESTINATION ${DV_CMAKE_INSTALL_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/Dv7Config.cmake.in
  ${PROJECT_BINARY_DIR}/Dv7Config.cmake INSTALL_DESTINATION ${DV_CMAKE_INSTALL_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/Dv7ConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/Dv7Config.cmake ${PROJECT_BINARY_DIR}/Dv7ConfigVersion.cmake
  DESTINATION ${DV_CMAKE_INSTALL_DIR})

# The engine is a static library: its users link the thread library too (and, for an
# instrumented build, the sanitizer runtimes).
file(RELATIVE_PATH DV_PC_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" DV_PC_PREFIX "${DV_PC_PREFIX}")
set(DV_PC_LIBS "-pthread")
if(DV_SANITIZE)
  string(APPEND DV_PC_LIBS " -fsanitize=address,undefined")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/dv7.pc.in ${PROJECT_BINARY_DIR}/dv7.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/dv7.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
