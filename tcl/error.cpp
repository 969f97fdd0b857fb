// error.cpp -- the Tcl calls of a command, made through one object that keeps the first
// error: once a call failed, later calls are skipped and the first message stays.

#include "dv7tcl.h"

#include <limits.h>

/////////////////////////////////////////////////////////////////////////////
// Tcl

int Tcl::Fail(const char* msg, int code) {
  if (_error != 0) return _error;
  if (msg != 0) Tcl_SetResult(interp, (char*)msg, TCL_VOLATILE);
  _error = code;
  return code;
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
  int value = 0;
  if (_error == 0) _error = Tcl_GetIntFromObj(interp, obj, &value);
  return _error == 0 ? value : 0;
}

int Tcl::tcl_GetLongFromObj(Tcl_Obj* obj) { return tcl_GetIntFromObj(obj); }

double Tcl::tcl_GetDoubleFromObj(Tcl_Obj* obj) {
  double value = 0;
  if (_error == 0) _error = Tcl_GetDoubleFromObj(interp, obj, &value);
  return _error == 0 ? value : 0;
}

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
  if (value < INT_MIN || value > INT_MAX) {
    Fail("integer value too large to represent");
    return 0;
  }
  return (int)value;
}

Tcl_Obj* Tcl::tcl_NewStringObj(const char* str, int length) {
  return Tcl_NewStringObj(str, length);
}
