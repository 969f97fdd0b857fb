# The Tcl binding side by side with SQLite's Tcl binding, on the same rows as the engine
# benchmarks: N rows of id:I, name:S, score:D where the name of row i is "n" followed by
# (i * 7919) mod N and its score is (i mod 1000) / 1000.  Each workload is written the
# way a Tcl programmer would write it for each system; both files live on disk, SQLite's
# with synchronous=FULL.
#
#   tclsh tcl_workloads.tcl MODULEDIR ?N ...?
#
# MODULEDIR holds the built module's pkgIndex.tcl.  The sizes default to the list in the
# environment variable DV_BENCH_SIZES (commas or blanks), else 200000 1000000.  Every
# workload runs RUNS times, alternating between the two systems; the table gives the
# medians and sqlite / dv7 (above 1: faster, or smaller, here).

set RUNS 5
set FIND_COUNT 10000
set UPDATES_PER_RUN 20

if {[llength $argv] < 1} {
    puts stderr "usage: tclsh tcl_workloads.tcl MODULEDIR ?N ...?"
    exit 2
}
lappend auto_path [file normalize [lindex $argv 0]]
package require Dv7tcl
package require sqlite3

set sizes [lrange $argv 1 end]
if {![llength $sizes]} {
    if {[info exists env(DV_BENCH_SIZES)] && [string trim $env(DV_BENCH_SIZES)] ne ""} {
        set sizes [split [string map {, " "} [string trim $env(DV_BENCH_SIZES)]]]
    } else {
        set sizes {200000 1000000}
    }
}

set tmp [expr {[info exists env(TMPDIR)] && $env(TMPDIR) ne "" ? $env(TMPDIR) : "/tmp"}]
set dir [file join $tmp dv7tclbench.[pid]]
file mkdir $dir

# ------------------------------------------------------------------ timing

proc median {values} {
    set sorted [lsort -real $values]
    set n [llength $sorted]
    if {$n % 2} { return [lindex $sorted [expr {$n / 2}]] }
    return [expr {([lindex $sorted [expr {$n / 2 - 1}]] + [lindex $sorted [expr {$n / 2}]]) / 2.0}]
}

# Runs ours and theirs (two scripts) RUNS times each, alternating, so that a change in
# the machine's load falls on both; returns the two medians in seconds, each divided by
# per (the number of operations one run does).
proc measure {ours theirs {per 1}} {
    global RUNS
    set a {}
    set b {}
    for {set run 0} {$run < $RUNS} {incr run} {
        set start [clock microseconds]
        uplevel #0 $ours
        lappend a [expr {([clock microseconds] - $start) / 1e6 / $per}]
        set start [clock microseconds]
        uplevel #0 $theirs
        lappend b [expr {([clock microseconds] - $start) / 1e6 / $per}]
    }
    return [list [median $a] [median $b]]
}

# results: list of {workload N dv7 sqlite isBytes}
set results {}
proc record {workload n pair {bytes 0}} {
    lassign $pair ours theirs
    lappend ::results [list $workload $n $ours $theirs $bytes]
    puts [format "  %-22s %8d  dv7 %s  sqlite %s" $workload $n [show $ours $bytes] [show $theirs $bytes]]
    flush stdout
}

proc show {value bytes} {
    if {$value eq ""} { return "-" }
    if {$bytes} { return [format %.0f $value] }
    if {$value >= 1} { return [format "%.3f s" $value] }
    if {$value >= 1e-3} { return [format "%.3f ms" [expr {$value * 1e3}]] }
    return [format "%.3f us" [expr {$value * 1e6}]]
}

# ------------------------------------------------------------------ this binding

proc dv7_insert {file n} {
    file delete $file
    dv::file open db $file
    dv::view layout db.t {id:I name score:D}
    for {set i 0} {$i < $n} {incr i} {
        dv::row append db.t id $i name n[expr {$i * 7919 % $n}] score [expr {($i % 1000) / 1000.0}]
    }
    dv::file commit db
    dv::file close db
}

