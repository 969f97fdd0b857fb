// univ.h -- internals of the core value classes (string.cpp, table.cpp, univ.cpp): heap
// blocks, the reference count of string buffers, and representation access for the
// engine's checks and the tests of the sharing and copy rules.  Applications use none
// of it.

#ifndef DV7_ENGINE_UNIV_H
#define DV7_ENGINE_UNIV_H

#include <stddef.h>

#include "dv7.h"

/////////////////////////////////////////////////////////////////////////////
// Heap blocks
//
// The engine's out-of-memory rule, kept here and nowhere else: an allocation that fails
// ends the process (f7_OutOfMemory).  f7_Alloc and f7_Realloc apply it to the blocks of
// the value classes; the new handler that the engine installs applies it to new and the
// standard containers, so every path fails the same way.

// Writes "dv7: out of memory" to stderr without allocating, then aborts.
[[noreturn]] void f7_OutOfMemory();

// A block of n bytes (n may be 0: a real block all the same), from the C heap so that
// free releases it; never null.
void* f7_Alloc(size_t n);
// Resizes block p (null: a new block) to n > 0 bytes, keeping its contents; never null.
void* f7_Realloc(void* p, size_t n);

/////////////////////////////////////////////////////////////////////////////
// String buffers: [count, length code, characters..., NUL]

// The shared empty buffer behind every empty string made from nothing.  Its count byte
// is never written, so every thread may share it.
const t7_byte* f7_NullVec();
// Counts one more holder of value: false, count unchanged, when it already has 255
// (the count saturates, it never wraps).  The shared empty buffer is never counted.
bool fInc(t7_byte* value);
// Counts one holder fewer and frees the buffer at zero; null and the shared empty buffer
// are left alone.
void fDec(t7_byte* value);

/////////////////////////////////////////////////////////////////////////////
// Representation access

// What the value classes keep private, read for the string code and for tests that must
// see sharing and the inline/heap choice.
class c7_ValueLayout {
 public:
  // The string's buffer: two strings that share it return the same pointer.
  static const t7_byte* Buffer(const c7_String& s) { return s._value; }
  // Whether b's contents are a heap block that b owns (the copy flag).
  static bool IsCopyFlag(const c7_Bytes& b) { return b._copy; }
  // Whether b's contents are its own inline buffer.
  static bool IsInline(const c7_Bytes& b) { return b._contents == b._buffer; }
};

#endif  // DV7_ENGINE_UNIV_H
