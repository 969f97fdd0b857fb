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