proc dv7_sum {file} {
    dv::file open db $file -readonly
    set sum 0
    dv::loop c db.t {
        incr sum [dv::get $c id]
    }
    dv::file close db
    return $sum
}

# The rows are stored in id order, so the view is sorted on its first property.
proc dv7_find {keys} {
    set sum 0.0
    foreach k $keys {
        set pos [dv::view locate db.t $k]
        set sum [expr {$sum + [dv::get db.t!$pos score]}]
    }
    return $sum
}

proc dv7_select_loop {} {
    set ids {}
    dv::loop c db.t {
        set score [dv::get $c score]
        if {$score >= 0.5 && $score <= 0.6} {
            lappend ids [dv::get $c id]
        }
    }
    return $ids
}

proc dv7_select {} {
    set ids {}
    foreach row [dv::select db.t -min score 0.5 -max score 0.6] {
        lappend ids [dv::get db.t!$row id]
    }
    return $ids
}

# Without dv::select a script collects the names and lets Tcl sort them.
proc dv7_sort_lsort {} {
    set pairs {}
    dv::loop c db.t {
        lappend pairs [dv::get $c name id]
    }
    set ids {}
    foreach pair [lsort -nocase -index 0 $pairs] {
        lappend ids [lindex $pair 1]
    }
    return $ids
}

proc dv7_sort {} {
    set ids {}
    foreach row [dv::select db.t -sort name] {
        lappend ids [dv::get db.t!$row id]
    }
    return $ids
}

proc dv7_update {row count} {
    for {set k 0} {$k < $count} {incr k} {
        dv::set db.t!$row score [expr {$k & 1 ? 0.25 : 0.75}]
        dv::file commit db
    }
}

# dv::select and its -sort are newer than the rest of the binding.
proc dv7_has_select {} {
    if {[catch {dv::select db.t -count 1} rows]} { return 0 }
    return [expr {[llength $rows] == 1}]
}

# ------------------------------------------------------------------ view objects

# A view object on db.t, made once per size; the hashed view on it is made by
# obj_hash_build and kept for obj_find.
proc obj_open {} {
    global tobj
    set tobj [dv::view open db.t]
}

# Builds the hash table of the view on its first property (id), in a new in-memory map.
proc obj_hash_build {} {
    global tobj hobj
    if {[info exists hobj]} { rename $hobj {} }
    set hobj [$tobj view hash [dv::view new]]
    return [$hobj size]
}

proc obj_find {keys} {
    global hobj
    set sum 0.0
    foreach k $keys {
        set sum [expr {$sum + [$hobj get [$hobj find id $k] score]}]
    }
    return $sum
}

proc obj_sum_loop {} {
    global tobj
    set sum 0
    $tobj loop i {
        incr sum [$tobj get $i id]
    }
    return $sum
}

# Three values a row through a view object, as loop+get 3 values does through dv::get.
proc obj_rows_three {} {
    global tobj
    set sum 0
    $tobj loop i {
        lassign [$tobj get $i id name score] id name score
        incr sum $id
    }
    return $sum
}

proc dv7_sum_loop {} {
    set sum 0
    dv::loop c db.t {
        incr sum [dv::get $c id]
    }
    return $sum
}

proc obj_close {} {
    global tobj hobj
    foreach obj [info commands view*] { rename $obj {} }
    unset -nocomplain tobj hobj
}

# The peers: the unique index made inside a transaction that is rolled back, so that
# neither side writes its index to disk; the sum as a loop over the rows in Tcl.
proc sql_index_build {} {
    sdb eval {BEGIN}
    sdb eval {CREATE UNIQUE INDEX t_id2 ON t(id)}
    set n [sdb onecolumn {SELECT count(*) FROM t}]
    sdb eval {ROLLBACK}
    return $n
}

proc sql_sum_loop {} {
    set sum 0
    sdb transaction {
        sdb eval {SELECT id FROM t} {
            incr sum $id
        }
    }
    return $sum
}

# ------------------------------------------------------------------ SQLite

