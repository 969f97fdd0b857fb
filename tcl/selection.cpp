// selection.cpp -- row selection: the selector behind dv::select and the select command
// of view objects, and dv::view restrict, which asks a hashed view where a key can be.

#include "dv7tcl.h"

#include <limits.h>
#include <string.h>

#include <algorithm>
#include <vector>

/////////////////////////////////////////////////////////////////////////////
// TclSelector

// In index order: a condition's kind is its option's index here.
const char* const TclSelector::kOptions[] = {"-min",    "-max",     "-exact",  "-glob",
                                             "-regexp", "-keyword", "-first",  "-count",
                                             "-sort",   "-rsort",   "-globnc", 0};

TclSelector::Condition::Condition(int kind, const c7_View& props, c7_PtrArray& resolved,
                                  Tcl_Obj* value)
    : _kind(kind), _props(props), _value(value), _validPattern(true), _inRange(false) {
  for (int i = 0; i < resolved.GetSize(); ++i) _resolved.Add(resolved.GetAt(i));
  resolved.SetSize(0);
}

TclSelector::Condition::~Condition() {
  for (int i = 0; i < _keys.GetSize(); ++i) delete (c7_Row*)_keys.GetAt(i);
  for (int i = 0; i < _resolved.GetSize(); ++i) delete (c7_Property*)_resolved.GetAt(i);
}

TclSelector::TclSelector(Tcl_Interp* interp, const c7_View& view)
    : _interp(interp), _view(view), _temp(0), _first(0), _count(-1), _directText(false) {}

TclSelector::~TclSelector() {
  for (int i = 0; i < _conditions.GetSize(); ++i) delete &NthCondition(i);
}

c7_View TclSelector::GetAsProps(Tcl_Obj* list) { return ResolveProps(list, 0); }

c7_View TclSelector::ResolveProps(Tcl_Obj* list, c7_PtrArray* resolved) {
  c7_View props;
  Tcl_Obj* elem = 0;
  // No interpreter: a malformed list names nothing and leaves no message.
  for (int i = 0; Tcl_ListObjIndex(0, list, i, &elem) == TCL_OK && elem != 0; ++i) {
    // A copy: resolving the next name may free this element's form.
    c7_Property prop = AsProperty(elem, _view);
    // A name given twice (also with another type suffix) is one property.
    if (props.FindProperty(prop.GetId()) >= 0) continue;
    props.AddProperty(prop);
    if (resolved != 0) resolved->Add(new c7_Property(prop));
  }
  return props;
}

int TclSelector::AddCondition(int kind, Tcl_Obj* properties, Tcl_Obj* value) {
  c7_PtrArray resolved;
  c7_View props = ResolveProps(properties, &resolved);
  // The condition takes the resolved properties over.
  if (resolved.GetSize() > 0) _conditions.Add(new Condition(kind, props, resolved, value));
  return TCL_OK;
}

namespace {

inline char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c; }

inline bool IsAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The n bytes at a and b are equal without regard to ASCII case.
bool SameNoCase(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

}  // namespace

bool TclSelector::MatchOneKeyword(const char* text, const char* keyword) {
  size_t n = strlen(keyword);
  if (n == 0) return true;
  size_t length = strlen(text);
  if (length < n) return false;
  const char* last = text + (length - n);
  char lower = LowerAscii(keyword[0]);
  char upper = lower >= 'a' && lower <= 'z' ? (char)(lower - 'a' + 'A') : lower;
  // Candidates: the start of the text, then every later position that holds the
  // keyword's first character (either case) just after a character that cannot be part
  // of a word.
  for (const char* p = text; p <= last;) {
    if (SameNoCase(p, keyword, n)) return true;
    const char* q = p + 1;
    while (q <= last && !((*q == lower || *q == upper) && !IsAsciiAlnum(q[-1]))) ++q;
    p = q;
  }
  return false;
}

bool TclSelector::MatchOneString(int kind, const char* cell, const char* pattern) {
  switch (kind) {
    case kExact: return strcmp(cell, pattern) == 0;
    case kGlob: return Tcl_StringMatch(cell, pattern) != 0;
    case kRegexp: {
      int rc = Tcl_RegExpMatch(_interp, cell, pattern);
      // An invalid pattern matches no row; the message the routine left is not the
      // selection's result.
      if (rc < 0) Tcl_ResetResult(_interp);
      return rc == 1;
    }
    case kKeyword: return MatchOneKeyword(cell, pattern);
    case kGlobNc: return Tcl_StringCaseMatch(cell, pattern, 1) != 0;
    default: return false;
  }
}

