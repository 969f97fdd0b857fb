# The datafile browser's test: a real Tk window on a virtual X server (xvfb-run, from
# Debian's xvfb), which leaves a screenshot of the window in the build directory.  Plain
# builds only: tclsh is not instrumented, and the module's sanitizer runtime would have to
# be preloaded into the X client as well.  Included from the tests block when the module
# target exists.

find_program(DV_XVFB_RUN xvfb-run)
find_program(DV_BROWSE_TCLSH NAMES tclsh8.6 tclsh)
if(DV_SANITIZE)
  return()
endif()
if(NOT DV_XVFB_RUN OR NOT DV_BROWSE_TCLSH)
  message(STATUS "xvfb-run not found: the browser's window test is not run")
  return()
endif()
add_test(NAME tools.browse
  COMMAND ${DV_XVFB_RUN} -a ${DV_BROWSE_TCLSH}
    ${PROJECT_SOURCE_DIR}/tests/browse/browse.test)
set_tests_properties(tools.browse PROPERTIES
  ENVIRONMENT "DV7TCL_MODULE=$<TARGET_FILE:dv7tcl>;DVTOOL=${PROJECT_BINARY_DIR}/dvtool;DV_SCREENSHOT=${PROJECT_BINARY_DIR}/dvbrowse.png"
  FAIL_REGULAR_EXPRESSION "Failed[ \t]+[1-9]"
  TIMEOUT 120)
