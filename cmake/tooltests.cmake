# tools.dvtool: every dvtool command on small fixtures and on the fuzz corpus, with the
# tool and the module of this build (in the sanitizer build with the runtimes preloaded,
# as for the Tcl suite).
if(TARGET dv7tcl AND DV_TCLSH)
  set(DV_TOOL_ENV ${DV_TCL_ENV}
    DVTOOL=${PROJECT_BINARY_DIR}/dvtool
    DVTOOL_CORPUS=${PROJECT_SOURCE_DIR}/tests/fuzz/corpus
    DVTOOL_TCLSH=${DV_TCLSH})
  add_test(NAME tools.dvtool COMMAND ${DV_TCLSH} ${PROJECT_SOURCE_DIR}/tests/tools/dvtool.test)
  set_tests_properties(tools.dvtool PROPERTIES ENVIRONMENT "${DV_TOOL_ENV}" TIMEOUT 900)
endif()

# tools.install: the installed tool, in a prefix moved after the install, finds the
# installed module and check program (its paths are relative to itself).
if(TARGET dv7tcl AND DV_TCLSH AND DV_INSTALL)
  set(DV_TOOL_PREFIX ${PROJECT_BINARY_DIR}/tool-install-check)
  add_test(NAME tools.install COMMAND sh -c
    "rm -rf '${DV_TOOL_PREFIX}' '${DV_TOOL_PREFIX}-moved' && '${CMAKE_COMMAND}' --install '${PROJECT_BINARY_DIR}' --prefix '${DV_TOOL_PREFIX}' >/dev/null && mv '${DV_TOOL_PREFIX}' '${DV_TOOL_PREFIX}-moved' && '${DV_TCLSH}' '${DV_TOOL_PREFIX}-moved/bin/dvtool' check '${PROJECT_SOURCE_DIR}/tests/fuzz/corpus/table.dat'; rc=$?; rm -rf '${DV_TOOL_PREFIX}-moved'; exit $rc")
  set_tests_properties(tools.install PROPERTIES ENVIRONMENT "${DV_TCL_ENV}"
    PASS_REGULAR_EXPRESSION "table\\.dat: sound \\(12 columns, 0 bytes free\\)")
endif()