proc sql_insert {file n} {
    file delete $file
    sqlite3 sdb $file
    sdb eval {PRAGMA synchronous=FULL}
    sdb eval {CREATE TABLE t(id INTEGER, name TEXT, score REAL)}
    sdb transaction {
        for {set i 0} {$i < $n} {incr i} {
            set name n[expr {$i * 7919 % $n}]
            set score [expr {($i % 1000) / 1000.0}]
            sdb eval {INSERT INTO t VALUES($i, $name, $score)}
        }
    }
    sdb close
}

proc sql_sum {file} {
    sqlite3 sdb $file -readonly 1
    set sum [sdb onecolumn {SELECT sum(id) FROM t}]
    sdb close
    return $sum
}

proc sql_find {keys} {
    set sum 0.0
    sdb transaction {
        foreach k $keys {
            set sum [expr {$sum + [sdb onecolumn {SELECT score FROM t WHERE id = $k}]}]
        }
    }
    return $sum
}

proc sql_select {} {
    set low 0.5
    set high 0.6
    sdb transaction {
        set ids [sdb eval {SELECT id FROM t WHERE score BETWEEN $low AND $high}]
    }
    return $ids
}

proc sql_sort {} {
    sdb transaction {
        set ids [sdb eval {SELECT id FROM t ORDER BY name COLLATE NOCASE}]
    }
    return $ids
}

proc sql_update {row count} {
    for {set k 0} {$k < $count} {incr k} {
        set score [expr {$k & 1 ? 0.25 : 0.75}]
        sdb transaction {
            sdb eval {UPDATE t SET score = $score WHERE id = $row}
        }
    }
}

# ------------------------------------------------------------------ row selection from Tcl
#
# dv::select's own answer, the list of row numbers, against the same list from SQLite:
# the rows are inserted in id order, so rowid - 1 is the row number.  A range on score,
# every row in name order without regard to case, and a glob pattern on name.

proc dv7_range_rows {} {
    return [dv::select db.t -min score 0.5 -max score 0.6]
}

proc sql_range_rows {} {
    set low 0.5
    set high 0.6
    sdb transaction {
        set rows [sdb eval {SELECT rowid - 1 FROM t WHERE score BETWEEN $low AND $high}]
    }
    return $rows
}

proc dv7_sort_rows {} {
    return [dv::select db.t -sort name]
}

proc sql_sort_rows {} {
    sdb transaction {
        set rows [sdb eval {SELECT rowid - 1 FROM t ORDER BY name COLLATE NOCASE}]
    }
    return $rows
}

proc dv7_glob_rows {} {
    return [dv::select db.t -glob name n12*]
}

proc sql_glob_rows {} {
    sdb transaction {
        set rows [sdb eval {SELECT rowid - 1 FROM t WHERE name GLOB 'n12*'}]
    }
    return $rows
}

proc row_selection_workloads {n} {
    same "range rows" [dv7_range_rows] [sql_range_rows]
    record "range rows" $n [measure dv7_range_rows sql_range_rows]
    same "sort rows" [dv7_sort_rows] [sql_sort_rows]
    record "sort rows" $n [measure dv7_sort_rows sql_sort_rows]
    same "glob rows" [dv7_glob_rows] [sql_glob_rows]
    record "glob rows" $n [measure dv7_glob_rows sql_glob_rows]
}

# ------------------------------------------------------------------ the workloads

# Both systems must answer alike, or the figures compare different work.
proc same {what a b} {
    if {$a ne $b} {
        puts stderr "$what: dv7 and sqlite disagree ([string range $a 0 60] vs [string range $b 0 60])"
        exit 1
    }
}

# ------------------------------------------------------------------ per-row cost and the lock

# What one row costs a script that walks a view and reads its cells: dv::loop with
# dv::get against SQLite's row loop (db eval with a body), one value and three values.
# Both sides end with the values in hand; the body only sums the ids.
proc dv7_rows_one {} {
    set sum 0
    dv::loop c db.t {
        incr sum [dv::get $c id]
    }
    return $sum
}

proc dv7_rows_three {} {
    set sum 0
    dv::loop c db.t {
        lassign [dv::get $c id name score] id name score
        incr sum $id
    }
    return $sum
}