const char* TclSelector::CellText(const c7_RowRef& row, const c7_Property& prop) {
  c7_Bytes data;
  if (!c7_Reference(row, prop).GetData(data) || data.Size() <= 0) return "";
  const char* text = (const char*)data.Contents();
  // A string cell ends in its zero byte; one that lacks it (damaged data) is taken whole,
  // as its Tcl form would be.  Bytes the reader holds itself go when it does: copied.
  const char* nul = (const char*)memchr(text, 0, (size_t)data.Size());
  if (nul != 0 && !data.IsOwned()) return text;
  _textCopy = c7_String(text, nul != 0 ? (int)(nul - text) : data.Size());
  return _textCopy;
}

void TclSelector::Prepare() {
  // A string condition reads a string cell's text where it lies, without making its Tcl
  // form in the scratch value, unless a type without a Tcl form is compared too: that one
  // sees what the scratch value held before, which must then be the last cell's form.
  _directText = true;
  for (int i = 0; i < _conditions.GetSize(); ++i) {
    Condition& cond = NthCondition(i);
    for (int k = 0; k < cond._resolved.GetSize(); ++k)
      if (cond.Prop(k).Type() == 0 || strchr("IFLDSBV", cond.Prop(k).Type()) == 0)
        _directText = false;
  }
  for (int i = 0; i < _conditions.GetSize(); ++i) {
    Condition& cond = NthCondition(i);
    if (cond._kind == kPlain || cond._kind == kMin || cond._kind == kMax) {
      if (cond._keys.GetSize() > 0) continue;  // prepared already
      // The value is converted once per property instead of once per row: the same
      // conversion gives the same key every time.
      for (int k = 0; k < cond._resolved.GetSize(); ++k) {
        const c7_Property& prop = cond.Prop(k);
        c7_Row* key = new c7_Row;
        if (SetAsObj(_interp, *key, prop, cond._value) != TCL_OK) {
          delete key;
          key = 0;
          Tcl_ResetResult(_interp);  // not a failure of the selection
        }
        cond._keys.Add(key);
      }
    } else if (cond._kind == kRegexp) {
      // Compiled once here, so that an invalid pattern is found once rather than at
      // every row; a valid one is then served from the interpreter's cache of compiled
      // expressions.
      cond._validPattern = Tcl_RegExpCompile(_interp, Tcl_GetString(cond._value)) != 0;
      if (!cond._validPattern) Tcl_ResetResult(_interp);
    }
  }
}

bool TclSelector::Match(const c7_RowRef& row) {
  c7_Cursor cursor = &row;
  for (int i = 0; i < _conditions.GetSize(); ++i) {
    Condition& cond = NthCondition(i);
    if (cond._inRange) continue;  // judged by the range filter the rows came from
    bool holds = false;
    int props = cond._resolved.GetSize();
    switch (cond._kind) {
      case kPlain:
      case kMin:
      case kMax:
        for (int k = 0; k < props && !holds; ++k) {
          c7_Row* key = k < cond._keys.GetSize() ? (c7_Row*)cond._keys.GetAt(k) : 0;
          // A value that is not of the property's type fails the condition at once,
          // whatever the properties after it would say.
          if (key == 0) return false;
          // The engine's row order over the key's one property: strings without regard
          // to case, numbers by value.
          c7_Cursor keyCursor = &*key;
          int diff = keyCursor._seq->Compare(keyCursor._index, cursor);
          holds = cond._kind == kPlain ? diff == 0 : cond._kind == kMin ? diff <= 0 : diff >= 0;
        }
        break;
      case kRegexp:
        if (!cond._validPattern) return false;
        // fall through
      default: {
        const char* pattern = Tcl_GetString(cond._value);
        for (int k = 0; k < props && !holds; ++k) {
          const c7_Property& prop = cond.Prop(k);
          if (_directText && prop.Type() == 'S') {
            holds = MatchOneString(cond._kind, CellText(row, prop), pattern);
            continue;
          }
          // A type without a Tcl form leaves the scratch value as it was.
          GetAsObj(row, prop, _temp);
          holds = MatchOneString(cond._kind, Tcl_GetString(_temp), pattern);
        }
        break;
      }
    }
    if (!holds) return false;
  }
  return true;
}

