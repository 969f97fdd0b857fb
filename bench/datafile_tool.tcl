# datafile_tool.tcl -- the datafile tool's figures, side by side with SQLite:
#
#   1. dvtool check of a datafile of N rows (an integer, a string and a double), against
#      PRAGMA integrity_check on an SQLite file of the same rows: median of several runs,
#      and the ratio SQLite / dv7;
#   2. dvtool compact of a read-write file after 1000 small commits: sizes before and
#      after.
#
#   tclsh bench/datafile_tool.tcl BUILD_DIR ?ROWS? ?RUNS?
#
# BUILD_DIR is a build with the Tcl module and the tool (build/dvtool, build/dvcheck).

package require sqlite3

lassign $argv build rows runs
if {$build eq ""} {
    puts stderr "usage: tclsh datafile_tool.tcl BUILD_DIR ?ROWS? ?RUNS?"
    exit 2
}
if {$rows eq ""} { set rows 1000000 }
if {$runs eq ""} { set runs 5 }
lappend auto_path [file join $build dv7tcl]
package require Dv7tcl
set dvtool [file join $build dvtool]
set dvcheck [file join $build dvcheck]
set work [file join [pwd] datafile-tool-bench]
file mkdir $work

proc median {values} {
    set sorted [lsort -real $values]
    return [lindex $sorted [expr {[llength $sorted] / 2}]]
}

# Milliseconds of one run of script, in the caller's scope.
proc ms {script} {
    set t0 [clock microseconds]
    uplevel 1 $script
    return [expr {([clock microseconds] - $t0) / 1000.0}]
}

# ---------------------------------------------------------------- the same rows twice
set dvFile [file join $work rows.dat]
set sqlFile [file join $work rows.sqlite]
file delete $dvFile $sqlFile
dv::file open db $dvFile
dv::view layout db.t {id:I name score:D}
for {set i 0} {$i < $rows} {incr i} {
    dv::row append db.t id $i name name$i score [expr {$i * 0.5}]
}
dv::file commit db
dv::file close db

sqlite3 sql $sqlFile
sql eval {CREATE TABLE t (id INTEGER, name TEXT, score REAL)}
sql transaction {
    for {set i 0} {$i < $rows} {incr i} {
        sql eval {INSERT INTO t VALUES ($i, 'name' || $i, $i * 0.5)}
    }
}
sql close

# ---------------------------------------------------------------- check
set dvTool {}
set dvCheck {}
set sqlPragma {}
set sqlCli {}
for {set run 0} {$run < $runs} {incr run} {
    lappend dvTool [ms {exec tclsh $dvtool check $dvFile}]
    lappend dvCheck [ms {exec $dvcheck $dvFile}]
    lappend sqlPragma [ms {
        sqlite3 sql $sqlFile -readonly 1
        set result [sql eval {PRAGMA integrity_check}]
        sql close
    }]
    if {$result ne "ok"} { error "integrity_check: $result" }
    lappend sqlCli [ms {exec sqlite3 $sqlFile {PRAGMA integrity_check}}]
}
set tool [median $dvTool]
set check [median $dvCheck]
set pragma [median $sqlPragma]
set cli [median $sqlCli]
puts "check of $rows rows, medians of $runs runs (ms):"
puts [format "  dvtool check (tclsh + dvcheck) %8.1f   dvcheck alone %8.1f" $tool $check]
puts [format "  SQLite integrity_check, Tcl    %8.1f   sqlite3 CLI   %8.1f" $pragma $cli]
puts [format "  ratio SQLite / dv7: %.2f (in process / dvcheck), %.2f (CLI / dvtool check)" \
        [expr {$pragma / $check}] [expr {$cli / $tool}]]
puts [format "  file sizes: dv7 %d, SQLite %d bytes" [file size $dvFile] [file size $sqlFile]]

# ---------------------------------------------------------------- compact
set many [file join $work commits.dat]
set compacted [file join $work commits-compact.dat]
file delete $many $compacted
dv::file open db $many
dv::view layout db.log {n:I line}
for {set i 0} {$i < 1000} {incr i} {
    dv::row append db.log n $i line "entry $i"
    dv::file commit db
}
dv::file close db
exec tclsh $dvtool compact $many $compacted
puts "compact after 1000 small commits (read-write): [file size $many] bytes before,\
        [file size $compacted] after"
file delete -force $work