proc sql_rows_one {} {
    set sum 0
    sdb transaction {
        sdb eval {SELECT id FROM t} {
            incr sum $id
        }
    }
    return $sum
}

proc sql_rows_three {} {
    set sum 0
    sdb transaction {
        sdb eval {SELECT id, name, score FROM t} {
            incr sum $id
        }
    }
    return $sum
}

# Cheap operations on one storage shared by several threads (package Thread): each
# thread reads the row of its own, for CONTENTION_SECONDS, all starting at one moment;
# "held" reads through a cursor kept in a variable (parsed once), "text" through a
# cursor text made anew for every read (parsed every time).  The peer is SQLite's
# binding with one connection per thread on one database file (WAL, so that readers do
# not wait for each other), reading the thread's row by rowid.  The figures are reads
# per second in total and each thread's share.
set CONTENTION_SECONDS 1.0
set CONTENTION_THREADS {1 4 8}

set contentionWorker {
    proc dv7_work {how start seconds} {
        set c pub.t!$::who
        set who $::who
        set end [expr {$start + int($seconds * 1e6)}]
        while {[clock microseconds] < $start} {}
        set ops 0
        if {$how eq "held"} {
            while {[clock microseconds] < $end} {
                for {set k 0} {$k < 100} {incr k} {
                    dv::get $c n
                }
                incr ops 100
            }
        } else {
            while {[clock microseconds] < $end} {
                for {set k 0} {$k < 100} {incr k} {
                    dv::get pub.t!$who n
                }
                incr ops 100
            }
        }
        return $ops
    }
    proc sql_work {file start seconds} {
        sqlite3 wdb $file
        wdb timeout 10000
        set r [expr {$::who + 1}]
        set end [expr {$start + int($seconds * 1e6)}]
        while {[clock microseconds] < $start} {}
        set ops 0
        wdb transaction {
            while {[clock microseconds] < $end} {
                for {set k 0} {$k < 100} {incr k} {
                    wdb onecolumn {SELECT n FROM c WHERE rowid = $r}
                }
                incr ops 100
            }
        }
        wdb close
        return $ops
    }
    thread::wait
}

# One timed round on threads (a list of thread ids): the operations each did.
proc contention_round {threads script} {
    global CONTENTION_SECONDS
    set start [expr {[clock microseconds] + 200000}]
    set i 0
    foreach t $threads {
        thread::send -async $t [string map [list @START@ $start @SECONDS@ $CONTENTION_SECONDS] \
                                    $script] ::contention($i)
        incr i
    }
    set counts {}
    for {set i 0} {$i < [llength $threads]} {incr i} {
        while {![info exists ::contention($i)]} { vwait ::contention($i) }
        lappend counts $::contention($i)
        unset ::contention($i)
    }
    return $counts
}

# Medians over RUNS rounds of the total rate; the shares are those of the median round.
proc contention_summary {rounds} {
    global CONTENTION_SECONDS
    set totals {}
    foreach counts $rounds {
        lappend totals [expr {[tcl::mathop::+ {*}$counts] / $CONTENTION_SECONDS}]
    }
    set med [median $totals]
    set best [lindex $rounds 0]
    set bestGap Inf
    foreach counts $rounds total $totals {
        if {abs($total - $med) < $bestGap} {
            set bestGap [expr {abs($total - $med)}]
            set best $counts
        }
    }
    set sum [tcl::mathop::+ {*}$best]
    set shares {}
    foreach count $best {
        lappend shares [format %.1f [expr {100.0 * $count / $sum}]]
    }
    return [list $med $shares]
}

