# package.consumer: installs into a scratch prefix, then builds and runs a small
# application against it twice, through the CMake package and through pkg-config; then
# once more with the project taken in through add_subdirectory.
find_program(DV_PKG_CONFIG pkg-config)
add_test(NAME package.consumer COMMAND ${CMAKE_COMMAND}
  -DBUILD_DIR=${PROJECT_BINARY_DIR}
  -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
  -DCONSUMER_DIR=${PROJECT_SOURCE_DIR}/tests/tools/consumer
  -DWORK_DIR=${PROJECT_BINARY_DIR}/consumer-check
  -DCXX=${CMAKE_CXX_COMPILER}
  -DPKG_CONFIG=${DV_PKG_CONFIG}
  -P ${PROJECT_SOURCE_DIR}/tests/tools/consumer.cmake)
set_tests_properties(package.consumer PROPERTIES TIMEOUT 600)
