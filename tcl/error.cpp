// error.cpp -- the Tcl calls of a command, made through one object that keeps the first
// error: once a call failed, later calls are skipped and the first message stays.

#include "dv7tcl.h"

#include <ctype.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>

/////////////////////////////////////////////////////////////////////////////
// Errors and integers

int SetError(Tcl_Interp* interp, const char* msg, const char* code) {
  // TCL_VOLATILE makes Tcl copy the text, so msg may point into a temporary string, as the one
  // CheckType builds does.
  Tcl_SetResult(interp, (char*)msg, TCL_VOLATILE);
  Tcl_SetObjErrorCode(interp, Tcl_NewStringObj(code, -1));
  return TCL_ERROR;
}

int SetIntegerOverflow(Tcl_Interp* interp) {
  // Static storage is required: TCL_STATIC makes the interpreter keep this pointer after the
  // function returns.
  static const char msg[] = "integer value too large to represent";
  Tcl_SetResult(interp, (char*)msg, TCL_STATIC);
  Tcl_SetErrorCode(interp, "ARITH", "IOVERFLOW", msg, (char*)0);
  return TCL_ERROR;
}

// Both bounds are inclusive, and *out is written only when TCL_OK is returned.
int GetIntegerInRange(Tcl_Interp* interp, Tcl_Obj* obj, Tcl_WideInt low, Tcl_WideInt high,
                      Tcl_WideInt* out) {
  Tcl_WideInt value;
  if (Tcl_GetWideIntFromObj(interp, obj, &value) != TCL_OK) return TCL_ERROR;
  // A value that wrapped has the other sign than its text: the text of an integer is its
  // optional blanks, its optional sign and its digits.
  const char* text = Tcl_GetString(obj);
  while (isspace((unsigned char)*text)) ++text;
  bool negative = *text == '-';
  // If 18446744073709551615 arrives wrapped to -1, the text has no minus sign but the value is
  // negative, so it fails even though -1 lies within the int range. Zero passes with either sign.
  if ((negative && value > 0) || (!negative && value < 0) || value < low || value > high)
    return SetIntegerOverflow(interp);
  *out = value;
  return TCL_OK;
}

/////////////////////////////////////////////////////////////////////////////
// Tcl

int Tcl::Fail(const char* msg, const char* code) {
  if (_error != 0) return _error;
  _error = SetError(interp, msg, code);
  return _error;
}

// Records a failure without touching the interpreter's result, so a message already left there by
// the failing call stands.
int Tcl::Fail() {
  if (_error == 0) _error = TCL_ERROR;
  return _error;
}

bool Tcl::CheckType(const c7_View& view, const c7_Property& prop) {
  char type = prop.Type();
  // The zero test comes first because strchr would also match the string's terminating null.
  if (type == 0 || strchr("ILFDSB", type) == 0) return true;
  int column = view.FindProperty(prop.GetId());
  if (column < 0) return true;
  char stored = view.NthProperty(column).Type();
  // The exception works one way: asking for B on a stored S column passes, while asking for S on a
  // stored B column fails with "B, not S".
  if (stored == type || (type == 'B' && stored == 'S')) return true;
  char types[16];
  snprintf(types, sizeof types, "%c, not %c", stored, type);
  Fail(c7_String("property \"") + view.NthProperty(column).Name() + "\" is of type " + types,
       "DV TYPE");
  return false;
}

Tcl_Obj* Tcl::tcl_GetObjResult() { return Tcl_GetObjResult(interp); }

int Tcl::tcl_SetObjResult(Tcl_Obj* obj) {
  Tcl_SetObjResult(interp, obj);
  return _error;
}

int Tcl::tcl_ListObjLength(Tcl_Obj* obj) {
  if (_error != 0) return -1;
  int length = 0;
  _error = Tcl_ListObjLength(interp, obj, &length);
  // -1 marks failure, since 0 is the length of an empty list.
  return _error != 0 ? -1 : length;
}

void Tcl::tcl_ListObjAppendElement(Tcl_Obj* list, Tcl_Obj* elem) {
  if (elem == 0) {
    Fail();
    return;
  }
  if (_error != 0) {
    KeepRef drop(elem);  // a new element that is not appended must not leak
    return;
  }
  _error = Tcl_ListObjAppendElement(interp, list, elem);
}

bool Tcl::tcl_GetBooleanFromObj(Tcl_Obj* obj) {
  int value = 0;
  if (_error == 0) _error = Tcl_GetBooleanFromObj(interp, obj, &value);
  return _error == 0 && value != 0;
}

int Tcl::tcl_GetIntFromObj(Tcl_Obj* obj) {
  Tcl_WideInt value = 0;
  if (_error == 0) _error = GetIntegerInRange(interp, obj, INT_MIN, INT_MAX, &value);
  // The range check makes this cast lossless. A returned 0 may also mean failure, which only
  // _error tells apart.
  return _error == 0 ? (int)value : 0;
}

int Tcl::tcl_GetLongFromObj(Tcl_Obj* obj) { return tcl_GetIntFromObj(obj); }

double Tcl::tcl_GetDoubleFromObj(Tcl_Obj* obj) {
  double value = 0;
  if (_error == 0) _error = Tcl_GetDoubleFromObj(interp, obj, &value);
  return _error == 0 ? value : 0;
}

// The stride is the byte distance between names, so the table may be an array of structs. Tcl
// caches the table pointer in obj, so the table must outlive the call.
int Tcl::tcl_GetIndexFromObj(Tcl_Obj* obj, const char* const* table, const char* what,
                             int stride) {
  int index = -1;
  if (_error == 0)
    _error = Tcl_GetIndexFromObjStruct(interp, obj, table, stride, what, 0, &index);
  return _error == 0 ? index : -1;
}

int Tcl::tcl_ExprLongObj(Tcl_Obj* obj) {
  long value = 0;
  if (_error == 0) _error = Tcl_ExprLongObj(interp, obj, &value);
  if (_error != 0) return 0;
  // A long can be wider than an int: there, 2147483648 evaluates without error but is refused
  // here.
  if (value < INT_MIN || value > INT_MAX) {
    _error = SetIntegerOverflow(interp);
    return 0;
  }
  return (int)value;
}

Tcl_Obj* Tcl::tcl_NewStringObj(const char* str, int length) {
  return Tcl_NewStringObj(str, length);
}