proc contention {dir} {
    global RUNS CONTENTION_THREADS contentionWorker
    if {[catch {package require Thread}]} {
        puts "  contention: package Thread not available; skipped"
        return
    }
    set module [lindex $::argv 0]
    set sqlfile [file join $dir contention.sqlite]
    file delete $sqlfile
    sqlite3 cdb $sqlfile
    cdb eval {PRAGMA journal_mode=WAL}
    cdb eval {CREATE TABLE c(n INTEGER)}
    dv::file open pub -shared
    dv::view layout pub.t {n:I}
    set most [tcl::mathfunc::max {*}$CONTENTION_THREADS]
    for {set k 0} {$k < $most} {incr k} {
        dv::row append pub.t n $k
        cdb eval {INSERT INTO c VALUES($k)}
    }
    foreach count $CONTENTION_THREADS {
        set threads {}
        for {set who 0} {$who < $count} {incr who} {
            set t [thread::create]
            thread::send $t [list lappend auto_path [file normalize $module]]
            thread::send $t {package require Dv7tcl; package require sqlite3}
            thread::send $t [list set ::who $who]
            thread::send -async $t $contentionWorker
            lappend threads $t
        }
        set held {}
        set text {}
        set theirs {}
        for {set run 0} {$run < $RUNS} {incr run} {
            lappend held [contention_round $threads {dv7_work held @START@ @SECONDS@}]
            lappend text [contention_round $threads {dv7_work text @START@ @SECONDS@}]
            lappend theirs [contention_round $threads \
                                [list sql_work $sqlfile @START@ @SECONDS@]]
        }
        foreach t $threads { thread::release $t }
        lassign [contention_summary $theirs] rateTheirs sharesTheirs
        foreach how {held text} {
            lassign [contention_summary [set $how]] rateOurs sharesOurs
            lappend ::contentionResults \
                [list $count $how $rateOurs $sharesOurs $rateTheirs $sharesTheirs]
            puts [format "  contention %d threads, %s: dv7 %.0f/s shares %s; sqlite %.0f/s shares %s" \
                      $count $how $rateOurs $sharesOurs $rateTheirs $sharesTheirs]
        }
        flush stdout
    }
    dv::file close pub
    cdb close
    file delete $sqlfile
}
set contentionResults {}

foreach n $sizes {
    puts "N = $n"
    set dvfile [file join $dir t$n.dv7]
    set sqlfile [file join $dir t$n.sqlite]

    record insert $n [measure [list dv7_insert $dvfile $n] [list sql_insert $sqlfile $n]]
    set bytes_dv [file size $dvfile]
    set bytes_sql [file size $sqlfile]

    same sum [dv7_sum $dvfile] [sql_sum $sqlfile]
    record "reopen+sum" $n [measure [list dv7_sum $dvfile] [list sql_sum $sqlfile]]

    # The lookups, selections and sorts below run on files opened once.
    sqlite3 sdb $sqlfile
    sdb eval {PRAGMA synchronous=FULL}
    sdb eval {CREATE UNIQUE INDEX t_id ON t(id)}
    dv::file open db $dvfile -readonly

    set keys {}
    for {set j 0} {$j < min($FIND_COUNT, $n)} {incr j} {
        lappend keys [expr {$j * 104729 % $n}]
    }
    same find [dv7_find $keys] [sql_find $keys]
    record find $n [measure [list dv7_find $keys] [list sql_find $keys]]

    same "rows (one value)" [dv7_rows_one] [sql_rows_one]
    record "loop+get 1 value" $n [measure dv7_rows_one sql_rows_one $n]
    same "rows (three values)" [dv7_rows_three] [sql_rows_three]
    record "loop+get 3 values" $n [measure dv7_rows_three sql_rows_three $n]

    set withSelect [dv7_has_select]
    same select [lsort -integer [dv7_select_loop]] [lsort -integer [sql_select]]
    record "select (dv::loop)" $n [measure dv7_select_loop sql_select]
    if {$withSelect} {
        same select [lsort -integer [dv7_select]] [lsort -integer [sql_select]]
        record "select (dv::select)" $n [measure dv7_select sql_select]
    }

    same sort [dv7_sort_lsort] [sql_sort]
    record "sort (lsort)" $n [measure dv7_sort_lsort sql_sort]
    if {$withSelect} {
        same sort [dv7_sort] [sql_sort]
        record "sort (dv::select)" $n [measure dv7_sort sql_sort]
        row_selection_workloads $n
    }

    # View objects from Tcl: lookups through a hashed view against the indexed SELECT,
    # building the hash table against CREATE UNIQUE INDEX, and summing a column.
    obj_open
    same "hash build" [obj_hash_build] [sql_index_build]
    record "hash build (object)" $n [measure obj_hash_build sql_index_build]
    same "find" [obj_find $keys] [sql_find $keys]
    record "find (hashed object)" $n [measure [list obj_find $keys] [list sql_find $keys]]
    same "sum" [obj_sum_loop] [sql_sum_loop]
    record "sum (\$v loop)" $n [measure obj_sum_loop sql_sum_loop]
    same "rows (three values)" [obj_rows_three] [sql_rows_three]
    record "3 values (\$v loop)" $n [measure obj_rows_three sql_rows_three $n]
    same "sum" [dv7_sum_loop] [sql_sum_loop]
    record "sum (dv::loop)" $n [measure dv7_sum_loop sql_sum_loop]
    obj_close

    dv::file close db
    dv::file open db $dvfile
    set row [expr {$n / 2}]
    record "update+commit" $n [measure [list dv7_update $row $UPDATES_PER_RUN] \
                                   [list sql_update $row $UPDATES_PER_RUN] $UPDATES_PER_RUN]
    dv::file close db
    sdb close

    record bytes $n [list $bytes_dv $bytes_sql] 1
    file delete $dvfile $sqlfile
}
# ------------------------------------------------------------------ channels on bytes cells

