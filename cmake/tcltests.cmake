# Tcl tests: tests/tcl/all.tcl runs every tests/tcl/*.test file with tclsh against the
# module just built.  Included from the tests block when the module target exists.
#
#   tcl.suite      the whole suite (in the sanitizer build: with the sanitizer runtime
#                  preloaded into tclsh, since the module needs it first)
#   tcl.memcheck   the suite under valgrind's memcheck, failing on any error or definite
#                  leak (plain builds only, when valgrind is installed)
#   tcl.install    cmake --install into a scratch prefix, then package require from there

find_program(DV_TCLSH NAMES tclsh8.6 tclsh)
find_program(DV_VALGRIND valgrind)

# A program that embeds Tcl (so it links libtcl, unlike the module) and drives the module
# in ways a script cannot: interpreters without stubs, foreign command calls.
find_library(DV_TCL_LIBRARY NAMES tcl8.6 tcl86 tcl HINTS /usr/lib/x86_64-linux-gnu /usr/lib)
add_executable(dv7tcl_embed ${PROJECT_SOURCE_DIR}/tests/tcl/embed.cpp)
target_include_directories(dv7tcl_embed PRIVATE ${DV_TCL_INCLUDE_DIR})
target_link_libraries(dv7tcl_embed ${DV_TCL_LIBRARY} ${CMAKE_DL_LIBS})
add_dependencies(dv7tcl_embed dv7tcl)

set(DV_TCL_SUITE ${PROJECT_SOURCE_DIR}/tests/tcl/all.tcl)
set(DV_TCL_ENV
  DV7TCL_MODULE=$<TARGET_FILE:dv7tcl>
  DV7TCL_EMBED=$<TARGET_FILE:dv7tcl_embed>)

if(DV_SANITIZE)
  # tclsh itself is not instrumented: the runtime must come first in the process.  GCC
  # keeps AddressSanitizer and UndefinedBehaviorSanitizer in two libraries; Clang's shared
  # AddressSanitizer runtime holds both.
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    execute_process(COMMAND ${CMAKE_CXX_COMPILER}
      -print-file-name=libclang_rt.asan-${CMAKE_SYSTEM_PROCESSOR}.so
      OUTPUT_VARIABLE DV_SANITIZER_RUNTIME OUTPUT_STRIP_TRAILING_WHITESPACE)
  else()
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
      OUTPUT_VARIABLE DV_ASAN_RUNTIME OUTPUT_STRIP_TRAILING_WHITESPACE)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libubsan.so
      OUTPUT_VARIABLE DV_UBSAN_RUNTIME OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(DV_SANITIZER_RUNTIME ${DV_ASAN_RUNTIME}:${DV_UBSAN_RUNTIME})
  endif()
  # Tcl does not free everything it allocates before exit; leaks are checked by memcheck.
  list(APPEND DV_TCL_ENV
    LD_PRELOAD=${DV_SANITIZER_RUNTIME}
    ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1)
endif()

add_test(NAME tcl.suite COMMAND ${DV_TCLSH} ${DV_TCL_SUITE})
set_tests_properties(tcl.suite PROPERTIES ENVIRONMENT "${DV_TCL_ENV}")

if(DV_VALGRIND AND NOT DV_SANITIZE)
  add_test(NAME tcl.memcheck COMMAND ${DV_VALGRIND}
    --tool=memcheck --trace-children=yes --leak-check=full
    --errors-for-leak-kinds=definite --show-leak-kinds=definite
    --error-exitcode=99 --quiet
    --suppressions=${PROJECT_SOURCE_DIR}/tests/tcl/valgrind.supp
    ${DV_TCLSH} ${DV_TCL_SUITE})
  set_tests_properties(tcl.memcheck PROPERTIES ENVIRONMENT "${DV_TCL_ENV}" TIMEOUT 1800)
endif()

# Installs into a scratch prefix and loads the package from there, the way an installed
# module is found: through its directory on Tcl's package path.
set(DV_INSTALL_CHECK ${PROJECT_BINARY_DIR}/install-check)
add_test(NAME tcl.install COMMAND sh -c
  "rm -rf '${DV_INSTALL_CHECK}' && '${CMAKE_COMMAND}' --install '${PROJECT_BINARY_DIR}' --prefix '${DV_INSTALL_CHECK}' >/dev/null && echo 'puts [package require Dv7tcl]' | TCLLIBPATH='${DV_INSTALL_CHECK}/lib/tcltk' '${DV_TCLSH}'; rc=$?; rm -rf '${DV_INSTALL_CHECK}'; exit $rc")
set_tests_properties(tcl.install PROPERTIES ENVIRONMENT "${DV_TCL_ENV}"
  PASS_REGULAR_EXPRESSION "^2\\.4\\.9\\.7\\.1")
