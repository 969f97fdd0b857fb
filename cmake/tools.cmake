# The datafile tool: dvcheck, the integrity check that reads a datafile's bytes with the
# engine's own format helpers (so it builds against the internal headers), and, with the
# Tcl module, dvtool, the script users run, which loads the module and calls dvcheck.
#
# dvtool is written twice from tools/dvtool.tcl: into the build directory with the paths
# of the build tree, and for the install with paths relative to the installed script, so
# that an installed tree still works when it is moved to another prefix.

add_executable(dvcheck ${PROJECT_SOURCE_DIR}/tools/dvcheck.cpp)
target_link_libraries(dvcheck dv7internal)
set_target_properties(dvcheck PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})

set(DV_CHECK_INSTALL_DIR ${CMAKE_INSTALL_LIBEXECDIR}/dv7tcl)
if(DV_INSTALL)
  install(TARGETS dvcheck RUNTIME DESTINATION ${DV_CHECK_INSTALL_DIR})
endif()

if(TARGET dv7tcl)
  set(DVTOOL_MODULE_DIR ${PROJECT_BINARY_DIR}/dv7tcl)
  set(DVTOOL_CHECKER ${PROJECT_BINARY_DIR}/dvcheck)
  set(DVTOOL_BROWSER ${PROJECT_SOURCE_DIR}/tools/dvbrowse.tcl)
  configure_file(${PROJECT_SOURCE_DIR}/tools/dvtool.tcl ${PROJECT_BINARY_DIR}/dvtool @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                     WORLD_READ WORLD_EXECUTE)

  # Relative to bin/ under any prefix; directories given as absolute paths stay so.
  set(DV_BROWSER_INSTALL_DIR ${CMAKE_INSTALL_DATADIR}/dv7tcl)
  foreach(kind MODULE CHECKER BROWSER)
    set(dir ${DV_TCL_INSTALL_DIR})
    if(kind STREQUAL CHECKER)
      set(dir ${DV_CHECK_INSTALL_DIR})
    elseif(kind STREQUAL BROWSER)
      set(dir ${DV_BROWSER_INSTALL_DIR})
    endif()
    if(IS_ABSOLUTE ${dir})
      set(DVTOOL_${kind}_DIR ${dir})
    else()
      file(RELATIVE_PATH DVTOOL_${kind}_DIR /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${dir})
    endif()
  endforeach()
  set(DVTOOL_CHECKER ${DVTOOL_CHECKER_DIR}/dvcheck)
  set(DVTOOL_BROWSER ${DVTOOL_BROWSER_DIR}/dvbrowse.tcl)
  configure_file(${PROJECT_SOURCE_DIR}/tools/dvtool.tcl ${PROJECT_BINARY_DIR}/install/dvtool
    @ONLY)
  if(DV_INSTALL)
    install(PROGRAMS ${PROJECT_BINARY_DIR}/install/dvtool DESTINATION ${CMAKE_INSTALL_BINDIR})
    install(FILES ${PROJECT_SOURCE_DIR}/tools/dvbrowse.tcl DESTINATION ${DV_BROWSER_INSTALL_DIR})
  endif()
endif()
