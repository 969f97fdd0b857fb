#!/usr/bin/env tclsh
# dvtool -- looks into, checks, compacts, exports and imports datafiles.
#
#   dvtool info FILE                      layout, views and row counts, sizes, free space,
#                                         byte order and the mode the file was last written in
#   dvtool dump FILE ?-format tcl|json?   every view and nested row
#   dvtool check FILE                     integrity check: a line per problem, exit status 1
#                                         when the file is damaged
#   dvtool compact FILE NEWFILE           a copy without free space, checked before it is kept
#   dvtool export FILE VIEW ?CSVFILE?     a top-level view as CSV (standard output by default)
#   dvtool import FILE VIEW CSVFILE       appends the CSV's rows to a top-level view, making
#                                         the view from the CSV's header when it is missing
#   dvtool browse FILE                    a window onto the file (Tk), opened read-only
#
# Exit status: 0 done (sound), 1 failed or damaged, 2 wrong use.  The tool reads datafiles
# through the Dv7tcl extension and leaves the byte-level check to its companion program
# dvcheck, which sees what no dv:: command shows (column positions, marks, free space).

namespace eval dvtool {
    # Where the extension and dvcheck are, written in when the build or the install
    # makes this script; a relative path is taken from the directory of the script.
    variable moduleDir {@DVTOOL_MODULE_DIR@}
    variable checker {@DVTOOL_CHECKER@}
    variable browser {@DVTOOL_BROWSER@}
    variable usage "usage: dvtool info FILE
       dvtool dump FILE ?-format tcl|json?
       dvtool check FILE
       dvtool compact FILE NEWFILE
       dvtool export FILE VIEW ?CSVFILE?
       dvtool import FILE VIEW CSVFILE
       dvtool browse FILE"
    # The tag under which the tool opens storages.
    variable tag dvtool
}

proc dvtool::Here {path} {
    if {[file pathtype $path] eq "relative"} {
        set path [file join [file dirname [file normalize [info script]]] $path]
    }
    return $path
}

# Failures the user must see: a message on standard error and the exit status.
proc dvtool::Fail {message {status 1}} {
    return -code error -errorcode [list DVTOOL $status] $message
}

proc dvtool::Load {} {
    variable moduleDir
    lappend ::auto_path [Here $moduleDir]
    package require Dv7tcl
}

# A file name that must name an existing file.
proc dvtool::Existing {file} {
    if {![file isfile $file]} {
        Fail "no such file: $file"
    }
    return $file
}

# Runs dvcheck; returns its exit status and leaves its output in the named variable.
proc dvtool::RunChecker {args} {
    variable checker
    upvar 1 output output
    # A file name that starts with "-" must not read as an option.
    if {[string match -* [lindex $args end]]} {
        lset args end ./[lindex $args end]
    }
    if {[catch {exec -ignorestderr [Here $checker] {*}$args 2>@stderr} output options]} {
        set code [dict get $options -errorcode]
        if {[lindex $code 0] eq "CHILDSTATUS"} {
            regsub {\n?child process exited abnormally$} $output {} output
            return [lindex $code 2]
        }
        Fail "cannot run dvcheck: $output"
    }
    return 0
}

# Opens file read-only under the tool's tag; the caller closes it.
proc dvtool::OpenReadOnly {file} {
    variable tag
    Existing $file
    dv::file open $tag $file -readonly
    return $tag
}

# The names and type letters of a view's properties ("S" for strings).
proc dvtool::Properties {path} {
    set props {}
    foreach prop [dv::view properties $path] {
        set name $prop
        set type S
        regexp {^(.*):(.)$} $prop -> name type
        lappend props $name $type
    }
    return $props
}

proc dvtool::TopLevelView {db view} {
    if {$view ni [dv::file views $db]} {
        Fail "no view \"$view\" in the file"
    }
    return $db.$view
}

# ---------------------------------------------------------------- info

proc dvtool::InfoCmd {file} {
    Existing $file
    set status [RunChecker --info $file]
    puts $output
    set db [OpenReadOnly $file]
    try {
        foreach view [dv::file views $db] {
            set layout [dv::view layout $db.$view]
            puts "view $view: [dv::view size $db.$view] rows, layout [list $layout]"
        }
    } finally {
        dv::file close $db
    }
    return $status
}

# ---------------------------------------------------------------- dump

# The rows of the view at path, each a list of its values; a subview is the list of its
# own rows, and bytes are left as they are (a byte array).
proc dvtool::TclRows {path} {
    set props [Properties $path]
    set rows {}
    set size [dv::view size $path]
    for {set r 0} {$r < $size} {incr r} {
        set row {}
        foreach {name type} $props {
            if {$type eq "V"} {
                lappend row [TclRows $path!$r.$name]
            } else {
                lappend row [dv::get $path!$r $name]
            }
        }
        lappend rows $row
    }
    return $rows
}

