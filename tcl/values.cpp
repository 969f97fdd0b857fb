// values.cpp -- the two Tcl value types (properties and cursors), the conversion of
// cells to and from Tcl values, and of structure descriptions to and from layout lists.

#include "dv7tcl.h"

#include <assert.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>

/////////////////////////////////////////////////////////////////////////////
// The value types

namespace {

// What a property value holds: the property, and the column it had in the view it was
// resolved for, so that checking the cache again costs no search.  The property comes
// first: the second word is a c7_Property* as well.
struct PropertyRep {
  PropertyRep(char type, const char* name, int column) : prop(type, name), column(column) {}
  c7_Property prop;
  int column;  // -1: the view had no such column
};

void FreePropertyInternalRep(Tcl_Obj* obj) {
  delete (PropertyRep*)obj->internalRep.twoPtrValue.ptr2;
  obj->typePtr = 0;
}

// A duplicate is a plain text value that resolves its property again when used.
void DupPropertyInternalRep(Tcl_Obj*, Tcl_Obj*) {}

// A property value never loses its string.
void UpdateStringOfProperty(Tcl_Obj*) {}

int SetPropertyFromAny(Tcl_Interp*, Tcl_Obj*) { return TCL_OK; }

void FreeCursorInternalRep(Tcl_Obj* obj) {
  MutexHold hold(0);
  AsPath(obj)->Refs(-1);
  obj->typePtr = 0;
}

void DupCursorInternalRep(Tcl_Obj* from, Tcl_Obj* to) {
  MutexHold hold(0);
  AsPath(from)->Refs(1);
  to->internalRep.twoPtrValue = from->internalRep.twoPtrValue;
  to->typePtr = &dvCursorType;
}

void UpdateStringOfCursor(Tcl_Obj* obj) {
  MutexHold hold(0);
  const char* text = AsPath(obj)->_text;
  int row = AsIndex(obj);
  size_t length = strlen(text);
  char* bytes = Tcl_Alloc((unsigned)(length + 16));
  memcpy(bytes, text, length);
  if (row >= 0)
    length += (size_t)snprintf(bytes + length, 16, "%s%d", length > 0 ? "!" : "", row);
  bytes[length] = 0;
  obj->bytes = bytes;
  obj->length = (int)length;
}

int SetCursorFromAnyProc(Tcl_Interp* interp, Tcl_Obj* obj) {
  return SetCursorFromAny(interp, obj);
}

}  // namespace

Tcl_ObjType dvPropertyType = {"dvProperty", FreePropertyInternalRep, DupPropertyInternalRep,
                              UpdateStringOfProperty, SetPropertyFromAny};

Tcl_ObjType dvCursorType = {"dvCursor", FreeCursorInternalRep, DupCursorInternalRep,
                            UpdateStringOfCursor, SetCursorFromAnyProc};

