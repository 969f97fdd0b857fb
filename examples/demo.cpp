// demo.cpp -- a tour of in-memory views: typed columns, a nested view per row, rows
// added, read, changed, compared, moved and removed, and a dependent that is told of
// every change before and after it happens.

#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "dv7.h"

namespace {

// These objects live for the whole run because a cell reference such as pId(row) keeps a pointer
// to its property object, which must outlive it.
c7_IntProp pId("id");
c7_StringProp pName("name");
c7_LongProp pPopulation("population");
c7_FloatProp pShare("share");
c7_DoubleProp pArea("area");
c7_BytesProp pCode("code");
c7_ViewProp pCities("cities");
c7_StringProp pCity("city");
c7_IntProp pRank("rank");

// A dependent sequence with no rows of its own: it only listens to its parent.
class Listener : public c7_Sequence {
 public:
  int NumRows() const override { return 0; }
  int NumHandlers() const override { return 0; }
  c7_Handler& NthHandler(int) const override { abort(); }  // it has no columns
  const c7_Sequence* HandlerContext(int) const override { return this; }
  // The -1 here and the null from CreateHandler are how a sequence answers that it takes no new
  // columns.
  int AddHandler(c7_Handler*) override { return -1; }
  c7_Handler* CreateHandler(const c7_Property&) override { return 0; }
  void SetNumRows(int) override {}

  // Null means there is nobody further to tell: a notifier is returned only by a dependent that
  // has dependents of its own.
  c7_Notifier* PreChange(c7_Notifier& change) override {
    printf("    (listener) about to: %s\n", Describe(change).c_str());
    return 0;
  }
  void PostChange(c7_Notifier& change) override {
    printf("    (listener) done:     %s\n", Describe(change).c_str());
  }

 private:
  // The accessors mean different things per kind, so Kind() is tested first. The return converts
  // the local array to a std::string, which copies it before it goes out of scope.
  static std::string Describe(const c7_Notifier& change) {
    char text[120];
    switch (change.Kind()) {
      case c7_Notifier::kSetAt:
        snprintf(text, sizeof text, "replace row %d", change.Index());
        break;
      case c7_Notifier::kInsertAt:
        snprintf(text, sizeof text, "insert %d row(s) at %d", change.Count(), change.Index());
        break;
      case c7_Notifier::kRemoveAt:
        snprintf(text, sizeof text, "remove %d row(s) at %d", change.Count(), change.Index());
        break;
      // For a move, Count() is the destination position and not a number of rows: Move(0, 3)
      // prints "move row 0 before row 3", where 3 may be one past the last row.
      case c7_Notifier::kMove:
        snprintf(text, sizeof text, "move row %d before row %d", change.Index(),
                 change.Count());
        break;
      case c7_Notifier::kSet:
        snprintf(text, sizeof text, "set one cell of row %d", change.Index());
        break;
      default: snprintf(text, sizeof text, "(nothing)");
    }
    return text;
  }
};

// The type letter must pick the matching typed property, since nothing checks that the two agree.
// Each typed property is a temporary that its cell reference points to, so the value is read
// within the same expression. The casts matter too: they turn the reference object into a plain
// value that snprintf can take.
std::string CellText(const c7_View& view, int row, const c7_Property& prop) {
  char text[64];
  switch (prop.Type()) {
    case 'I': snprintf(text, sizeof text, "%d", (int)c7_IntProp(prop)(view[row])); return text;
    case 'L':
      snprintf(text, sizeof text, "%lld", (long long)c7_LongProp(prop)(view[row]));
      return text;
    case 'F':
      snprintf(text, sizeof text, "%.3g", (double)c7_FloatProp(prop)(view[row]));
      return text;
    case 'D':
      snprintf(text, sizeof text, "%.1f", (double)c7_DoubleProp(prop)(view[row]));
      return text;
    case 'S': return std::string("\"") + (const char*)c7_StringProp(prop)(view[row]) + "\"";
    case 'B': {
      // The bytes may point into the column's memory, so they hold only while the view stays
      // unchanged.
      c7_Bytes bytes = c7_BytesProp(prop)(view[row]);
      std::string out = "<";
      for (int i = 0; i < bytes.Size(); ++i) {
        // Only the bytes after the first get a leading space: the two bytes of "NO" give <4E 4F>.
        snprintf(text, sizeof text, i ? " %02X" : "%02X", bytes.Contents()[i]);
        out += text;
      }
      return out + ">";
    }
    // Calls itself for each nested cell, so deeper subviews print too. The cities of Norway come
    // out as ["Oslo" 1; "Bergen" 2].
    case 'V': {
      c7_View sub = c7_ViewProp(prop)(view[row]);
      std::string out = "[";
      for (int r = 0; r < sub.GetSize(); ++r) {
        out += r ? "; " : "";
        for (int c = 0; c < sub.NumProperties(); ++c)
          out += (c ? " " : "") + CellText(sub, r, sub.NthProperty(c));
      }
      return out + "]";
    }
  }
  return "?";
}

void Show(const char* title, const c7_View& view) {
  printf("%s (%d rows)\n", title, view.GetSize());
  for (int r = 0; r < view.GetSize(); ++r) {
    printf("  %d:", r);
    for (int c = 0; c < view.NumProperties(); ++c) {
      const c7_Property& prop = view.NthProperty(c);
      printf(" %s=%s", prop.Name(), CellText(view, r, prop).c_str());
    }
    printf("\n");
  }
}

// A null second gives a one-row view. Add copies the row, so the same c7_Row can be refilled for
// the second city.
c7_View Cities(const char* first, const char* second) {
  // The outer parentheses make the comma the view's operator; without them it would start another
  // declaration.
  c7_View cities = (c7_View(pCity), pRank);
  c7_Row row;
  pCity(row) = first;
  pRank(row) = 1;
  cities.Add(row);
  if (second != 0) {
    pCity(row) = second;
    pRank(row) = 2;
    cities.Add(row);
  }
  return cities;
}

}  // namespace

