# all.tcl -- runs every tests/tcl/*.test file against the freshly built module.
#
#   DV7TCL_MODULE=<build>/dv7tcl/dv7tcl.so tclsh all.tcl ?tcltest options?
#
# Each test file runs in its own tclsh process.  The exit status is non-zero when any test
# failed or any test file could not run, which tcltest does not do by itself.

package require tcltest 2
namespace import ::tcltest::*

if {![info exists env(DV7TCL_MODULE)] || ![file exists $env(DV7TCL_MODULE)]} {
    puts stderr "all.tcl: set DV7TCL_MODULE to the path of the built module"
    exit 2
}

# A fresh temporary directory for the files the tests make, removed at the end.
set scratch [file join [pwd] tcltest-[pid]]
file mkdir $scratch

configure -testdir [file dirname [file normalize [info script]]] -tmpdir $scratch \
    -singleproc 0 {*}$argv

# runAllTests resets the counters before it returns: take the total failure count in the
# hook that runs just before.
set failed 0
proc ::tcltest::cleanupTestsHook {} {
    variable numTests
    set ::failed $numTests(Failed)
}

set fileErrors [runAllTests]
file delete -force $scratch
exit [expr {$failed > 0 || $fileErrors ? 1 : 0}]