namespace {

// The column of prop in view, starting from the column it was found in last time.
int ColumnOf(const c7_View& view, const c7_Property& prop, int lastColumn) {
  if (lastColumn >= 0 && lastColumn < view.NumProperties() &&
      view.NthProperty(lastColumn).GetId() == prop.GetId())
    return lastColumn;
  return view.FindProperty(prop.GetId());
}

// Whether a property resolved before for the view at the same address still holds.  A
// sequence freed and another made at the same address must not inherit the type, nor
// may a view whose columns changed: without a suffix the type follows the view's own
// column.
bool StillHolds(PropertyRep& rep, const c7_View& view, bool suffix) {
  if (suffix) return true;
  int column = ColumnOf(view, rep.prop, rep.column);
  if (column >= 0 && view.NthProperty(column).Type() != rep.prop.Type()) return false;
  rep.column = column;
  return true;
}

// The property text (length bytes, with a type suffix or not) stands for in view.
PropertyRep* Resolve(const char* text, int length, bool suffix, const c7_View& view) {
  char type = 'S';
  c7_String name;
  int column = -1;
  if (suffix) {
    type = text[length - 1];
    name = c7_String(text, length - 2);
  } else {
    name = c7_String(text, length);
    column = view.FindPropIndexByName(name);
    if (column >= 0) type = view.NthProperty(column).Type();
  }
  return new PropertyRep(type, name, column);
}

// A script that uses one literal both as a property name and as a variable name, as in
// lassign [dv::get $c id name] id name, would make the value switch between Tcl's
// variable-name form and a property at every call, and both would be resolved again
// each time.  Such values keep Tcl's form; their properties are remembered here, by
// text and view, in a small table indexed by a hash of the text.  Used under the
// binding lock only.
struct RecentProperty {
  c7_Sequence* key;
  c7_String text;
  PropertyRep* rep;  // null while the entry is unused
};
enum { kRecentProperties = 64 };
RecentProperty recentProperties[kRecentProperties];

bool IsVariableName(const Tcl_ObjType* type) {
  // Tcl does not register these types, so they are known by name; the first match of
  // each is remembered, and later calls compare pointers.
  static const Tcl_ObjType* known[2];
  if (type == known[0] || type == known[1]) return true;
  int which = strcmp(type->name, "parsedVarName") == 0  ? 0
              : strcmp(type->name, "localVarName") == 0 ? 1
                                                        : -1;
  if (which < 0) return false;
  known[which] = type;
  return true;
}

const c7_Property& RecentPropertyFor(const char* text, int length, bool suffix,
                                     const c7_View& view) {
  unsigned hash = 2166136261u;
  for (int i = 0; i < length; ++i) hash = (hash ^ (t7_byte)text[i]) * 16777619u;
  RecentProperty& entry = recentProperties[hash % kRecentProperties];
  if (entry.rep != 0 && entry.key == view._seq && entry.text.GetLength() == length &&
      memcmp((const char*)entry.text, text, (size_t)length) == 0 &&
      StillHolds(*entry.rep, view, suffix))
    return entry.rep->prop;
  delete entry.rep;
  entry.rep = Resolve(text, length, suffix, view);
  entry.key = view._seq;
  entry.text = c7_String(text, length);
  return entry.rep->prop;
}

}  // namespace

const c7_Property* CachedProperty(Tcl_Obj* obj, const c7_View& view) {
  if (obj->typePtr != &dvPropertyType || obj->internalRep.twoPtrValue.ptr1 != view._seq)
    return 0;
  int length;
  const char* text = Tcl_GetStringFromObj(obj, &length);
  PropertyRep& cached = *(PropertyRep*)obj->internalRep.twoPtrValue.ptr2;
  return StillHolds(cached, view, length > 2 && text[length - 2] == ':') ? &cached.prop : 0;
}

const c7_Property& AsProperty(Tcl_Obj* obj, const c7_View& view) {
  const c7_Property* cached = CachedProperty(obj, view);
  if (cached != 0) return *cached;
  c7_Sequence* key = view._seq;
  int length;
  const char* text = Tcl_GetStringFromObj(obj, &length);
  bool suffix = length > 2 && text[length - 2] == ':';
  if (obj->typePtr != 0 && obj->typePtr != &dvPropertyType && IsVariableName(obj->typePtr))
    return RecentPropertyFor(text, length, suffix, view);
  PropertyRep* rep = Resolve(text, length, suffix, view);
  if (obj->typePtr != 0 && obj->typePtr->freeIntRepProc != 0) obj->typePtr->freeIntRepProc(obj);
  obj->typePtr = &dvPropertyType;
  obj->internalRep.twoPtrValue.ptr1 = key;
  obj->internalRep.twoPtrValue.ptr2 = rep;
  return rep->prop;
}

int SetCursorFromAny(Tcl_Interp* interp, Tcl_Obj* obj) {
  MutexHold hold(interp);
  if (obj->typePtr == &dvCursorType && AsPath(obj)->IsCurrent()) return TCL_OK;
  DvWorkspace* ws = interp != 0 ? (DvWorkspace*)Tcl_GetAssocData(interp, kAssocKey, 0) : 0;
  if (ws == 0) {
    if (interp == 0) return TCL_ERROR;
    return SetError(interp, "no view paths in this interpreter", "DV DISPATCH");
  }
  // A stale cursor is parsed again from its text (made from the old form when it has
  // none).  The new path exists before the old one is released, so that a temporary row
  // is never without a path naming it in between.
  const char* text = Tcl_GetString(obj);
  DvPath* path = ws->AddPath(text, interp);
  int row = IsDigit(*text) ? LeadingNumber(text) : -1;
  if (obj->typePtr != 0 && obj->typePtr->freeIntRepProc != 0) obj->typePtr->freeIntRepProc(obj);
  obj->typePtr = &dvCursorType;
  AsIndexSet(obj, row);
  obj->internalRep.twoPtrValue.ptr2 = path;
  return TCL_OK;
}

