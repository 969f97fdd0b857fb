// string.cpp -- reference-counted strings and byte buffers.
//
// A string buffer is laid out as: byte 0 the reference count, byte 1 the length code
// (0..254 exact, 255 for "255 or more"), then the characters and a terminating NUL.  A
// buffer is never written after it is built; changing a string swaps its pointer.

#include <assert.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "univ.h"

/////////////////////////////////////////////////////////////////////////////
// Reference counts

// Count 0, length 0, NUL.  Its count byte is never written: every empty string in every
// thread shares this buffer, so counting on it would be an unsynchronised write to
// shared memory, and it is never freed anyway.
static t7_byte sNullVec[3] = {0, 0, 0};

const t7_byte* f7_NullVec() { return sNullVec; }

bool fInc(t7_byte* value) {
  if (value == sNullVec) return true;
  if (value[0] == 255) return false;
  ++value[0];
  return true;
}

void fDec(t7_byte* value) {
  if (value == 0 || value == sNullVec) return;
  assert(value[0] > 0);
  if (--value[0] == 0) free(value);
}

/////////////////////////////////////////////////////////////////////////////
// c7_String

// A fresh buffer with count 1 and room for n characters, which the caller fills in.
static t7_byte* NewBuffer(int n) {
  assert(n >= 0);
  t7_byte* value = (t7_byte*)f7_Alloc((size_t)n + 3);
  value[0] = 1;
  value[1] = (t7_byte)(n < 255 ? n : 255);
  value[2 + (size_t)n] = 0;
  return value;
}

void c7_String::Init(const void* p, int n) {
  if (p == 0 || n <= 0) {
    _value = sNullVec;
    return;
  }
  _value = NewBuffer(n);
  memcpy(_value + 2, p, (size_t)n);
}

c7_String::c7_String() : _value(sNullVec) {}

c7_String::c7_String(const char* s) { Init(s, s != 0 ? (int)strlen(s) : 0); }

c7_String::c7_String(const void* p, int n) { Init(p, n); }

c7_String::c7_String(char ch, int n) {
  if (n < 0) n = 0;
  _value = NewBuffer(n);
  memset(_value + 2, ch, (size_t)n);
}

// Shares the buffer while its count has room, else gives the copy its own buffer.
static t7_byte* ShareOrCopy(const c7_String& s) {
  t7_byte* value = (t7_byte*)c7_ValueLayout::Buffer(s);
  if (fInc(value)) return value;
  int n = s.GetLength();
  t7_byte* copy = NewBuffer(n);
  memcpy(copy + 2, s.Data(), (size_t)n);
  return copy;
}

c7_String::c7_String(const c7_String& s) : _value(ShareOrCopy(s)) {}

c7_String::~c7_String() { fDec(_value); }

c7_String& c7_String::operator=(const c7_String& s) {
  // Take the new buffer first so that self-assignment never frees what it keeps.
  t7_byte* value = ShareOrCopy(s);
  fDec(_value);
  _value = value;
  return *this;
}

int c7_String::GetLength() const {
  int code = _value[1];
  if (code < 255) return code;
  return 255 + (int)strlen(Data() + 255);
}

int c7_String::Compare(const char* s) const {
  if (s == Data()) return 0;
  return strcmp(Data(), s != 0 ? s : "");
}

int c7_String::CompareNoCase(const char* s) const {
  if (s == Data()) return 0;
  return strcasecmp(Data(), s != 0 ? s : "");
}

c7_String c7_String::Mid(int first, int count) const {
  int length = GetLength();
  if (first >= length) return c7_String();
  if (count > length - first) count = length - first;
  if (first == 0 && count == length) return *this;
  return c7_String(Data() + first, count);
}

c7_String c7_String::Left(int n) const {
  if (n < GetLength()) return c7_String(Data(), n);
  return *this;
}

c7_String c7_String::Right(int n) const {
  int length = GetLength();
  if (n < length) return c7_String(Data() + length - n, n);
  return *this;
}

int c7_String::Find(char c) const {
  const char* p = strchr(Data(), c);
  return p != 0 ? (int)(p - Data()) : -1;
}

int c7_String::ReverseFind(char c) const {
  const char* p = strrchr(Data(), c);
  return p != 0 ? (int)(p - Data()) : -1;
}

int c7_String::FindOneOf(const char* set) const {
  const char* p = strpbrk(Data(), set);
  return p != 0 ? (int)(p - Data()) : -1;
}

int c7_String::Find(const char* sub) const {
  const char* p = strstr(Data(), sub);
  return p != 0 ? (int)(p - Data()) : -1;
}

c7_String c7_String::SpanIncluding(const char* set) const {
  return Left((int)strspn(Data(), set));
}

c7_String c7_String::SpanExcluding(const char* set) const {
  return Left((int)strcspn(Data(), set));
}