# One blob of BLOB_MB megabytes moved through a Tcl channel in 1 MB writes and reads: a
# dv::channel on a bytes cell, SQLite's incrblob channel on a zeroblob of the same size,
# and a plain file as the floor.  Writing includes the commit (both datafiles are synced,
# SQLite with synchronous=FULL); the plain file is only closed.  Reading opens the
# committed file again and reads the blob to its end.  All three channels are binary with
# a 1 MB buffer.
set BLOB_MB [expr {[info exists env(DV_BENCH_BLOB_MB)] && $env(DV_BENCH_BLOB_MB) ne "" ?
                   $env(DV_BENCH_BLOB_MB) : 100}]
set blobChunk [string repeat [binary format c* {0 1 2 3 4 5 6 7 8 9 10 13 26 127 128 255}] 65536]

proc blob_fill {chan} {
    fconfigure $chan -translation binary -buffersize 1048576
    for {set i 0} {$i < $::BLOB_MB} {incr i} {
        puts -nonewline $chan $::blobChunk
    }
}
proc blob_drain {chan} {
    fconfigure $chan -translation binary -buffersize 1048576
    set total 0
    while {![eof $chan]} {
        incr total [string length [read $chan 1048576]]
    }
    return $total
}

proc dv7_blob_write {file} {
    file delete $file
    dv::file open blob $file
    dv::view layout blob.t {data:B}
    dv::row append blob.t
    set chan [dv::channel blob.t!0 data write]
    blob_fill $chan
    close $chan
    dv::file commit blob
    dv::file close blob
}
proc dv7_blob_read {file} {
    dv::file open blob $file -readonly
    set chan [dv::channel blob.t!0 data]
    set total [blob_drain $chan]
    close $chan
    dv::file close blob
    return $total
}

proc sql_blob_write {file} {
    file delete $file
    sqlite3 bdb $file
    bdb eval {PRAGMA synchronous=FULL}
    bdb eval {CREATE TABLE t(data BLOB)}
    set size [expr {$::BLOB_MB << 20}]
    bdb transaction {
        bdb eval {INSERT INTO t(rowid, data) VALUES(1, zeroblob($size))}
        set chan [bdb incrblob t data 1]
        blob_fill $chan
        close $chan
    }
    bdb close
}
proc sql_blob_read {file} {
    sqlite3 bdb $file -readonly 1
    set chan [bdb incrblob -readonly t data 1]
    set total [blob_drain $chan]
    close $chan
    bdb close
    return $total
}