/////////////////////////////////////////////////////////////////////////////
// Cell conversion

namespace {

// The text of a string cell: up to its first NUL, and never past its bytes (a damaged
// cell may lack the terminator).
int TextLength(const c7_Bytes& data) {
  if (data.Size() <= 0) return 0;
  const void* nul = memchr(data.Contents(), 0, (size_t)data.Size());
  return nul != 0 ? (int)((const t7_byte*)nul - data.Contents()) : data.Size();
}

// The engine drops a write that would take its column past what a column can hold (2^31
// - 1 bytes); the binding reports it instead of claiming the value was stored.
bool CanStore(Tcl_Interp* interp, const c7_RowRef& row, const c7_Property& prop,
              const c7_Bytes& data) {
  if (f7_CanSet(row, prop, data)) return true;
  SetError(interp, "view index is too large", "DV INDEX");
  return false;
}

// Writes the number get (a Tcl_Get*FromObj, or GetInt32 and GetInt64 below) reads from value
// into a cell through a typed reference; a value get refuses leaves the cell as it was.
template <class CellRef, class Stored, class Number>
int SetNumber(Tcl_Interp* interp, const c7_RowRef& row, const c7_Property& prop, Tcl_Obj* value,
              int (*get)(Tcl_Interp*, Tcl_Obj*, Number*)) {
  Number number;
  if (get(interp, value, &number) != TCL_OK) return TCL_ERROR;
  Stored stored = (Stored)number;
  if (!CanStore(interp, row, prop, c7_Bytes(&stored, (int)sizeof stored))) return TCL_ERROR;
  CellRef cell(c7_Reference(row, prop));
  cell = number;
  return TCL_OK;
}

// The integer conversions of "I" and "L" cells: out of the cell's range fails, also where
// Tcl's own conversions would wrap.
int GetInt32(Tcl_Interp* interp, Tcl_Obj* value, int* out) {
  Tcl_WideInt number;
  if (GetIntegerInRange(interp, value, INT_MIN, INT_MAX, &number) != TCL_OK) return TCL_ERROR;
  *out = (int)number;
  return TCL_OK;
}

int GetInt64(Tcl_Interp* interp, Tcl_Obj* value, Tcl_WideInt* out) {
  return GetIntegerInRange(interp, value, LLONG_MIN, LLONG_MAX, out);
}

}  // namespace

Tcl_Obj* GetAsObj(const c7_RowRef& row, const c7_Property& prop, Tcl_Obj* into) {
  Tcl_Obj* obj = into != 0 ? into : Tcl_NewObj();
  c7_Reference ref(row, prop);
  switch (prop.Type()) {
    case 'I': Tcl_SetIntObj(obj, (int)c7_IntRef(ref)); break;
    case 'L': Tcl_SetWideIntObj(obj, (Tcl_WideInt)(long long)c7_LongRef(ref)); break;
    case 'F': Tcl_SetDoubleObj(obj, (double)c7_FloatRef(ref)); break;
    case 'D': Tcl_SetDoubleObj(obj, (double)c7_DoubleRef(ref)); break;
    case 'S': {
      c7_Bytes data;
      ref.GetData(data);
      int length = TextLength(data);
      Tcl_SetStringObj(obj, length > 0 ? (const char*)data.Contents() : "", length);
      break;
    }
    case 'B': {
      c7_Bytes data;
      ref.GetData(data);
      Tcl_SetByteArrayObj(obj, data.Contents(), data.Size());
      break;
    }
    case 'V': {
      c7_View sub = c7_ViewRef(ref);
      Tcl_SetIntObj(obj, sub.GetSize());
      break;
    }
    default:
      if (into == 0 || obj->refCount <= 0) {
        KeepRef drop(obj);
      }
      return 0;
  }
  return obj;
}