// Sizes the result once and copies both parts into it.
static c7_String Concat(const char* a, int la, const char* b, int lb) {
  c7_String result('\0', la + lb);
  char* p = (char*)result.Data();  // a fresh buffer that nobody else holds yet
  memcpy(p, a, (size_t)la);
  memcpy(p + la, b, (size_t)lb);
  return result;
}

c7_String operator+(const c7_String& a, const c7_String& b) {
  return Concat(a.Data(), a.GetLength(), b.Data(), b.GetLength());
}

c7_String operator+(const c7_String& a, const char* b) {
  if (b == 0) b = "";
  return Concat(a.Data(), a.GetLength(), b, (int)strlen(b));
}

c7_String operator+(const char* a, const c7_String& b) {
  if (a == 0) a = "";
  return Concat(a, (int)strlen(a), b.Data(), b.GetLength());
}

c7_String& c7_String::operator+=(const c7_String& s) { return *this = *this + s; }

c7_String& c7_String::operator+=(const char* s) { return *this = *this + s; }

void c7_String::Empty() { *this = c7_String(); }

bool operator==(const c7_String& a, const c7_String& b) {
  if (a._value == b._value) return true;
  int length = a.GetLength();
  if (length != b.GetLength()) return false;
  return memcmp(a.Data(), b.Data(), (size_t)length) == 0;
}

bool operator==(const c7_String& a, const char* b) { return a.Compare(b) == 0; }

/////////////////////////////////////////////////////////////////////////////
// c7_Bytes

c7_Bytes::c7_Bytes() : _contents(0), _size(0), _copy(false) {}

c7_Bytes::c7_Bytes(const void* p, int n) : _contents((t7_byte*)p), _size(n), _copy(false) {}

c7_Bytes::c7_Bytes(const void* p, int n, bool makeCopy)
    : _contents((t7_byte*)p), _size(n), _copy(false) {
  if (makeCopy) MakeCopy();
}

c7_Bytes::c7_Bytes(const c7_Bytes& src)
    : _contents(src._contents), _size(src._size), _copy(src._copy) {
  if (src.IsOwned()) MakeCopy();
}

c7_Bytes::~c7_Bytes() { Release(); }

c7_Bytes& c7_Bytes::operator=(const c7_Bytes& src) {
  if (this != &src) {
    Release();
    _contents = src._contents;
    _size = src._size;
    _copy = src._copy;
    if (src.IsOwned()) MakeCopy();
  }
  return *this;
}

// The copy rule: contents of more than 16 bytes go to a new heap block, others into the
// inline buffer; a size of 0 or less copies nothing.  On entry _contents points at bytes
// this object does not own (a block it owned has been released by the caller).
void c7_Bytes::MakeCopy() {
  _copy = _size > 16;
  if (_size > 0) {
    t7_byte* dest = _copy ? (t7_byte*)f7_Alloc((size_t)_size) : _buffer;
    if (dest != _contents) memcpy(dest, _contents, (size_t)_size);
    _contents = dest;
  }
}

void c7_Bytes::Release() {
  if (_copy) {
    free(_contents);
    _copy = false;
    _contents = 0;
  }
}

t7_byte* c7_Bytes::SetBuffer(int n) {
  Release();
  _size = n;
  _copy = n > 16;
  _contents = _copy ? (t7_byte*)f7_Alloc((size_t)n) : _buffer;
  return _contents;
}

t7_byte* c7_Bytes::SetBufferClear(int n) {
  t7_byte* p = SetBuffer(n);
  if (n > 0) memset(p, 0, (size_t)n);
  return p;
}

void c7_Bytes::Swap(c7_Bytes& other) {
  bool thisInline = _contents == _buffer;
  bool otherInline = other._contents == other._buffer;

  t7_byte* contents = _contents;
  _contents = other._contents;
  other._contents = contents;
  int size = _size;
  _size = other._size;
  other._size = size;
  bool copy = _copy;
  _copy = other._copy;
  other._copy = copy;

  // Inline contents must travel with their bytes and end up pointing at the inline
  // buffer of the object that now holds them.
  if (thisInline || otherInline) {
    t7_byte buffer[sizeof _buffer];
    memcpy(buffer, _buffer, sizeof _buffer);
    memcpy(_buffer, other._buffer, sizeof _buffer);
    memcpy(other._buffer, buffer, sizeof _buffer);
    if (thisInline) other._contents = other._buffer;
    if (otherInline) _contents = _buffer;
  }
}

bool operator==(const c7_Bytes& a, const c7_Bytes& b) {
  if (a._contents == b._contents) return true;
  if (a._size != b._size) return false;
  return a._size <= 0 || memcmp(a._contents, b._contents, (size_t)a._size) == 0;
}
