# dvbrowse.tcl -- a Tk window onto a datafile: the tree of views and subviews on the left,
# the rows of the selected view as a table on the right.
#
#   dvbrowse::open FILE ?WINDOW?
#
# The file is opened read-only, so browsing never changes it.  Double-clicking a subview
# cell opens that row's subview (it is added to the tree below its view); the search field
# keeps the rows whose text contains what it holds, ignoring case.  Large views show their
# first rows only (dvbrowse::limit) and say how many there are.

package require Tk 8.6
package require Dv7tcl

namespace eval dvbrowse {
    variable limit 1000     ;# rows put into the table at most
    variable serial 0       ;# tags of the storages opened by browsers
    variable state          ;# per window: tag, file, current path, search text
    variable search         ;# per window: the search field's text
}

# Opens file in a browser window (a new toplevel unless w is "." or given) and returns the
# window's path.
proc dvbrowse::open {file {w .}} {
    variable state
    variable serial
    if {![file readable $file]} {
        return -code error "cannot read \"$file\""
    }
    set tag dvbrowse[incr serial]
    dv::file open $tag $file -readonly
    if {$w ne "." && ![winfo exists $w]} { toplevel $w }
    set top [expr {$w eq "." ? "" : $w}]
    wm title $w "[file tail $file] - dvbrowse"
    dict set state($w) tag $tag
    dict set state($w) file $file
    dict set state($w) path ""
    dict set state($w) search ""

    ttk::frame $top.bar
    ttk::label $top.bar.info -text [Summary $tag $file]
    ttk::label $top.bar.find -text Search:
    # The table follows the field as it is typed into (or set by a script).
    set ::dvbrowse::search($w) ""
    ttk::entry $top.bar.search -width 24 -textvariable ::dvbrowse::search($w)
    trace add variable ::dvbrowse::search($w) write [list dvbrowse::Search $w]
    pack $top.bar.info -side left -padx 4
    pack $top.bar.search $top.bar.find -side right -padx 4

    ttk::panedwindow $top.panes -orient horizontal
    ttk::frame $top.left
    ttk::treeview $top.tree -columns {rows} -selectmode browse
    $top.tree heading #0 -text View
    $top.tree heading rows -text Rows
    $top.tree column rows -width 70 -anchor e
    ttk::scrollbar $top.treeScroll -command [list $top.tree yview]
    $top.tree configure -yscrollcommand [list $top.treeScroll set]
    pack $top.treeScroll -in $top.left -side right -fill y
    pack $top.tree -in $top.left -side left -fill both -expand 1

    ttk::frame $top.right
    ttk::label $top.status -anchor w
    ttk::treeview $top.rows -show headings -selectmode browse
    ttk::scrollbar $top.rowsY -command [list $top.rows yview]
    ttk::scrollbar $top.rowsX -orient horizontal -command [list $top.rows xview]
    $top.rows configure -yscrollcommand [list $top.rowsY set] \
        -xscrollcommand [list $top.rowsX set]
    pack $top.status -in $top.right -side top -fill x
    pack $top.rowsX -in $top.right -side bottom -fill x
    pack $top.rowsY -in $top.right -side right -fill y
    pack $top.rows -in $top.right -side left -fill both -expand 1

    $top.panes add $top.left -weight 1
    $top.panes add $top.right -weight 3
    pack $top.bar -side top -fill x
    pack $top.panes -side top -fill both -expand 1

    bind $top.tree <<TreeviewSelect>> [list dvbrowse::TreeSelected $w]
    bind $top.rows <Double-1> [list dvbrowse::RowClicked $w %x %y]
    bind $w <Destroy> [list dvbrowse::Closed $w %W]

    foreach view [dv::file views $tag] {
        AddNode $w {} $tag.$view $view
    }
    set first [lindex [$top.tree children {}] 0]
    if {$first ne ""} {
        $top.tree selection set $first
        Show $w $first
    }
    return $w
}

# The line above the panes: file size, byte order and the number of top-level views.
proc dvbrowse::Summary {tag file} {
    set size [file size $file]
    set f [::open $file rb]
    set head [read $f 2]
    close $f
    set order [expr {$head eq "JL" ? "little-endian" : $head eq "LJ" ? "big-endian" : "?"}]
    return "[file tail $file]: $size bytes, $order, [llength [dv::file views $tag]] views"
}

# Adds a tree node for the view at path, labelled text, with a child node for each of its
# subview properties (the structure; rows' subviews are added when opened).
proc dvbrowse::AddNode {w parent path text} {
    set top [expr {$w eq "." ? "" : $w}]
    set node [$top.tree insert $parent end -text $text \
        -values [list [dv::view size $path]] -open 1]
    dict set ::dvbrowse::state($w) node,$node $path
    return $node
}

