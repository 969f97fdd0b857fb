# The Tcl module dv7tcl: built against Tcl's stub table and linked with the stub library
# only (never libtcl), so one binary loads into any stubs-enabled Tcl 8 interpreter.
# The build writes pkgIndex.tcl next to the module, so that
#   lappend auto_path <build dir>; package require Dv7tcl
# works from the build tree; `cmake --install` puts both into a directory on Tcl's
# package path.

set(DV_TCL_PACKAGE_VERSION 2.4.9.7.1)

find_path(DV_TCL_INCLUDE_DIR tcl.h
  HINTS /usr/include/tcl /usr/include/tcl8.6 /usr/local/include/tcl8.6
  PATH_SUFFIXES tcl tcl8.6)
find_library(DV_TCL_STUB_LIBRARY
  NAMES tclstub8.6 tclstub86 tclstub
  HINTS /usr/lib/x86_64-linux-gnu /usr/lib /usr/local/lib)
find_program(DV_TCLSH NAMES tclsh8.6 tclsh)
if(NOT DV_TCL_INCLUDE_DIR OR NOT DV_TCL_STUB_LIBRARY)
  message(FATAL_ERROR "Tcl headers or stub library not found (install tcl8.6-dev)")
endif()

file(GLOB DV_TCL_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tcl/*.cpp)
add_library(dv7tcl MODULE ${DV_TCL_SOURCES})
set_target_properties(dv7tcl PROPERTIES
  PREFIX ""
  OUTPUT_NAME dv7tcl
  LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/dv7tcl
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)
# TCL_THREADS: the binding lock must be real, whatever the interpreter runs its threads with.
target_compile_definitions(dv7tcl PRIVATE USE_TCL_STUBS TCL_THREADS=1)
# The engine comes in through dv7engine's public include/ only: the binding is an
# application of dv7.h and sees none of the engine's internal headers.
target_include_directories(dv7tcl PRIVATE ${DV_TCL_INCLUDE_DIR})
# Only the four entry points are exported; the engine inside stays private to the module.
target_link_options(dv7tcl PRIVATE -Wl,--exclude-libs,ALL)
# Every symbol must resolve at link time (Tcl's come through the stub table), so a missing
# one fails the build rather than the load.  Sanitizer runtimes are found only at load
# time (some compilers leave them out of shared objects), so not there.
if(NOT DV_SANITIZE)
  target_link_options(dv7tcl PRIVATE -Wl,--no-undefined)
endif()
target_link_libraries(dv7tcl PRIVATE dv7engine ${DV_TCL_STUB_LIBRARY})

set(DV_TCL_MODULE_FILE dv7tcl${CMAKE_SHARED_MODULE_SUFFIX})
file(WRITE ${PROJECT_BINARY_DIR}/dv7tcl/pkgIndex.tcl
  "package ifneeded Dv7tcl ${DV_TCL_PACKAGE_VERSION} \\\n"
  "    [list load [file join $dir ${DV_TCL_MODULE_FILE}] Dv7tcl]\n")

# /usr/local/lib/tcltk is on the package path of Debian's tclsh; with another prefix, add
# <prefix>/lib/tcltk to TCLLIBPATH.
set(DV_TCL_INSTALL_DIR lib/tcltk/dv7tcl${DV_TCL_PACKAGE_VERSION}
  CACHE STRING "Where cmake --install puts the Tcl module and its pkgIndex.tcl")
if(DV_INSTALL)
  install(TARGETS dv7tcl LIBRARY DESTINATION ${DV_TCL_INSTALL_DIR})
  install(FILES ${PROJECT_BINARY_DIR}/dv7tcl/pkgIndex.tcl DESTINATION ${DV_TCL_INSTALL_DIR})
endif()