namespace {

// Whether a condition may narrow the scan through a keyed view: the rows it matches
// must be exactly rows whose cell holds the bytes the key holds, because a hashed view
// finds a key by the hash of its bytes and an ordered view by the type's order, which
// byte equality implies.  So: one property (a condition on several is a disjunction,
// which no single key stands for), of the type the view stores it as, and a comparison
// that pins the bytes: integers and byte strings, compared by value (plain) or by their
// Tcl text (-exact).  Plain string pairs compare without regard to case while the hash
// of "Bob" is not that of "bob"; the text of a string cell ends at its first zero byte
// while the hash takes every byte; the text of a float or double depends on
// tcl_precision, and -0.0 equals 0.0: none of them qualifies.
bool NarrowsByKey(const TclSelector::Condition& cond, const c7_View& view, int& column) {
  if (cond._kind != TclSelector::kPlain && cond._kind != TclSelector::kExact) return false;
  if (cond._resolved.GetSize() != 1) return false;
  const c7_Property& prop = cond.Prop(0);
  column = view.FindProperty(prop.GetId());
  if (column < 0 || view.NthProperty(column).Type() != prop.Type()) return false;
  char type = prop.Type();
  return type == 'I' || type == 'L' || type == 'B';
}

}  // namespace

void TclSelector::ExactKeyProps(const c7_RowRef& key) {
  // Keyed views take the key's columns by position, in their own column order: the key
  // is written in the view's column order, whatever order the conditions came in.
  std::vector<std::pair<int, int> > order;  // (column, condition)
  for (int i = 0; i < _conditions.GetSize(); ++i) {
    int column = -1;
    if (NarrowsByKey(NthCondition(i), _view, column))
      order.push_back(std::make_pair(column, i));
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const std::pair<int, int>& a, const std::pair<int, int>& b) {
                     return a.first < b.first;
                   });
  for (size_t j = 0; j < order.size(); ++j) {
    Condition& cond = NthCondition(order[j].second);
    const c7_Property& prop = cond.Prop(0);
    // A value that does not convert matches no row anyway; its property stays unset.
    if (SetAsObj(_interp, key, prop, cond._value) != TCL_OK) Tcl_ResetResult(_interp);
  }
}

bool TclSelector::RangeBounds(c7_Row& low, c7_Row& high) {
  c7_View lowProps = low.Container(), highProps = high.Container();
  bool any = false;
  for (int i = 0; i < _conditions.GetSize(); ++i) {
    Condition& cond = NthCondition(i);
    cond._inRange = false;
    if ((cond._kind != kMin && cond._kind != kMax) || cond._resolved.GetSize() != 1) continue;
    const c7_Property& prop = cond.Prop(0);
    // The filter compares a bound with the row's cell by the bound's type, as Match does,
    // and reads the same bytes when the view stores the property as that type (or lacks
    // it: both then take the bound type's default).
    int column = _view.FindProperty(prop.GetId());
    if (column >= 0 && _view.NthProperty(column).Type() != prop.Type()) continue;
    if (cond._keys.GetAt(0) == 0) continue;  // fails every row: Match says so at once
    c7_Row& bound = cond._kind == kMin ? low : high;
    c7_View& props = cond._kind == kMin ? lowProps : highProps;
    // A bound row holds one value per property: a second bound on one side stays a
    // condition for Match.
    if (props.FindProperty(prop.GetId()) >= 0) continue;
    if (SetAsObj(_interp, bound, prop, cond._value) != TCL_OK) {
      Tcl_ResetResult(_interp);
      continue;
    }
    cond._inRange = true;
    any = true;
  }
  return any;
}