proc dvbrowse::TreeSelected {w} {
    set top [expr {$w eq "." ? "" : $w}]
    set node [lindex [$top.tree selection] 0]
    if {$node ne ""} { Show $w $node }
}

# Fills the table with the rows of the view behind a tree node.
proc dvbrowse::Show {w node} {
    variable state
    set path [dict get $state($w) node,$node]
    dict set state($w) path $path
    dict set state($w) node $node
    Fill $w
}

# The properties of a view as {name type} pairs.
proc dvbrowse::Properties {path} {
    set result {}
    foreach p [dv::view properties $path] {
        if {[regexp {^(.*):(.)$} $p -> name type]} {
            lappend result $name $type
        } else {
            lappend result $p S
        }
    }
    return $result
}

# Whether a row's text (its non-subview cells) holds the search text, ignoring case.
proc dvbrowse::Matches {cells text} {
    if {$text eq ""} { return 1 }
    foreach cell $cells {
        if {[string first $text [string tolower $cell]] >= 0} { return 1 }
    }
    return 0
}

proc dvbrowse::Fill {w} {
    variable state
    variable limit
    set top [expr {$w eq "." ? "" : $w}]
    set path [dict get $state($w) path]
    set text [string tolower [dict get $state($w) search]]
    set props [Properties $path]
    set columns {}
    foreach {name type} $props { lappend columns $name }
    $top.rows delete [$top.rows children {}]
    $top.rows configure -columns [linsert $columns 0 #row]
    $top.rows heading #row -text #
    $top.rows column #row -width 50 -anchor e -stretch 0
    foreach {name type} $props {
        $top.rows heading $name -text "$name ($type)"
        $top.rows column $name -width 120 -anchor [expr {$type in {I L F D V} ? "e" : "w"}]
    }
    set size [dv::view size $path]
    set shown 0
    set matched 0
    for {set i 0} {$i < $size} {incr i} {
        set values [list $i]
        set cells {}
        foreach {name type} $props {
            switch -- $type {
                V { set value "[dv::get $path!$i $name:V] rows" }
                B { set value "[dv::get $path!$i -size $name:B] bytes" }
                default {
                    set value [dv::get $path!$i $name:$type]
                    lappend cells $value
                }
            }
            lappend values $value
        }
        if {![Matches $cells $text]} continue
        incr matched
        if {$shown < $limit} {
            $top.rows insert {} end -id row$i -values $values
            incr shown
        }
    }
    # The path as the user would write it: without the browser's own storage tag.
    set tag [dict get $state($w) tag]
    set status "[string range $path [string length $tag.] end]: $size rows"
    if {$text ne ""} { append status ", $matched matching" }
    if {$shown < $matched} { append status ", first $shown shown" }
    $top.status configure -text $status
}

proc dvbrowse::Search {w args} {
    dict set ::dvbrowse::state($w) search $::dvbrowse::search($w)
    Fill $w
}

# A double click on a subview cell opens that row's subview below the current view's node.
proc dvbrowse::RowClicked {w x y} {
    set top [expr {$w eq "." ? "" : $w}]
    set item [$top.rows identify item $x $y]
    set column [$top.rows identify column $x $y]
    if {$item eq "" || $column eq ""} return
    set index [expr {[string range $column 1 end] - 1}]
    set name [lindex [$top.rows cget -columns] $index]
    OpenSubview $w [string range $item 3 end] $name
}

# Opens the subview prop of row row of the current view; returns the new node, or "" when
# prop is not a subview property.
proc dvbrowse::OpenSubview {w row prop} {
    variable state
    set top [expr {$w eq "." ? "" : $w}]
    set path [dict get $state($w) path]
    if {[dict get [Properties $path] $prop] ne "V"} { return "" }
    set node [dict get $state($w) node]
    set sub $path!$row.$prop
    set child [AddNode $w $node $sub "$prop of row $row"]
    $top.tree selection set $child
    $top.tree see $child
    Show $w $child
    return $child
}

proc dvbrowse::Closed {w destroyed} {
    variable state
    if {$destroyed ne $w || ![info exists state($w)]} return
    catch {dv::file close [dict get $state($w) tag]}
    trace remove variable ::dvbrowse::search($w) write [list dvbrowse::Search $w]
    unset -nocomplain state($w) ::dvbrowse::search($w)
}

# Run as a script: dvbrowse FILE.
if {[info exists argv0] && [file tail [info script]] eq [file tail $argv0]} {
    if {[llength $argv] != 1} {
        puts stderr "usage: dvbrowse FILE"
        exit 2
    }
    if {[catch {dvbrowse::open [lindex $argv 0]} message]} {
        puts stderr $message
        exit 1
    }
}