int main() {
  printf("A view of countries with one column of each type:\n");
  // The order of the list is the column order, which also decides how rows compare: id counts
  // first.
  c7_View countries = (c7_View(pId), pName, pPopulation, pShare, pArea, pCode, pCities);
  printf("  structure: %d columns:", countries.NumProperties());
  for (int c = 0; c < countries.NumProperties(); ++c)
    printf(" %s:%c", countries.NthProperty(c).Name(), countries.NthProperty(c).Type());
  printf("\n\n");

  Listener listener;
  countries._seq->Attach(&listener);

  struct {
    int id;
    const char* name;
    long long people;
    double share, area;
    const char* code;
  } data[] = {
      {1, "Norway", 5500000LL, 0.0007, 385207.0, "NO"},
      {2, "India", 1428000000LL, 0.178, 3287263.0, "IN"},
      {3, "Chile", 19600000LL, 0.0024, 756102.0, "CL"},
  };
  printf("Adding three rows, each built in a c7_Row:\n");
  for (auto& d : data) {
    c7_Row row;
    pId(row) = d.id;
    pName(row) = d.name;
    pPopulation(row) = d.people;
    pShare(row) = d.share;
    pArea(row) = d.area;
    // The explicit size 2 stores the letters without the terminating NUL.
    pCode(row) = c7_Bytes(d.code, 2);
    countries.Add(row);
  }
  printf("\nGiving each row its nested view of cities:\n");
  pCities(countries[0]) = Cities("Oslo", "Bergen");
  pCities(countries[1]) = Cities("Delhi", "Mumbai");
  pCities(countries[2]) = Cities("Santiago", 0);
  printf("\n");
  Show("The countries", countries);

  printf("\nReading cells back:\n");
  printf("  %s has %lld people and %.1f km2; its first city is %s\n",
         (const char*)pName(countries[1]), (long long)pPopulation(countries[1]),
         (double)pArea(countries[1]), (const char*)pCity(((c7_View)pCities(countries[1]))[0]));

  printf("\nChanging a value (the listener hears of it):\n");
  pPopulation(countries[0]) = 5600000LL;
  printf("  Norway now has %lld people\n", (long long)pPopulation(countries[0]));

  printf("\nComparing rows (column by column, in column order):\n");
  printf("  row 0 < row 1: %s\n", countries[0] < countries[1] ? "yes" : "no");
  // The key has only a name column, so Find ignores the other columns and matches "Chile" in row
  // 2.
  c7_Row key;
  pName(key) = "CHILE";  // strings compare without regard to case
  int found = countries.Find(key);
  printf("  searching for name \"CHILE\" finds row %d\n", found);

  printf("\nMoving row 0 to the end (moves go through every column):\n");
  // The target is the row to insert before, so the row count (3) means the end: Norway, India,
  // Chile becomes India, Chile, Norway.
  countries._seq->Move(0, countries.GetSize());
  Show("After the move", countries);

  printf("\nRemoving the middle row:\n");
  countries.RemoveAt(1);
  Show("After the removal", countries);

  // Needed before main returns: the listener was declared after countries and is destroyed first,
  // which would leave its pointer in the list of dependents.
  countries._seq->Detach(&listener);
  printf("\nThe listener is detached; this change goes unheard:\n");
  pName(countries[0]) = "Republic of India";
  Show("Final", countries);
  return 0;
}
