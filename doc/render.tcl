# render.tcl -- turns the doctools sources into a man page and an HTML page.
#
#   tclsh render.tcl SOURCE.man OUTDIR
#
# Writes OUTDIR/NAME.SECTION (nroff) and OUTDIR/NAME.html, where NAME and SECTION come from
# the source's manpage_begin line.  Needs tcllib's doctools package.

package require doctools

lassign $argv source outdir
set f [open $source]
fconfigure $f -encoding utf-8
set text [read $f]
close $f
if {![regexp {\[manpage_begin\s+(\S+)\s+(\S+)} $text -> name section]} {
    puts stderr "render.tcl: $source has no manpage_begin"
    exit 1
}
file mkdir $outdir
foreach {format suffix} [list nroff .$section html .html] {
    ::doctools::new dt -format $format -file $source
    set out [dt format $text]
    # Warnings are errors: a manual that renders with warnings has a markup fault.
    set warnings [dt warnings]
    dt destroy
    if {[llength $warnings]} {
        puts stderr "render.tcl: $source: [join $warnings \n]"
        exit 1
    }
    set g [open [file join $outdir $name$suffix] w]
    fconfigure $g -encoding utf-8
    puts -nonewline $g $out
    close $g
}
