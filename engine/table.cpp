// table.cpp -- growable arrays: a byte block in 64-byte units and its typed views.

#include <assert.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "univ.h"

namespace {

// The byte length of count elements of unit bytes.  A block's length is an int: more
// than that is more memory than an array can hold, and ends the process as a failed
// allocation does rather than wrap into a short block that later writes would overrun.
// The engine refuses row counts its arrays cannot hold before it asks for them.
int ByteLength(long long count, int unit) {
  long long bytes = count * unit;
  if (bytes > INT_MAX) f7_OutOfMemory();
  return (int)bytes;
}

}  // namespace

/////////////////////////////////////////////////////////////////////////////
// c7_BaseArray
//
// Invariant: _data holds exactly ceil(_size / 64) * 64 bytes, or is null when _size is 0.
// There is no capacity field; the unit count is recomputed from the length.

c7_BaseArray::c7_BaseArray() : _data(0), _size(0) {}

c7_BaseArray::~c7_BaseArray() { SetLength(0); }

void c7_BaseArray::SetLength(int n) {
  assert(n >= 0);
  int oldSize = _size;
  // (length - 1) >> 6 is the index of the last unit in use, -1 for an empty array: the
  // block changes only when that index does, so lengths that move inside one unit never
  // touch the heap.
  if (((oldSize - 1) >> 6) != ((n - 1) >> 6)) {
    size_t bytes = ((size_t)n + 63) & ~(size_t)63;
    if (_data == 0) {
      _data = (char*)f7_Alloc(bytes);
    } else if (bytes == 0) {
      free(_data);
      _data = 0;
    } else {
      _data = (char*)f7_Realloc(_data, bytes);
    }
  }
  _size = n;
  if (n > oldSize) memset(_data + oldSize, 0, (size_t)(n - oldSize));
}

void c7_BaseArray::Grow(int n) {
  if (n > _size) SetLength(n);
}

void c7_BaseArray::InsertAt(int off, int count) {
  assert(0 <= off && off <= _size && count >= 0);
  if (count <= 0) return;
  int oldSize = _size;
  SetLength(ByteLength((long long)oldSize + count, 1));
  memmove(_data + off + count, _data + off, (size_t)(oldSize - off));
}

void c7_BaseArray::RemoveAt(int off, int count) {
  assert(0 <= off && count >= 0 && off + count <= _size);
  if (count <= 0) return;
  memmove(_data + off, _data + off + count, (size_t)(_size - off - count));
  SetLength(_size - count);
}

/////////////////////////////////////////////////////////////////////////////
// c7_DWordArray

void c7_DWordArray::SetSize(int n, int) { _base.SetLength(ByteLength(n, 4)); }

int c7_DWordArray::Add(int v) {
  int index = GetSize();
  _base.SetLength(ByteLength(index + 1LL, 4));
  SetAt(index, v);
  return index;
}

void c7_DWordArray::InsertAt(int i, int v, int count) {
  _base.InsertAt(i * 4, ByteLength(count, 4));
  for (int k = 0; k < count; ++k) SetAt(i + k, v);
}

void c7_DWordArray::RemoveAt(int i, int count) { _base.RemoveAt(i * 4, count * 4); }

/////////////////////////////////////////////////////////////////////////////
// c7_PtrArray

static const int kPtrSize = (int)sizeof(void*);

void c7_PtrArray::SetSize(int n, int) { _base.SetLength(ByteLength(n, kPtrSize)); }

int c7_PtrArray::Add(void* v) {
  int index = GetSize();
  _base.SetLength(ByteLength(index + 1LL, kPtrSize));
  SetAt(index, v);
  return index;
}

void c7_PtrArray::InsertAt(int i, void* v, int count) {
  _base.InsertAt(i * kPtrSize, ByteLength(count, kPtrSize));
  for (int k = 0; k < count; ++k) SetAt(i + k, v);
}

void c7_PtrArray::RemoveAt(int i, int count) { _base.RemoveAt(i * kPtrSize, count * kPtrSize); }

/////////////////////////////////////////////////////////////////////////////
// c7_StringArray
//
// Invariant: every entry is either sEmpty or a heap copy of a non-empty text owned by
// the array, so "non-empty" and "must be freed" are the same test.

static char sEmpty[] = "";

static void FreeEntry(const char* s) {
  if (s != 0 && *s != 0) free((void*)s);
}

static char* CopyEntry(const char* s) {
  if (s == 0 || *s == 0) return sEmpty;
  size_t n = strlen(s) + 1;
  char* copy = (char*)f7_Alloc(n);
  memcpy(copy, s, n);
  return copy;
}

c7_StringArray::~c7_StringArray() { SetSize(0); }

void c7_StringArray::SetAt(int i, const char* s) {
  // Copy before freeing, so that setting an entry to its own text stays sound.
  char* copy = CopyEntry(s);
  FreeEntry(GetAt(i));
  _ptrs.SetAt(i, copy);
}

int c7_StringArray::Add(const char* s) {
  int index = GetSize();
  InsertAt(index, s);
  return index;
}

void c7_StringArray::InsertAt(int i, const char* s, int count) {
  _ptrs.InsertAt(i, sEmpty, count);
  for (int k = 0; k < count; ++k) SetAt(i + k, s);
}

void c7_StringArray::RemoveAt(int i, int count) {
  for (int k = 0; k < count; ++k) FreeEntry(GetAt(i + k));
  _ptrs.RemoveAt(i, count);
}

void c7_StringArray::SetSize(int n) {
  int oldSize = GetSize();
  for (int k = n; k < oldSize; ++k) FreeEntry(GetAt(k));
  _ptrs.SetSize(n);
  for (int k = oldSize; k < n; ++k) _ptrs.SetAt(k, sEmpty);
}
