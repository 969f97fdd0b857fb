// main.cpp -- an application of the installed engine: it sees dv7.h and the library only.
// Writes a datafile, reads it back through a second storage and prints what it found, so
// that a header or library that does not match the other fails here.
//
//   consumer FILE

#include <stdio.h>

#include "dv7.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: consumer FILE\n");
    return 2;
  }
  remove(argv[1]);
  const c7_StringProp name("name");
  const c7_IntProp age("age");
  {
    c7_Storage db(argv[1], kModeReadWrite);
    c7_View people = db.GetAs("people[name:S,age:I]");
    const char* names[] = {"Alice", "Bob", "Carol"};
    for (int i = 0; i < 3; ++i) {
      c7_Row row;
      name(row) = names[i];
      age(row) = 20 + 10 * i;
      people.Add(row);
    }
    if (!db.Commit()) {
      fprintf(stderr, "consumer: commit failed\n");
      return 1;
    }
  }
  c7_Storage db(argv[1], kModeReadOnly);
  c7_View people = db.View("people");
  int sum = 0;
  for (int i = 0; i < people.GetSize(); ++i) sum += age(people[i]);
  printf("consumer: %s, %d rows, ages %d, last %s\n", db.Description(), people.GetSize(), sum,
         (const char*)name(people[people.GetSize() - 1]));
  remove(argv[1]);
  return 0;
}
