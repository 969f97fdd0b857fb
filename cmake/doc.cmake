# The reference manuals: doc/*.man in doctools form, rendered to man pages and HTML when
# tcllib's doctools package is present (Debian: tcllib), and installed with the package.
# Without doctools the build goes on without them and says so once.

find_program(DV_DOC_TCLSH NAMES tclsh8.6 tclsh)
set(DV_DOC_SOURCES
  ${PROJECT_SOURCE_DIR}/doc/dv7tcl.man
  ${PROJECT_SOURCE_DIR}/doc/dv7.man)
set(DV_DOC_DIR ${CMAKE_CURRENT_BINARY_DIR}/doc)

set(DV_HAVE_DOCTOOLS OFF)
if(DV_DOC_TCLSH)
  execute_process(
    COMMAND ${DV_DOC_TCLSH}
    INPUT_FILE ${PROJECT_SOURCE_DIR}/doc/probe.tcl
    RESULT_VARIABLE DV_DOCTOOLS_RC OUTPUT_QUIET ERROR_QUIET)
  if(DV_DOCTOOLS_RC EQUAL 0)
    set(DV_HAVE_DOCTOOLS ON)
  endif()
endif()

if(DV_HAVE_DOCTOOLS)
  set(DV_DOC_OUTPUTS)
  foreach(src ${DV_DOC_SOURCES})
    get_filename_component(name ${src} NAME_WE)
    file(STRINGS ${src} begin REGEX "^\\[manpage_begin ")
    string(REGEX REPLACE "^\\[manpage_begin [^ ]+ ([^ ]+) .*" "\\1" section "${begin}")
    set(page ${DV_DOC_DIR}/${name}.${section})
    set(html ${DV_DOC_DIR}/${name}.html)
    add_custom_command(OUTPUT ${page} ${html}
      COMMAND ${DV_DOC_TCLSH} ${PROJECT_SOURCE_DIR}/doc/render.tcl ${src} ${DV_DOC_DIR}
      DEPENDS ${src} ${PROJECT_SOURCE_DIR}/doc/render.tcl
      COMMENT "Rendering ${name}(${section})")
    list(APPEND DV_DOC_OUTPUTS ${page} ${html})
    if(DV_INSTALL)
      install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
      install(FILES ${html} DESTINATION ${CMAKE_INSTALL_DOCDIR})
    endif()
  endforeach()
  add_custom_target(dv7doc ALL DEPENDS ${DV_DOC_OUTPUTS})
else()
  message(STATUS "tcllib's doctools not found: the manuals are not rendered")
endif()