proc dvtool::JsonString {text} {
    set map {\" \\\" \\ \\\\ \n \\n \r \\r \t \\t \b \\b \f \\f}
    set text [string map $map $text]
    # The other control characters have no short escape.
    while {[regexp -indices {[\x00-\x1f]} $text where]} {
        set at [lindex $where 0]
        scan [string index $text $at] %c code
        set text [string replace $text $at $at [format \\u%04x $code]]
    }
    return "\"$text\""
}

proc dvtool::JsonValue {type value} {
    switch -- $type {
        I - L { return $value }
        F - D {
            # JSON has no infinities and no NaN.
            if {[string is double -strict $value] && ![regexp -nocase {inf|nan} $value]} {
                return $value
            }
            return null
        }
        B { return [JsonString [binary encode base64 $value]] }
        default { return [JsonString $value] }
    }
}

proc dvtool::JsonRows {path} {
    set props [Properties $path]
    set rows {}
    set size [dv::view size $path]
    for {set r 0} {$r < $size} {incr r} {
        set fields {}
        foreach {name type} $props {
            if {$type eq "V"} {
                set value [JsonRows $path!$r.$name]
            } else {
                set value [JsonValue $type [dv::get $path!$r $name]]
            }
            lappend fields "[JsonString $name]: $value"
        }
        lappend rows "{[join $fields {, }]}"
    }
    return "\[[join $rows {, }]\]"
}

proc dvtool::DumpCmd {file args} {
    set format tcl
    if {[llength $args] == 2 && [lindex $args 0] eq "-format"} {
        set format [lindex $args 1]
    } elseif {[llength $args] != 0} {
        Fail $::dvtool::usage 2
    }
    if {$format ni {tcl json}} {
        Fail "dump: unknown format \"$format\": use tcl or json" 2
    }
    set db [OpenReadOnly $file]
    fconfigure stdout -encoding utf-8
    try {
        set views [dv::file views $db]
        if {$format eq "tcl"} {
            # One line per top-level view: its name, its layout and its rows.
            foreach view $views {
                puts [list $view [dv::view layout $db.$view] [TclRows $db.$view]]
            }
        } else {
            set entries {}
            foreach view $views {
                set props {}
                foreach prop [dv::view properties $db.$view] {
                    lappend props [JsonString $prop]
                }
                lappend entries "[JsonString $view]: {\"properties\": \[[join $props {, }]\],\
                        \"rows\": [JsonRows $db.$view]}"
            }
            puts "{[join $entries {, }]}"
        }
    } finally {
        dv::file close $db
    }
    return 0
}

# ---------------------------------------------------------------- check

proc dvtool::CheckCmd {file} {
    Existing $file
    set status [RunChecker $file]
    puts $output
    return $status
}

# ---------------------------------------------------------------- compact

proc dvtool::CompactCmd {file newFile} {
    Existing $file
    if {[file exists $newFile]} {
        Fail "compact: $newFile exists; name a new file"
    }
    # A copy of a damaged file would hold only what the engine could load: the original
    # must be repaired (or kept) instead.
    if {[RunChecker $file] != 0} {
        puts $output
        Fail "compact: $file is damaged; no copy written"
    }
    set temp $newFile.tmp[pid]
    set db [OpenReadOnly $file]
    try {
        set out [open $temp wb]
        try {
            dv::file save $db $out
        } finally {
            close $out
        }
    } on error {message options} {
        file delete $temp
        return -options $options $message
    } finally {
        dv::file close $db
    }
    if {[RunChecker $temp] != 0} {
        puts $output
        file delete $temp
        Fail "compact: the copy did not pass the check; no copy written"
    }
    file rename $temp $newFile
    puts "$file: [file size $file] bytes"
    puts "$newFile: [file size $newFile] bytes"
    return 0
}

# ---------------------------------------------------------------- export and import

proc dvtool::ExportCmd {file view {csvFile ""}} {
    package require csv
    set db [OpenReadOnly $file]
    try {
        set path [TopLevelView $db $view]
        # Subviews have no place in a flat table: they are left out, and said so.
        set header {}
        set names {}
        set types {}
        foreach {name type} [Properties $path] {
            if {$type eq "V"} {
                puts stderr "export: subview $name left out"
                continue
            }
            lappend header [expr {$type eq "S" ? $name : "$name:$type"}]
            lappend names $name
            lappend types $type
        }
        if {[llength $names] == 0} {
            Fail "export: view \"$view\" has no property a CSV can hold"
        }
        set out stdout
        if {$csvFile ne ""} {
            set out [open $csvFile w]
        }
        fconfigure $out -encoding utf-8 -translation lf
        try {
            puts $out [csv::join $header]
            set size [dv::view size $path]
            for {set r 0} {$r < $size} {incr r} {
                set values [dv::get $path!$r {*}$names]
                if {[llength $names] == 1} {
                    set values [list $values]
                }
                set record {}
                foreach value $values type $types {
                    # Bytes as hex, so that any byte survives a text file.
                    lappend record [expr {$type eq "B" ? [binary encode hex $value] : $value}]
                }
                puts $out [csv::join $record]
            }
        } finally {
            if {$out ne "stdout"} {
                close $out
            }
        }
    } finally {
        dv::file close $db
    }
    return 0
}

# Reads the next CSV record from chan (a record may span lines inside quotes); the
# number of its first line goes into the named variable.  Returns 0 at the end.
proc dvtool::NextRecord {chan recordVar lineVar} {
    upvar 1 $recordVar record $lineVar line
    variable lineNumber
    set text ""
    while {[gets $chan part] >= 0} {
        incr lineNumber
        if {$text eq ""} {
            set line $lineNumber
            set text $part
        } else {
            append text \n $part
        }
        if {[csv::iscomplete $text]} {
            set record [csv::split $text]
            return 1
        }
    }
    if {$text ne ""} {
        Fail "import: line $line: a quoted field does not end"
    }
    return 0
}

proc dvtool::ImportCmd {file view csvFile} {
    package require csv
    variable tag
    variable lineNumber 0
    Existing $csvFile
    if {[file exists $file] && [RunChecker $file] != 0} {
        puts $output
        Fail "import: $file is damaged; nothing imported"
    }
    set in [open $csvFile r]
    fconfigure $in -encoding utf-8
    try {
        if {![NextRecord $in header line]} {
            Fail "import: $csvFile is empty: its first line must name the properties"
        }
        set names {}
        set types {}
        foreach column $header {
            set name $column
            set type S
            regexp {^(.*):(.)$} $column -> name type
            if {$type ni {I L F D S B} || ![regexp {^[A-Za-z_][A-Za-z0-9_]*$} $name]} {
                Fail "import: bad column \"$column\" in the header: a name, then :I :L :F :D\
                        or :B unless it is a string"
            }
            lappend names $name
            lappend types $type
        }
        # No auto-commit: rows reach the file only when every record was taken.  A file
        # made here is removed again when nothing could be imported.
        set existed [file exists $file]
        dv::file open $tag $file -nocommit
        set imported 0
        try {
            if {$view in [dv::file views $tag]} {
                set have [Properties $tag.$view]
                foreach name $names type $types {
                    if {![dict exists $have $name] || [dict get $have $name] ne $type} {
                        Fail "import: view \"$view\" has no property $name of type $type"
                    }
                }
            } else {
                if {![regexp {^[A-Za-z_][A-Za-z0-9_]*$} $view]} {
                    Fail "import: bad view name \"$view\""
                }
                dv::view layout $tag.$view $header
            }
            set count 0
            while {[NextRecord $in record line]} {
                if {[llength $record] != [llength $names]} {
                    Fail "import: line $line has [llength $record] fields, the header\
                            [llength $names]"
                }
                set pairs {}
                foreach name $names type $types value $record {
                    if {$type eq "B"} {
                        if {[catch {binary decode hex -strict $value} value]} {
                            Fail "import: line $line: $name is not hex"
                        }
                    }
                    lappend pairs $name $value
                }
                if {[catch {dv::row append $tag.$view {*}$pairs} message]} {
                    Fail "import: line $line: $message"
                }
                incr count
            }
            dv::file commit $tag
            set imported 1
            puts "$count rows imported into $view"
        } finally {
            dv::file close $tag
            if {!$imported && !$existed} {
                file delete $file
            }
        }
    } finally {
        close $in
    }
    return 0
}

# ---------------------------------------------------------------- browse

# Opens the browser window and serves it until it is closed.
proc dvtool::BrowseCmd {file} {
    variable browser
    Existing $file
    if {[catch {package require Tk 8.6} message]} {
        Fail "browse needs Tk: $message"
    }
    # At global level: the browser's namespace is ::dvbrowse, not one inside this one.
    uplevel #0 [list source [Here $browser]]
    ::dvbrowse::open $file
    bind . <Destroy> {if {"%W" eq "."} {set ::dvtool::closed 1}}
    vwait ::dvtool::closed
    return 0
}

# ---------------------------------------------------------------- main

proc dvtool::Main {argv} {
    variable usage
    set commands {
        info {InfoCmd 1 1} dump {DumpCmd 1 3} check {CheckCmd 1 1}
        compact {CompactCmd 2 2} export {ExportCmd 2 3} import {ImportCmd 3 3}
        browse {BrowseCmd 1 1}
    }
    set command [lindex $argv 0]
    set args [lrange $argv 1 end]
    if {![dict exists $commands $command]} {
        Fail $usage 2
    }
    lassign [dict get $commands $command] proc least most
    if {[llength $args] < $least || [llength $args] > $most} {
        Fail $usage 2
    }
    Load
    return [$proc {*}$args]
}

if {[catch {dvtool::Main $argv} result options]} {
    set code [dict get $options -errorcode]
    puts stderr "dvtool: $result"
    exit [expr {[lindex $code 0] eq "DVTOOL" ? [lindex $code 1] : 1}]
}
exit $result
