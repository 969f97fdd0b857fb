// Selections on keyed views (hashed, ordered, indexed, read-only over hashed) against the
// same selections on the plain view of the same rows: a keyed view may narrow the scan by
// a key, but must never change which rows a selection returns.  Scripts reach keyed
// views only through view objects, so the selector is driven here directly, in an
// interpreter of this program with the binding initialised in it.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "dv7tcl.h"

extern "C" int Dv7tcl_Init(Tcl_Interp* interp);

namespace {

const c7_IntProp pId("id");
const c7_StringProp pName("name");
const c7_BytesProp pCode("code");
const c7_LongProp pBig("big");

// One interpreter for the program, with the binding initialised in it.
Tcl_Interp* Interp() {
  static Tcl_Interp* interp = 0;
  if (interp == 0) {
    Tcl_FindExecutable(0);
    interp = Tcl_CreateInterp();
    if (Dv7tcl_Init(interp) != TCL_OK) ADD_FAILURE() << Tcl_GetStringResult(interp);
  }
  return interp;
}

// The row numbers dv::select reports for args (a Tcl list of the arguments after the
// path) on view, or its error message after "error: ".
std::string Select(const c7_View& view, const std::string& args) {
  Tcl_Interp* interp = Interp();
  MutexHold hold(interp);
  Tcl_Obj* list = Tcl_NewStringObj(args.c_str(), -1);
  KeepRef holdList(list);
  int objc = 0;
  Tcl_Obj** objv = 0;
  if (Tcl_ListObjGetElements(interp, list, &objc, &objv) != TCL_OK) return "bad list";
  Tcl_Obj* rows = Tcl_NewObj();
  KeepRef holdRows(rows);
  if (DvSelect(interp, view, objc, objv, rows, 0) != TCL_OK)
    return std::string("error: ") + Tcl_GetStringResult(interp);
  return Tcl_GetString(rows);
}

c7_Row Entry(int id, const std::string& name, const std::string& code, long long big) {
  c7_Row row;
  pId(row) = id;
  pName(row) = name.c_str();
  pCode(row) = c7_Bytes(code.data(), (int)code.size());
  pBig(row) = big;
  return row;
}

// Rows whose ids, names and codes repeat, names in mixed case, in random order.
c7_View RandomRows(std::mt19937& random, int count, bool uniqueIds) {
  static const char* const names[] = {"Bob", "bob", "BOB", "Ann", "ann", "Cy", "Dee", "dee"};
  c7_View view = (((pId, pName), pCode), pBig);
  std::vector<int> ids;
  for (int i = 0; i < count; ++i) ids.push_back(uniqueIds ? i * 3 : (int)(random() % 20));
  std::shuffle(ids.begin(), ids.end(), random);
  for (int i = 0; i < count; ++i) {
    std::string name = names[random() % 8] + std::to_string(random() % 3);
    std::string code(1, (char)('a' + random() % 4));
    view.Add(Entry(ids[i], name, code, (long long)(random() % 5) * 3000000000LL));
  }
  return view;
}

// Selections whose conditions a key could serve, and others that must not narrow.
std::vector<std::string> Selections(std::mt19937& random, const c7_View& data) {
  std::vector<std::string> out;
  for (int i = 0; i < 60; ++i) {
    int row = (int)(random() % data.GetSize());
    std::string id = std::to_string((int)pId(data[row]));
    std::string name = (const char*)pName(data[row]);
    std::string upper = name;
    for (char& c : upper) c = (char)toupper((unsigned char)c);
    c7_Bytes code = pCode(data[row]);
    std::string codeText((const char*)code.Contents(), code.Size());
    std::string big = std::to_string((long long)pBig(data[row]));
    std::string first = std::to_string(random() % data.GetSize());
    out.push_back("id " + id);
    out.push_back("-exact id " + id);
    out.push_back("-count 1 -exact id " + id);
    out.push_back("-first " + first + " id " + id);
    out.push_back("-first " + first + " -count 2 id " + id + " -sort name");
    out.push_back("name " + name);
    out.push_back("name " + upper);
    out.push_back("-exact name " + name);
    out.push_back("-exact name " + upper);
    out.push_back("{name id} " + id);
    out.push_back("{id name} " + name);
    out.push_back("id " + id + " name " + upper);
    out.push_back("-exact id " + id + " -exact name " + name);
    out.push_back("name " + name + " id " + id);
    out.push_back("code " + codeText + " id " + id);
    out.push_back("-exact code " + codeText);
    out.push_back("big " + big + " id " + id);
    out.push_back("id 0x" + std::to_string(0) + " -exact id " + id);
    out.push_back("id:L " + id);
    out.push_back("id abc");
    out.push_back("-exact id abc");
    out.push_back("id " + id + " -exact id 0" + id);
    out.push_back("-min id " + id + " -max id " + id);
    out.push_back("-rsort id -count 3 -exact name " + name);
  }
  return out;
}

// Every selection gives the same rows on the keyed view as on plain, a view of the same
// rows in the same order that cannot narrow.
void ExpectSameRows(const c7_View& keyed, const c7_View& plain,
                    const std::vector<std::string>& selections, const char* what) {
  ASSERT_EQ(plain.GetSize(), keyed.GetSize());
  int differing = 0;
  for (const std::string& args : selections) {
    std::string want = Select(plain, args);
    std::string got = Select(keyed, args);
    EXPECT_EQ(want, got) << what << ": " << args;
    if (want != got && ++differing > 10) return;
  }
}

// A plain copy of a view's rows, in its order.
c7_View PlainCopy(const c7_View& view) {
  c7_View copy = view.Clone();
  for (int i = 0; i < view.GetSize(); ++i) copy.Add(view[i]);
  return copy;
}

TEST(KeyedSelect, HashedViewsSelectWhatTheScanSelects) {
  std::mt19937 random(4711);
  c7_View data = RandomRows(random, 300, true);
  std::vector<std::string> selections = Selections(random, data);
  // Keyed on the integer, on the string (compared without regard to case by plain pairs,
  // while the hash is of the exact bytes), and on both.
  ExpectSameRows(data.Hash(c7_View(), 1), data, selections, "hashed on id");
  // A hashed view holds one row per key: every name once, "Bob0" and "bob0" being two.
  c7_View nameData = (((pName, pId), pCode), pBig);
  for (const char* base : {"Bob", "bob", "BOB", "Ann", "ann", "Cy", "Dee", "dee"})
    for (int digit = 0; digit < 3; ++digit) {
      c7_Row row = Entry((int)(random() % 5), base + std::to_string(digit), "c", 0);
      nameData.Add(row);
    }
  ExpectSameRows(nameData.Hash(c7_View(), 1), nameData, Selections(random, nameData),
                 "hashed on name");
  ExpectSameRows(data.Hash(c7_View(), 2), data, selections, "hashed on id and name");
  ExpectSameRows(data.Hash(c7_View(), 1).ReadOnly(), data, selections,
                 "read-only over hashed on id");
}

TEST(KeyedSelect, OrderedAndIndexedViewsSelectWhatTheScanSelects) {
  std::mt19937 random(815);
  c7_View rows = RandomRows(random, 300, false);
  c7_View sorted = PlainCopy(rows.SortOn(pId));
  std::vector<std::string> selections = Selections(random, sorted);
  ExpectSameRows(sorted.Ordered(1), sorted, selections, "ordered on id");
  c7_View byName = PlainCopy(rows.SortOn(pName));
  c7_View nameFirst = PlainCopy(byName.Project((((pName, pId), pCode), pBig)));
  ExpectSameRows(nameFirst.Ordered(1), nameFirst, Selections(random, nameFirst),
                 "ordered on name");
  ExpectSameRows(rows.Indexed(c7_View(c7_IntProp("row")), pId, false), rows, selections,
                 "indexed on id");
  ExpectSameRows(rows.Indexed(c7_View(c7_IntProp("row")), pName, false), rows, selections,
                 "indexed on name");
}

// The narrowing is real: after a change made to the data behind the hashed view's back,
// its map no longer finds the changed row by its new key, and a key condition then misses
// it, while a condition that may not narrow still scans every row.
TEST(KeyedSelect, KeyConditionsNarrowThroughTheMap) {
  c7_View data = (((pId, pName), pCode), pBig);
  for (int i = 0; i < 10; ++i) data.Add(Entry(i, "n" + std::to_string(i), "c", i));
  c7_View hashed = data.Hash(c7_View(), 1);
  EXPECT_EQ("4", Select(hashed, "-exact id 4"));
  pId(data[4]) = 40;  // not through the hashed view: the map still files row 4 under 4
  EXPECT_EQ("", Select(hashed, "id 40"));
  EXPECT_EQ("4", Select(data, "id 40"));
  EXPECT_EQ("4", Select(hashed, "{id name} 40"));
  EXPECT_EQ("4", Select(hashed, "-glob id 40"));
}

// The count limits the matches, not the rows a key narrows the scan to.
TEST(KeyedSelect, CountAndFirstWithAKey) {
  c7_View data = (((pId, pName), pCode), pBig);
  for (int i = 0; i < 100; ++i) data.Add(Entry(i, "n", "c", 0));
  c7_View hashed = data.Hash(c7_View(), 1);
  struct Case {
    const char* args;
    const char* rows;
  } cases[] = {
      {"-count 1 id 57", "57"},
      {"-count 1 -exact id 99", "99"},
      {"-first 57 id 57", "57"},
      {"-first 58 id 57", ""},
      {"-first 99 -count 5 id 99", "99"},
      {"-first 100 id 99", ""},
      {"-count 0 id 5", ""},
      {"id 100", ""},
      {"id -1", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.rows, Select(hashed, c.args)) << c.args;
    EXPECT_EQ(c.rows, Select(data, c.args)) << c.args;
  }
}

}  // namespace
