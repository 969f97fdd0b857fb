# Builds the consumer application against an installed tree, once through the CMake
# package and once through pkg-config, and then with the project taken in through
# add_subdirectory; runs each build: each must print the line below.  Run by ctest as
# package.consumer (cmake -P with BUILD_DIR, SOURCE_DIR, CONSUMER_DIR, WORK_DIR, CXX and
# PKG_CONFIG set).

set(expected "consumer: people[name:S,age:I], 3 rows, ages 90, last Carol")
set(prefix ${WORK_DIR}/prefix)

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

function(expect what)
  string(STRIP "${output}" line)
  if(NOT line STREQUAL expected)
    message(FATAL_ERROR "${what} printed \"${line}\", not \"${expected}\"")
  endif()
  message(STATUS "${what}: ${line}")
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
run("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# The CMake package: find_package(Dv7 CONFIG), target Dv7::engine.
run("configure with the package" ${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/cmake
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=Debug)
run("build with the package" ${CMAKE_COMMAND} --build ${WORK_DIR}/cmake)
run("consumer built with the package" ${WORK_DIR}/cmake/consumer ${WORK_DIR}/cmake.dat)
expect("consumer built with the package")

# pkg-config, finding dv7.pc in the prefix only.
if(NOT PKG_CONFIG)
  message(FATAL_ERROR "pkg-config is not installed")
endif()
file(GLOB_RECURSE pcfile ${prefix}/dv7.pc)
if(NOT pcfile)
  message(FATAL_ERROR "no dv7.pc installed under ${prefix}")
endif()
get_filename_component(pcdir ${pcfile} DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${pcdir})
set(ENV{PKG_CONFIG_LIBDIR} ${pcdir})
run("pkg-config" ${PKG_CONFIG} --cflags --libs dv7)
string(STRIP "${output}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
run("build with pkg-config" ${CXX} -std=c++17 ${CONSUMER_DIR}/main.cpp ${flags}
    -o ${WORK_DIR}/pc-consumer)
run("consumer built with pkg-config" ${WORK_DIR}/pc-consumer ${WORK_DIR}/pc.dat)
expect("consumer built with pkg-config")

# add_subdirectory: the same target name, and only the engine is built.
file(MAKE_DIRECTORY ${WORK_DIR}/parent)
file(WRITE ${WORK_DIR}/parent/CMakeLists.txt
  "cmake_minimum_required(VERSION 3.21)\n"
  "project(Parent LANGUAGES C CXX)\n"
  "set(CMAKE_CXX_STANDARD 17)\n"
  "add_subdirectory(${SOURCE_DIR} dv7)\n"
  "add_executable(consumer ${CONSUMER_DIR}/main.cpp)\n"
  "target_link_libraries(consumer Dv7::engine)\n")
run("configure with add_subdirectory" ${CMAKE_COMMAND} -S ${WORK_DIR}/parent
    -B ${WORK_DIR}/parent/build -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=Debug)
run("build with add_subdirectory" ${CMAKE_COMMAND} --build ${WORK_DIR}/parent/build -j4)
if(EXISTS ${WORK_DIR}/parent/build/dv7/dv7tcl OR EXISTS ${WORK_DIR}/parent/build/dv7/dvcheck)
  message(FATAL_ERROR "add_subdirectory built more than the engine")
endif()
run("consumer built with add_subdirectory" ${WORK_DIR}/parent/build/consumer
    ${WORK_DIR}/sub.dat)
expect("consumer built with add_subdirectory")

file(REMOVE_RECURSE ${WORK_DIR})