proc file_blob_write {file} {
    set chan [open $file wb]
    blob_fill $chan
    close $chan
}
proc file_blob_read {file} {
    set chan [open $file rb]
    set total [blob_drain $chan]
    close $chan
    return $total
}

# Runs the three systems' scripts RUNS times each, alternating; the medians in seconds.
proc measure3 {scripts} {
    global RUNS
    set times {}
    foreach script $scripts { lappend times {} }
    for {set run 0} {$run < $RUNS} {incr run} {
        set i 0
        foreach script $scripts {
            set start [clock microseconds]
            uplevel #0 $script
            lset times $i [list {*}[lindex $times $i] [expr {([clock microseconds] - $start) / 1e6}]]
            incr i
        }
    }
    set medians {}
    foreach t $times { lappend medians [median $t] }
    return $medians
}

set blobFiles [list [file join $dir blob.dv7] [file join $dir blob.sqlite] [file join $dir blob.bin]]
lassign $blobFiles dvBlob sqlBlob plainBlob
set blobResults {}
puts "Channels on bytes cells, one blob of $BLOB_MB MB"
lappend blobResults [list "blob write+commit" \
    {*}[measure3 [list [list dv7_blob_write $dvBlob] [list sql_blob_write $sqlBlob] \
                       [list file_blob_write $plainBlob]]]]
set want [expr {$BLOB_MB << 20}]
same "blob read" [dv7_blob_read $dvBlob] $want
same "blob read" [sql_blob_read $sqlBlob] $want
same "blob read" [file_blob_read $plainBlob] $want
lappend blobResults [list "blob read" \
    {*}[measure3 [list [list dv7_blob_read $dvBlob] [list sql_blob_read $sqlBlob] \
                       [list file_blob_read $plainBlob]]]]
file delete {*}$blobFiles

if {!([info exists env(DV_BENCH_CONTENTION)] && $env(DV_BENCH_CONTENTION) eq "0")} {
    puts "contention"
    contention $dir
}
file delete -force $dir

puts ""
puts "Medians of $RUNS runs; ratio = sqlite / dv7 (above 1: dv7 is faster, or smaller)"
puts [format "%-22s %8s %12s %12s %8s" workload N dv7 sqlite ratio]
foreach r $results {
    lassign $r workload n ours theirs bytes
    set ratio -
    if {$ours > 0} { set ratio [format %.2f [expr {double($theirs) / $ours}]] }
    puts [format "%-22s %8d %12s %12s %8s" $workload $n [show $ours $bytes] [show $theirs $bytes] $ratio]
}

puts ""
puts "Channels: MB/s, medians of $RUNS runs; ratio = peer time / dv7 time, that is dv7 MB/s /"
puts "peer MB/s (above 1: dv7 is faster)"
puts [format "%-20s %10s %10s %10s %12s %12s" workload dv7 sqlite file "ratio sqlite" "ratio file"]
foreach r $blobResults {
    lassign $r workload ours theirs plain
    set rate {}
    foreach t [list $ours $theirs $plain] {
        lappend rate [expr {$t > 0 ? $BLOB_MB / $t : 0}]
    }
    lassign $rate ourRate theirRate plainRate
    puts [format "%-20s %10.0f %10.0f %10.0f %12.2f %12.2f" $workload $ourRate $theirRate \
              $plainRate [expr {$ourRate / $theirRate}] [expr {$ourRate / $plainRate}]]
}
if {[llength $contentionResults]} {
    puts ""
    puts "Contention: reads per second on one shared storage, median of $RUNS rounds, and"
    puts "each thread's share (percent) in the median round; ratio = dv7 / sqlite"
    puts [format "%-8s %-5s %12s %12s %8s  %s" threads dv7 dv7 sqlite ratio "dv7 shares | sqlite shares"]
    foreach r $contentionResults {
        lassign $r count how ours sharesOurs theirs sharesTheirs
        puts [format "%-8d %-5s %12.0f %12.0f %8.2f  %s | %s" $count $how $ours $theirs \
                  [expr {$ours / $theirs}] $sharesOurs $sharesTheirs]
    }
}