int TclSelector::DoSelect(Tcl_Obj* list, c7_View* result) {
  for (int i = 0; i < _conditions.GetSize(); ++i) NthCondition(i)._inRange = false;
  int rows = _view.GetSize();
  int first = _first < 0 ? 0 : _first > rows ? rows : _first;
  long long limit = _count < 0 ? rows : _count;
  if (first + limit > rows) limit = rows - first;
  int count = (int)limit;

  _temp = Tcl_NewObj();
  KeepRef holdTemp(_temp);
  Prepare();

  // The rows to scan: from first to the end, unless a keyed view narrows them.  The
  // narrowing works on the range of rows, never on count, which limits the matches:
  // the key's rows may lie anywhere after first.
  int scanFrom = first;
  int scanCount = rows - first;
  bool narrowed = false;
  if (scanCount > 0 && count > 0) {
    c7_Row key;
    ExactKeyProps(key);
    if (key.Container().NumProperties() > 0) {
      narrowed = true;
      int pos = scanFrom, span = scanCount;
      if (_view.RestrictSearch(key, pos, span) < 0) {
        scanCount = 0;
      } else {
        // Kept within the range asked for, whatever the view answered.
        long long from = pos > scanFrom ? pos : scanFrom;
        long long to = (long long)pos + (span > 0 ? span : 0);
        if (to > rows) to = rows;
        scanFrom = (int)from;
        scanCount = to > from ? (int)(to - from) : 0;
      }
    }
  }

  std::vector<int> matches;
  c7_Row low, high;
  int scanEnd = scanFrom + scanCount;
  // The range filter keeps a map of four bytes a row of the view, which no array holds
  // past 2^31 bytes: a larger view is scanned row by row, with the same result.
  const int kMaxFilterRows = INT_MAX / 4;
  if (!narrowed && scanCount == count && count > 0 && rows <= kMaxFilterRows &&
      RangeBounds(low, high)) {
    // Every row from first on may match (no count cuts the scan short, no key narrowed
    // it): the engine's range filter judges the range conditions in one pass over the
    // columns, and only its rows are tried on the others.
    c7_View inRange = _view.SelectRange(low, high);
    int candidates = inRange.GetSize();
    for (int j = 0; j < candidates; ++j) {
      int row = _view.GetIndexOf(inRange[j]);
      if (row >= scanFrom && row < scanEnd && Match(_view[row])) matches.push_back(row);
    }
  } else {
    for (int row = scanFrom; row < scanEnd && (int)matches.size() < count; ++row)
      if (Match(_view[row])) matches.push_back(row);
  }
  int found = (int)matches.size();

  // The index view, filled from the last match down: its column then takes the width of
  // the largest row number at the first write instead of widening as the numbers grow.
  c7_IntProp pIndex("index");
  bool sorting = found > 0 && _sortProps.NumProperties() > 0;
  c7_View index(pIndex);
  if (sorting || result != 0) {
    // No column holds more than INT_MAX bytes, so no more row numbers than this fit
    // (the largest take four bytes each).
    if (found > INT_MAX / 4) {
      _temp = 0;
      return SetError(_interp, "view index is too large", "DV INDEX");
    }
    index.SetSize(found);
    for (int j = found - 1; j >= 0; --j) pIndex(index[j]) = matches[j];
  }

  // When every row matched, the matches are the view itself in its own order: it is
  // sorted directly, which lets the sort read its columns from where they are stored
  // instead of through the remapping.
  c7_View sorted;
  c7_View remapped;
  if (sorting) {
    remapped = found == rows ? _view : _view.RemapWith(index);
    sorted = remapped.SortOnReverse(_sortProps, _sortDown);
  }

  if (list != 0) {
    // Appended a block at a time: the list grows in few steps, and a list longer than
    // Tcl allows fails with Tcl's message before its values have all been made.
    enum { kBlock = 4096 };
    Tcl_Obj* elems[kBlock];
    for (int j = 0; j < found;) {
      int n = 0;
      for (; n < kBlock && j < found; ++n, ++j) {
        int row = matches[j];
        if (sorting) {
          int pos = remapped.GetIndexOf(sorted[j]);
          row = pos >= 0 && pos < found ? matches[pos] : -1;
        }
        elems[n] = Tcl_NewIntObj(row);
      }
      int length = 0;
      if (Tcl_ListObjLength(_interp, list, &length) != TCL_OK ||
          Tcl_ListObjReplace(_interp, list, length, 0, n, elems) != TCL_OK) {
        for (int k = 0; k < n; ++k) {
          KeepRef drop(elems[k]);
        }
        _temp = 0;
        return TCL_ERROR;
      }
    }
  }
  if (result != 0) *result = sorting ? sorted : index;
  _temp = 0;
  return TCL_OK;
}

