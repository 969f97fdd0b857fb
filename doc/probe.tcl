if {[catch {package require doctools}]} {exit 1}; exit 0