int SetAsObj(Tcl_Interp* interp, const c7_RowRef& row, const c7_Property& prop,
             Tcl_Obj* value) {
  c7_Reference ref(row, prop);
  switch (prop.Type()) {
    case 'I': return SetNumber<c7_IntRef, int, int>(interp, row, prop, value, GetInt32);
    case 'L':
      return SetNumber<c7_LongRef, long long, Tcl_WideInt>(interp, row, prop, value, GetInt64);
    case 'F':
      return SetNumber<c7_FloatRef, float, double>(interp, row, prop, value,
                                                   Tcl_GetDoubleFromObj);
    case 'D':
      return SetNumber<c7_DoubleRef, double, double>(interp, row, prop, value,
                                                     Tcl_GetDoubleFromObj);
    case 'S': {
      int length;
      const char* text = Tcl_GetStringFromObj(value, &length);
      c7_Bytes data(text, length + 1);
      if (!CanStore(interp, row, prop, data)) return TCL_ERROR;
      ref.SetData(data);
      return TCL_OK;
    }
    case 'B': {
      int length;
      const unsigned char* bytes = Tcl_GetByteArrayFromObj(value, &length);
      c7_Bytes data(bytes, length);
      if (!CanStore(interp, row, prop, data)) return TCL_ERROR;
      ref.SetData(data);
      return TCL_OK;
    }
    default: return SetError(interp, "unsupported property type", "DV TYPE");
  }
}

/////////////////////////////////////////////////////////////////////////////
// Structure descriptions and layout lists

c7_String RixToTclDesc(const char* description) {
  // No step turns one input character into more than three output characters.
  size_t capacity = 3 * strlen(description) + 100;
  char* out = new char[capacity];
  size_t n = 0;
  const char* in = description;
  for (;;) {
    size_t nameStart = n;
    while (IsNameChar((t7_byte)*in)) out[n++] = *in++;
    if (n >= 2 && out[n - 2] == ':' && out[n - 1] == 'S')
      n -= 2;  // string properties are shown without a type
    char c = *in;
    if (c == 0) break;
    ++in;
    if (c == '[') {
      memmove(out + nameStart + 1, out + nameStart, n - nameStart);
      out[nameStart] = '{';
      ++n;
      out[n++] = ' ';
      out[n++] = '{';
    } else if (c == ',') {
      out[n++] = ' ';
    } else if (c == ']') {
      out[n++] = '}';
      out[n++] = '}';
    }
    assert(n < capacity);
  }
  c7_String result(out, (int)n);
  delete[] out;
  return result;
}

Tcl_Obj* Tcl::GetValue(const c7_RowRef& row, const c7_Property& prop, Tcl_Obj* into) {
  Tcl_Obj* obj = GetAsObj(row, prop, into);
  if (obj == 0) Fail("unsupported property type", "DV TYPE");
  return obj;
}

int Tcl::SetResultValue(const c7_RowRef& row, const c7_Property& prop) {
  // A command invoked from a script starts with a new empty result that nobody else
  // holds: filling it saves making one value and freeing the other.
  Tcl_Obj* result = Tcl_GetObjResult(interp);
  Tcl_Obj* into = Tcl_IsShared(result) ? 0 : result;
  Tcl_Obj* value = GetValue(row, prop, into);
  if (value == 0 || value == into) return _error;
  return tcl_SetObjResult(value);
}

int Tcl::list2desc(Tcl_Obj* list, Tcl_Obj* out, int depth) {
  int count;
  Tcl_Obj** elems;
  if (Tcl_ListObjGetElements(0, list, &count, &elems) != TCL_OK || count == 0) return _error;
  // This list is level depth + 2 of the storage's structure, below the root's list and
  // the view's.  The engine keeps no deeper structure, so a deeper layout would be stored
  // cut short; the bound also keeps a hostile layout from exhausting the stack.
  if (depth + 2 > kMaxLayoutDepth) return Fail("layout is nested too deeply", "DV ARGS");
  for (int i = 0; i < count; ++i) {
    Tcl_AppendToObj(out, i == 0 ? "[" : ",", 1);
    Tcl_Obj* name = 0;
    if (Tcl_ListObjIndex(0, elems[i], 0, &name) != TCL_OK)
      continue;  // not itself a list: only its separator
    if (name != 0) Tcl_AppendObjToObj(out, name);
    Tcl_Obj* fields = 0;
    if (Tcl_ListObjIndex(0, elems[i], 1, &fields) == TCL_OK && fields != 0 &&
        list2desc(fields, out, depth + 1) != 0)
      return _error;
  }
  Tcl_AppendToObj(out, "]", 1);
  return _error;
}
