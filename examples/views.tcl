# views.tcl -- view objects: a view held as a Tcl command, and the views built from it.
#
#   tclsh examples/views.tcl ?module?
#
# Keeps a small library in memory (books and loans), then looks at it through view
# objects: rows by number, a hashed view to find books by title, a join of loans with
# books, a grouping of books by author and a selection sorted by year.

if {[llength $argv] > 0} {
    load [lindex $argv 0] Dv7tcl
} else {
    package require Dv7tcl
}

dv::file open lib
dv::view layout lib.books {title author year:I copies:I}
dv::view layout lib.loans {title member}

foreach {title author year copies} {
    "Bleak House"             Dickens 1853 2
    "Emma"                    Austen  1815 1
    "Great Expectations"      Dickens 1861 3
    "Middlemarch"             Eliot   1871 1
    "Persuasion"              Austen  1817 2
    "Silas Marner"            Eliot   1861 1
    "The Mill on the Floss"   Eliot   1860 2
} {
    dv::row append lib.books title $title author $author year $year copies $copies
}
foreach {title member} {
    "Emma" Rosa   "Middlemarch" Tomas   "Great Expectations" Rosa
    "Persuasion" Ines   "Emma" Ines
} {
    dv::row append lib.loans title $title member $member
}

# An object stands for one view; its subcommands take plain row numbers, or end.
set books [dv::view open lib.books]
puts "[$books size] books with properties [$books properties]"
puts "the last one: [$books get end title], [$books get end author] [$books get end year]"
puts ""

# A hashed view finds a row by its key (the first property) in one probe; its hash table
# lives in a view of its own, here an in-memory one.
set byTitle [$books view hash [dv::view new]]
foreach title {"Persuasion" "Dracula"} {
    if {[catch {$byTitle find title $title} row]} {
        puts "no book called $title"
    } else {
        puts "$title is row $row: by [$byTitle get $row author], [$byTitle get $row copies] copies"
    }
}
puts ""

# A join pairs each loan with the book rows of the same title.
set loans [dv::view open lib.loans]
set lent [$loans view join $books title]
puts "loans with their books:"
$lent loop i {
    puts [format "  %-6s %-20s %s" [$lent get $i member] [$lent get $i title] \
              [$lent get $i author]]
}
puts ""

# Grouping by author gives one row per author, with that author's books as a subview.
set byAuthor [[$books view project author title year] view groupby works:V author]
puts "books by author:"
$byAuthor loop i {
    set works [$byAuthor open $i works]
    set titles {}
    $works loop j { lappend titles "[$works get $j title] ([$works get $j year])" }
    puts "  [$byAuthor get $i author]: [join $titles {, }]"
}
puts ""

# Selections take dv::select's arguments and give a new object on the matches: sorted,
# the rows themselves; unsorted, their row numbers (property "index"), which a map turns
# back into rows.
set sorted [$books select -min year 1850 -sort year]
puts "books from 1850 on, oldest first:"
$sorted loop i {
    puts "  [$sorted get $i year] [$sorted get $i title]"
}
set rows [$books select author Eliot]
set eliot [$books view map $rows]
set titles {}
$eliot loop i { lappend titles [$eliot get $i title] }
puts "Eliot's books are rows [join [dv::select lib.books author Eliot] {, }]: [join $titles {; }]"

# Derived views follow their source: a book added now is found through the hashed view.
$byTitle insert end title "Sense and Sensibility" author Austen year 1811 copies 1
puts ""
puts "after adding one: [$books size] books, and the hash finds row\
      [$byTitle find title {Sense and Sensibility}]"

foreach obj [info commands view*] { rename $obj {} }
dv::file close lib