/////////////////////////////////////////////////////////////////////////////
// dv::select

int DvSelect(Tcl_Interp* interp, const c7_View& view, int objc, Tcl_Obj* const objv[],
             Tcl_Obj* rowList, c7_View* result) {
  TclSelector selector(interp, view);
  // Groups of two or three arguments; a single argument left over is ignored.
  int i = 0;
  while (objc - i >= 2) {
    Tcl_Obj* a = objv[i];
    Tcl_Obj* b = objv[i + 1];
    if (Tcl_GetString(a)[0] != '-') {
      selector.AddCondition(TclSelector::kPlain, a, b);
      i += 2;
      continue;
    }
    int option;
    if (Tcl_GetIndexFromObjStruct(interp, a, TclSelector::kOptions, sizeof(char*), "option", 0,
                                  &option) != TCL_OK)
      return TCL_ERROR;
    switch (option) {
      case TclSelector::kFirst:
      case TclSelector::kCount: {
        Tcl_WideInt number;
        if (GetIntegerInRange(interp, b, INT_MIN, INT_MAX, &number) != TCL_OK) return TCL_ERROR;
        (option == TclSelector::kFirst ? selector._first : selector._count) = (int)number;
        i += 2;
        break;
      }
      case TclSelector::kSort:
      case TclSelector::kRsort: {
        c7_View props = selector.GetAsProps(b);
        for (int k = 0; k < props.NumProperties(); ++k) {
          selector._sortProps.AddProperty(props.NthProperty(k));
          if (option == TclSelector::kRsort)
            selector._sortDown.AddProperty(props.NthProperty(k));
        }
        i += 2;
        break;
      }
      default:
        if (objc - i < 3) return SetError(interp, "not enough arguments", "DV ARGS");
        selector.AddCondition(option, b, objv[i + 2]);
        i += 3;
        break;
    }
  }
  return selector.DoSelect(rowList, result);
}

int DvTcl::SelectCmd() {
  c7_View view = asView(objv[1]);
  if (_error != 0) return _error;
  Tcl_Obj* rows = Tcl_NewObj();
  KeepRef hold(rows);
  if (DvSelect(interp, view, objc - 2, objv + 2, rows, 0) != TCL_OK) return Fail();
  return tcl_SetObjResult(rows);
}

/////////////////////////////////////////////////////////////////////////////
// dv::view restrict

int DvTcl::ViewRestrict() {
  if (objc < 6) return Fail("too few args", "DV ARGS");
  c7_View view = asView(objv[2]);
  if (_error != 0) return _error;
  // The hashed view rebuilds its table in the map view: a storage's root must keep its
  // one row, and a map that is the data itself would wipe the data.
  if (!CheckNotRoot(objv[3])) return _error;
  c7_View map = asView(objv[3]);
  if (_error != 0) return _error;
  if (map._seq == view._seq)
    return Fail("the map must be another view than the data", "DV ARGS");
  int keyCount = tcl_GetIntFromObj(objv[4]);
  if (_error != 0) return _error;
  // The hashed view has the view's properties.  Every key value names one of them: the
  // view has none for extra ones.  The key is made before the hashed view, whose table
  // is built in the map, so that a call that fails changes nothing.
  int keys = objc - 5;
  if (keys > view.NumProperties()) return Fail("more key values than properties", "DV ARGS");
  c7_Row key;
  for (int k = 0; k < keys; ++k) {
    c7_Property prop = view.NthProperty(k);
    _error = SetAsObj(interp, key, prop, objv[5 + k]);
    if (_error != 0) return _error;
  }
  c7_View hashed = view.Hash(map, keyCount);
  // Building the table may have resized the map: paths through its rows name others now.
  InvalidateRows(objv[3]);
  int pos = 0;
  int count = hashed.GetSize();
  int r = hashed.RestrictSearch(key, pos, count);
  Tcl_Obj* list = Tcl_NewObj();
  KeepRef hold(list);
  tcl_ListObjAppendElement(list, Tcl_NewIntObj(r));
  tcl_ListObjAppendElement(list, Tcl_NewIntObj(pos));
  tcl_ListObjAppendElement(list, Tcl_NewIntObj(count));
  return tcl_SetObjResult(list);
}
