# demo.tcl -- a first look at Dv7tcl from Tcl.
#
#   tclsh examples/demo.tcl ?module?
#
# Creates a datafile of people with their pets, commits it, closes it, opens it again
# and prints what it holds.

if {[llength $argv] > 0} {
    load [lindex $argv 0] Dv7tcl
} else {
    package require Dv7tcl
}

set path [file join [pwd] demo.dv]
file delete $path

# Open (and create) a datafile under the tag "db", and give it a view "people" whose rows
# have a name, an integer age and a nested view of pets.
dv::file open db $path
dv::view layout db.people {name age:I {pets {kind name}}}

foreach {name age pets} {
    Alice 34 {cat Tom dog Rex}
    Bob   27 {}
    Carol 41 {fish Nemo}
} {
    set person [dv::row append db.people name $name age $age]
    foreach {kind pet} $pets {
        dv::row append $person.pets kind $kind name $pet
    }
}

dv::file commit db
dv::file close db

# Open it again read-only and look at what was stored.
dv::file open db $path -readonly
puts "views:  [dv::file views db]"
puts "layout: [dv::view layout db.people]"
puts "rows:   [dv::view size db.people]"
puts "first:  [dv::get db.people!0]"

dv::loop person db.people {
    set pets {}
    dv::loop pet $person.pets {
        lappend pets "[dv::get $pet name] the [dv::get $pet kind]"
    }
    if {[llength $pets] == 0} {
        lappend pets "no pets"
    }
    puts [format "%-6s %3d  %s" [dv::get $person name] [dv::get $person age] [join $pets {, }]]
}

dv::file close db
file delete $path
