// dv7.h -- the public interface of the Dv7 embedded column database engine.
//
// This is the one header an application includes; the Tcl binding and the tests use it
// the same way.  What the engine keeps to itself (columns, formats, handlers, the commit
// engine, string-buffer counts, heap helpers) lives in the internal headers of engine/.
//
// Where to start:
//   c7_Storage     a datafile, or a dataset in memory, seen as its one-row root view: open,
//                  define the structure, reach the top-level views, commit, roll back.
//   c7_View        a handle on a table of rows: rows, columns, searches, and the derived
//                  views (projections, filters, sorts) that follow their source.
//   c7_Property    a named, typed column (c7_IntProp, c7_StringProp, c7_ViewProp, ...);
//                  applied to a row it gives a typed cell reference (c7_IntRef, ...).
//   c7_RowRef      a row inside some view; c7_Row a free-standing one-row value, used as
//                  the key of searches and as the source of inserts.
//   c7_String, c7_Bytes and the arrays: the values everything above is written with.
// Meant to be derived from:
//   c7_Strategy, c7_Stream     where a storage's bytes come from and go to.
//   c7_CustomViewer            a view whose cells are computed on demand.
// For those who write viewers or follow changes: c7_Sequence (the row container behind
// every view), c7_Cursor and c7_Notifier (one change, told to dependents before and
// after it is made).
//
// Numbers: counts, sizes, row indices and file positions are 32-bit signed ("int" here);
// 64-bit integers are "long long".  No operation checks an index: callers keep indices,
// counts and offsets in range (debug builds assert where the check is cheap).
//
// Failures.  Nothing in the engine throws, and no input can make it crash.
// - Misses are results: a search that finds nothing returns -1, a cell of a column the
//   view lacks reads as that type's default value, a change a view does not take (a
//   filtered, sorted, computed or read-only view) is dropped.
// - Damaged or hostile input (a datafile, a serialized stream): the engine loads what it
//   can check and leaves out the rest.  A file without a recognizable datafile opens as
//   an empty storage; LoadFrom of a stream without one returns false and changes
//   nothing.
// - I/O failure: the strategy records it in its failure indicator; Commit and Rollback
//   then return false, and the datafile still shows its last complete commit.
// - Out of memory: the engine ends the process, writing "dv7: out of memory" to stderr
//   and aborting, whether the block was asked for by a value class, by new or by a
//   standard container.  No value class has a way to report the failure, and a change
//   half made cannot be undone: carrying on, or unwinding through the engine, would leave
//   damaged tables behind.  The engine installs that rule as the process's new handler
//   when none is set; an application that sets its own should end the process as well,
//   since the engine is not safe to unwind.

#ifndef DV7_H
#define DV7_H

#include <stddef.h>
#include <stdio.h>

typedef unsigned char t7_byte;

class c7_String;
class c7_Bytes;
class c7_Property;
class c7_Reference;
class c7_Cursor;
class c7_RowRef;
class c7_Row;
class c7_View;
class c7_Sequence;
class c7_Handler;
class c7_HandlerSeq;
class c7_Notifier;
class c7_Dependencies;
class c7_Persist;
class c7_Strategy;
class c7_Stream;
class c7_Storage;
class c7_Column;
class c7_CustomViewer;
class c7_ValueLayout;
class c7_SequenceLayout;

/////////////////////////////////////////////////////////////////////////////
// Core values

// Reference-counted text.  Buffers are shared between copies (up to 255 holders each)
// and never changed once built: every operation that changes a string gives it another
// buffer.  A string of 255 characters or more ends at its first NUL from character 255
// on; a shorter one keeps its exact length, NULs included.
class c7_String {
 public:
  // The empty string.
  c7_String();
  // A copy of the NUL-terminated s; null gives the empty string.
  c7_String(const char* s);
  // A copy of n bytes at p; null p or n <= 0 gives the empty string.
  c7_String(const void* p, int n);
  // n copies of ch (n < 0 counts as 0), always in a buffer of its own.
  c7_String(char ch, int n);
  // Shares s's buffer, or copies it when that buffer already has 255 holders.
  c7_String(const c7_String& s);
  ~c7_String();

  // As the copy constructor; safe on self-assignment.
  c7_String& operator=(const c7_String& s);

  // The number of characters.
  int GetLength() const;
  bool IsEmpty() const { return GetLength() == 0; }
  // The NUL-terminated characters, valid while this string keeps its buffer.
  const char* Data() const { return (const char*)(_value + 2); }
  operator const char*() const { return Data(); }
  // Character i; requires 0 <= i <= GetLength().
  char operator[](int i) const { return Data()[i]; }

  // strcmp / strcasecmp (ASCII case folding) of the text with s (null counts as "");
  // 0 at once when s is this string's own character pointer.
  int Compare(const char* s) const;
  int CompareNoCase(const char* s) const;

  // count characters from first (cut at the end; empty when first >= length).  A result
  // that is the whole string shares its buffer.
  c7_String Mid(int first, int count = 0x7FFFFFFF) const;
  // The first n characters (n <= 0: empty); the whole string, shared, when n >= length.
  c7_String Left(int n) const;
  // The last n characters; the whole string, shared, when n >= length.
  c7_String Right(int n) const;

  // 0-based position of the first c, the last c, the first character from set, the first
  // occurrence of sub, searched in the NUL-terminated text; -1 when there is none.
  int Find(char c) const;
  int ReverseFind(char c) const;
  int FindOneOf(const char* set) const;
  int Find(const char* sub) const;
  // The leading run of characters from set; of characters not in set.
  c7_String SpanIncluding(const char* set) const;
  c7_String SpanExcluding(const char* set) const;

  // Appends by building the concatenation and assigning it: a shared buffer is never
  // changed in place.
  c7_String& operator+=(const c7_String& s);
  c7_String& operator+=(const char* s);
  // Becomes the empty string.
  void Empty();

  // Concatenation into one fresh buffer (a null text counts as "").
  friend c7_String operator+(const c7_String& a, const c7_String& b);
  friend c7_String operator+(const c7_String& a, const char* b);
  friend c7_String operator+(const char* a, const c7_String& b);
  // True when both share a buffer, else when the lengths and the bytes are equal.
  friend bool operator==(const c7_String& a, const c7_String& b);

 private:
  friend class c7_ValueLayout;  // buffer access for the engine and its tests

  void Init(const void* p, int n);
  t7_byte* _value;  // [count, length code, characters..., NUL]
};

// Compare(b) == 0.
bool operator==(const c7_String& a, const char* b);
inline bool operator!=(const c7_String& a, const c7_String& b) { return !(a == b); }
inline bool operator!=(const c7_String& a, const char* b) { return !(a == b); }

// A byte range that either refers to memory it does not own or owns a copy of its bytes:
// inside the object up to 16 bytes (every fixed-width cell value travels without a heap
// block), in a heap block above that.  Cell values move between views as c7_Bytes.
class c7_Bytes {
 public:
  // Empty: size 0, no contents.
  c7_Bytes();
  // Refers to n bytes at p, which must outlive this object; nothing is copied.
  c7_Bytes(const void* p, int n);
  // As above; with makeCopy the bytes are copied and owned.
  c7_Bytes(const void* p, int n, bool makeCopy);
  // Owned bytes are copied; a reference gives a second reference to the same memory.
  c7_Bytes(const c7_Bytes& src);
  ~c7_Bytes();

  // As the copy constructor, after releasing what this object owned; nothing on self.
  c7_Bytes& operator=(const c7_Bytes& src);

  // The first byte (null for a default-constructed value) and the number of bytes.
  const t7_byte* Contents() const { return _contents; }
  int Size() const { return _size; }

  // Drops the old contents and returns a writable area of n bytes that this object owns
  // (uninitialised; SetBufferClear zeroes it).
  t7_byte* SetBuffer(int n);
  t7_byte* SetBufferClear(int n);
  // Exchanges the two values; inline bytes move with them.
  void Swap(c7_Bytes& other);

  // True when the bytes live inside this object or in a heap block it owns, so that a
  // copy of it copies them.
  bool IsOwned() const { return _copy || _contents == _buffer; }

  // True when the contents pointers are equal (sizes not compared), else when the sizes
  // and the bytes are equal.
  friend bool operator==(const c7_Bytes& a, const c7_Bytes& b);

 private:
  friend class c7_ValueLayout;  // representation access for the tests of the copy rule

  void MakeCopy();
  void Release();

  t7_byte _buffer[16];
  t7_byte* _contents;
  int _size;
  bool _copy;  // _contents is a heap block owned by this object
};

inline bool operator!=(const c7_Bytes& a, const c7_Bytes& b) { return !(a == b); }

// Growable block of bytes, allocated in whole 64-byte units (there is no separate
// capacity): lengths that move inside one unit never touch the heap.  Offsets and counts
// are in bytes and must lie inside the block.
class c7_BaseArray {
 public:
  c7_BaseArray();
  // Frees the block.
  ~c7_BaseArray();

  int GetLength() const { return _size; }
  // Pointer to byte off, valid until the length next changes.
  void* GetData(int off) const { return _data + off; }
  // Sets the length; bytes added by growth are zero.
  void SetLength(int n);
  // SetLength(n) when n exceeds the length.
  void Grow(int n);
  // Opens count bytes at off (they keep old contents, zero only when off was the end).
  void InsertAt(int off, int count);
  // Closes count bytes at off.
  void RemoveAt(int off, int count);

 private:
  c7_BaseArray(const c7_BaseArray&);
  c7_BaseArray& operator=(const c7_BaseArray&);

  char* _data;
  int _size;
};

// Growable array of 32-bit signed integers.  Indices must lie inside the array; new
// elements are 0; growBy is ignored.
class c7_DWordArray {
 public:
  int GetSize() const { return _base.GetLength() / 4; }
  void SetSize(int n, int growBy = -1);
  int GetAt(int i) const { return *(const int*)_base.GetData(4 * i); }
  void SetAt(int i, int v) { *(int*)_base.GetData(4 * i) = v; }
  // A reference to element i, valid until the size next changes.
  int& ElementAt(int i) { return *(int*)_base.GetData(4 * i); }
  // Appends v; returns its index.
  int Add(int v);
  // Opens count elements at i, each set to v.
  void InsertAt(int i, int v, int count = 1);
  void RemoveAt(int i, int count = 1);

 private:
  c7_BaseArray _base;
};

// Growable array of untyped pointers, with the interface of c7_DWordArray (new elements
// are null).  It owns nothing the pointers point at.
class c7_PtrArray {
 public:
  int GetSize() const { return _base.GetLength() / (int)sizeof(void*); }
  void SetSize(int n, int growBy = -1);
  void* GetAt(int i) const { return *(void* const*)_base.GetData(i * (int)sizeof(void*)); }
  void SetAt(int i, void* v) { *(void**)_base.GetData(i * (int)sizeof(void*)) = v; }
  void*& ElementAt(int i) { return *(void**)_base.GetData(i * (int)sizeof(void*)); }
  int Add(void* v);
  void InsertAt(int i, void* v, int count = 1);
  void RemoveAt(int i, int count = 1);

 private:
  c7_BaseArray _base;
};

// Growable array of owned texts: each entry is the static "" or a heap copy the array
// frees.  Null and "" store the static "".
class c7_StringArray {
 public:
  c7_StringArray() {}
  ~c7_StringArray();

  int GetSize() const { return _ptrs.GetSize(); }
  // The text of entry i, valid until that entry changes.
  const char* GetAt(int i) const { return (const char*)_ptrs.GetAt(i); }
  // Stores a copy of s in place of entry i (safe when s is entry i's own text).
  void SetAt(int i, const char* s);
  // Appends a copy of s; returns its index.
  int Add(const char* s);
  // Opens count entries at i, each a copy of s.
  void InsertAt(int i, const char* s, int count = 1);
  // Frees and closes count entries at i.
  void RemoveAt(int i, int count = 1);
  // Shrinking frees the dropped entries; growing appends "".
  void SetSize(int n);

 private:
  c7_StringArray(const c7_StringArray&);
  c7_StringArray& operator=(const c7_StringArray&);

  c7_PtrArray _ptrs;
};

// The engine's one process-wide (non-recursive) mutex, which guards the property name
// registry.  The object carries no data; Hold locks the mutex for its lifetime.
class c7_ThreadLock {
 public:
  c7_ThreadLock();
  ~c7_ThreadLock();

  class Hold {
   public:
    // Locks the mutex, which the calling thread must not hold already.
    Hold();
    // Unlocks it.
    ~Hold();
  };
};

/////////////////////////////////////////////////////////////////////////////
// Properties

// A named, typed column: a 16-bit id from the process-wide name registry (names compared
// without regard to ASCII case, so "Name" and "name" are one column) and a type letter:
// I int, L long long, F float, D double, S string, B bytes, V subview.  Views find their
// columns by id alone; types are never compared.  Safe to make, copy and drop on any
// thread; the registry keeps at most 32768 names at a time.
class c7_Property {
 public:
  // Registers name (or finds it) and counts one more user of its id.
  c7_Property(char type, const char* name);
  c7_Property(const c7_Property& prop);
  // Counts one fewer user; the name stays registered.
  ~c7_Property();

  c7_Property& operator=(const c7_Property& prop);

  int GetId() const { return _id; }
  char Type() const { return _type; }
  // The name as first registered, valid while the id keeps that name.
  const char* Name() const;
  // Adds diff to the id's user count and returns it; the caller holds the lock.
  int Refs(int diff) const;

  // A reference on this property's cell in row.  It refers to this property object,
  // which must outlive it.
  c7_Reference operator()(const c7_RowRef& row) const;
  // A view with no rows whose columns are this property and prop (once when they share
  // an id), so that (a, b, c) lists properties as (c7_View(a), b, c) does.
  c7_View operator,(const c7_Property& prop) const;

  // Releases the registry; properties that still exist must not be used afterwards.
  // The engine never calls it: it is for a program that wants the registry freed.
  static void CleanupInternalData();

 protected:
  short _id;
  char _type;
};

class c7_IntRef;
class c7_LongRef;
class c7_FloatRef;
class c7_DoubleRef;
class c7_StringRef;
class c7_BytesRef;
class c7_ViewRef;

// The typed properties: a c7_Property with its type letter fixed, whose cell references
// convert to and from a native value.  Nothing checks that the reference class matches
// the column's type: use the class of the column's letter.
class c7_IntProp : public c7_Property {
 public:
  c7_IntProp(const char* name) : c7_Property('I', name) {}
  c7_IntProp(const c7_Property& prop) : c7_Property(prop) {}
  c7_IntRef operator()(const c7_RowRef& row) const;
  // A new one-row c7_Row whose only cell is this property set to value: a search key.
  c7_Row AsRow(int value) const;
  c7_Row operator[](int value) const;
};

class c7_LongProp : public c7_Property {
 public:
  c7_LongProp(const char* name) : c7_Property('L', name) {}
  c7_LongProp(const c7_Property& prop) : c7_Property(prop) {}
  c7_LongRef operator()(const c7_RowRef& row) const;
};

class c7_FloatProp : public c7_Property {
 public:
  c7_FloatProp(const char* name) : c7_Property('F', name) {}
  c7_FloatProp(const c7_Property& prop) : c7_Property(prop) {}
  c7_FloatRef operator()(const c7_RowRef& row) const;
};

class c7_DoubleProp : public c7_Property {
 public:
  c7_DoubleProp(const char* name) : c7_Property('D', name) {}
  c7_DoubleProp(const c7_Property& prop) : c7_Property(prop) {}
  c7_DoubleRef operator()(const c7_RowRef& row) const;
};

class c7_StringProp : public c7_Property {
 public:
  c7_StringProp(const char* name) : c7_Property('S', name) {}
  c7_StringProp(const c7_Property& prop) : c7_Property(prop) {}
  c7_StringRef operator()(const c7_RowRef& row) const;
  // A new one-row c7_Row whose only cell is this property set to value: a search key.
  c7_Row AsRow(const char* value) const;
  c7_Row operator[](const char* value) const;
};

class c7_BytesProp : public c7_Property {
 public:
  c7_BytesProp(const char* name) : c7_Property('B', name) {}
  c7_BytesProp(const c7_Property& prop) : c7_Property(prop) {}
  c7_BytesRef operator()(const c7_RowRef& row) const;
};

class c7_ViewProp : public c7_Property {
 public:
  c7_ViewProp(const char* name) : c7_Property('V', name) {}
  c7_ViewProp(const c7_Property& prop) : c7_Property(prop) {}
  c7_ViewRef operator()(const c7_RowRef& row) const;
};

/////////////////////////////////////////////////////////////////////////////
// Cursors, rows and cell references

// A (sequence, row index) pair: the position of one row.  Holds no reference count.
class c7_Cursor {
 public:
  c7_Cursor() : _seq(0), _index(0) {}
  c7_Cursor(c7_Sequence& seq, int index) : _seq(&seq), _index(index) {}

  // The row at this position.
  c7_RowRef operator*() const;

  // Public because the engine and the Tcl binding still read them directly; they are the
  // two halves of the pair and nothing keeps an invariant between them.
  c7_Sequence* _seq;
  int _index;
};

// Both halves equal.
inline bool operator==(const c7_Cursor& a, const c7_Cursor& b) {
  return a._seq == b._seq && a._index == b._index;
}
inline bool operator!=(const c7_Cursor& a, const c7_Cursor& b) { return !(a == b); }

// A reference to one row of some sequence; holds no reference count, so it is valid
// while some view keeps that sequence alive.
class c7_RowRef {
 public:
  explicit c7_RowRef(c7_Cursor cursor) : _cursor(cursor) {}

  // Copies the values of all of src's properties into this row (adding the columns this
  // row's view lacks, giving its other columns their defaults); nothing when src is this
  // very row.
  c7_RowRef& operator=(const c7_RowRef& src);

  // The position of this row.
  c7_Cursor operator&() const { return _cursor; }
  // A view on the sequence this row belongs to.
  c7_View Container() const;

  c7_RowRef(const c7_RowRef& src) = default;

 protected:
  c7_Cursor _cursor;

  friend class c7_Row;
  friend class c7_View;
};

// Row comparison over the columns of the left row's view only (a column the right row
// lacks counts as its default value), so a == b and b == a can differ.
bool operator==(const c7_RowRef& a, const c7_RowRef& b);
bool operator!=(const c7_RowRef& a, const c7_RowRef& b);
bool operator<(const c7_RowRef& a, const c7_RowRef& b);
bool operator>(const c7_RowRef& a, const c7_RowRef& b);
bool operator<=(const c7_RowRef& a, const c7_RowRef& b);
bool operator>=(const c7_RowRef& a, const c7_RowRef& b);

// A free-standing one-row value: row 0 of a private in-memory table, which starts with no
// columns; every property assigned into it becomes one of its columns.
class c7_Row : public c7_RowRef {
 public:
  c7_Row();
  // A copy of row's values (all of row's properties).
  c7_Row(const c7_Row& row);
  c7_Row(const c7_RowRef& row);
  ~c7_Row();

  // Copies row's values into this row; nothing when row is this row.
  c7_Row& operator=(const c7_Row& row);
  c7_Row& operator=(const c7_RowRef& row);

  // Sets each of row's cells on this row, adding the columns it lacks and overwriting
  // those it has.
  void ConcatRow(const c7_RowRef& row);
  friend c7_Row operator+(const c7_RowRef& a, const c7_RowRef& b);

 private:
  static c7_Cursor Allocate();
  void Release();
};

// A new row holding a's cells followed by b's (b's value wins for a shared property).
// Declared here as well so that rows of views (plain c7_RowRefs) can be joined too.
c7_Row operator+(const c7_RowRef& a, const c7_RowRef& b);

// A handle on one cell: a property applied to a row.  It refers to the property object,
// which must outlive it.
class c7_Reference {
 public:
  c7_Reference(const c7_RowRef& row, const c7_Property& prop);

  // The cell's size in bytes; -1 when the view has no such column.
  int GetSize() const;
  // Sets out to the cell's bytes, which may point into the column's memory and stay
  // valid only until the view next changes; false (out untouched) when the view has no
  // such column.
  bool GetData(c7_Bytes& out) const;
  // Stores data (empty: the type's default) in the cell, adding the column to the view
  // first when it has none.
  void SetData(const c7_Bytes& data) const;

  // Copies the other cell's bytes into this cell.
  c7_Reference& operator=(const c7_Reference& other);

  // The two cells' bytes are equal; a side whose view lacks the column counts as that
  // many zero bytes.
  friend bool operator==(const c7_Reference& a, const c7_Reference& b);

  c7_Reference(const c7_Reference& other) = default;

 protected:
  c7_Cursor _cursor;
  const c7_Property* _property;
};

inline bool operator!=(const c7_Reference& a, const c7_Reference& b) { return !(a == b); }

// Whether writing data into row's cell of prop would be carried out.  No column holds
// more than 2^31 - 1 bytes, in memory or in a datafile: a write past that is dropped,
// as an insertion or resize past it (or past INT_MAX rows) leaves the row count as it
// was.  For a column the write would add, only the column's default values are checked.
bool f7_CanSet(const c7_RowRef& row, const c7_Property& prop, const c7_Bytes& data);

// Typed references.  Reading a column the view lacks gives 0 (or "", an empty c7_Bytes,
// an empty view); writing one adds it.  Values are in the machine's byte order.
class c7_IntRef : public c7_Reference {
 public:
  c7_IntRef(const c7_Reference& ref) : c7_Reference(ref) {}
  operator int() const;
  c7_IntRef& operator=(int value);
};

class c7_LongRef : public c7_Reference {
 public:
  c7_LongRef(const c7_Reference& ref) : c7_Reference(ref) {}
  operator long long() const;
  c7_LongRef& operator=(long long value);
};

// The cell holds a float: reads widen it, writes narrow the value to it.
class c7_FloatRef : public c7_Reference {
 public:
  c7_FloatRef(const c7_Reference& ref) : c7_Reference(ref) {}
  operator double() const;
  c7_FloatRef& operator=(double value);
};

class c7_DoubleRef : public c7_Reference {
 public:
  c7_DoubleRef(const c7_Reference& ref) : c7_Reference(ref) {}
  operator double() const;
  c7_DoubleRef& operator=(double value);
};

// The cell holds the text and its NUL.  A read is valid until the view next changes.
class c7_StringRef : public c7_Reference {
 public:
  c7_StringRef(const c7_Reference& ref) : c7_Reference(ref) {}
  operator const char*() const;
  c7_StringRef& operator=(const char* value);
};

class c7_BytesRef : public c7_Reference {
 public:
  c7_BytesRef(const c7_Reference& ref) : c7_Reference(ref) {}
  // The cell's bytes as GetData gives them (not copied).
  operator c7_Bytes() const;
  c7_BytesRef& operator=(const c7_Bytes& value);

  // The stretch of the cell from offset (length 0: to the end).  With noCopy the result
  // may be shorter than asked (one contiguous piece); callers ask again for the rest.
  c7_Bytes Access(int offset, int length = 0, bool noCopy = false) const;
  // Writes data at offset while the cell grows by diff (raised so the cell ends no
  // earlier than offset + data size); false when the view lacks the column.
  bool Modify(const c7_Bytes& data, int offset, int diff = 0) const;
};

// A subview cell.  Reading gives a handle on the nested view; assigning a view makes it
// the cell's subview.
class c7_ViewRef : public c7_Reference {
 public:
  c7_ViewRef(const c7_Reference& ref) : c7_Reference(ref) {}
  operator c7_View() const;
  c7_ViewRef& operator=(const c7_View& value);
};

/////////////////////////////////////////////////////////////////////////////
// View handle

// A handle holding one reference on a sequence: copies share it, so two handles on one
// sequence are the same view.  The sequence lives while some handle, row or dependent
// holds it; views built from a view keep that view alive.
class c7_View {
 public:
  // A handle on seq; when seq is null, on a new empty in-memory table.
  c7_View(c7_Sequence* seq = 0);
  // A handle on a new computed view built on viewer, which the view then owns and
  // deletes with its last handle.  Its columns are the viewer's template, asked once;
  // its rows and cells are asked of the viewer on every read.  A null viewer gives a new
  // empty in-memory table.
  c7_View(c7_CustomViewer* viewer);
  // A handle on the table read from a serialized stream, or on a new empty in-memory
  // table when the stream holds none.
  c7_View(c7_Stream* stream);
  // A new empty in-memory table with the one column prop.
  c7_View(const c7_Property& prop);
  c7_View(const c7_View& view);
  // Releases the sequence (which is destroyed when this was its last holder).
  ~c7_View();

  // Releases its own sequence and shares view's.
  c7_View& operator=(const c7_View& view);

  // Rows.  Views that cannot take a change (computed, read-only) drop it.
  int GetSize() const;
  // New rows hold default values; surplus rows are removed from the end.
  void SetSize(int n, int growBy = -1);
  // Row i, valid while this view's sequence lives.
  c7_RowRef GetAt(int i) const { return c7_RowRef(c7_Cursor(*_seq, i)); }
  c7_RowRef operator[](int i) const { return GetAt(i); }
  // Copies row's values into row i, adding the columns this view lacks and giving its
  // other columns their defaults.
  void SetAt(int i, const c7_RowRef& row);
  // SetAt, first growing the view to i + 1 rows when i is beyond the end.
  void SetAtGrow(int i, const c7_RowRef& row);
  // Inserts count copies of row at i.
  void InsertAt(int i, const c7_RowRef& row, int count = 1);
  // Inserts a copy of each of view's rows at i, in order.
  void InsertAt(int i, const c7_View& view);
  void RemoveAt(int i, int count = 1);
  // Appends a copy of row; returns its index.
  int Add(const c7_RowRef& row);
  // Moves count rows (negative: to the end) from row from to dest at pos (negative: its
  // end) without copying their data.  Both must be stored tables that are compatible
  // (IsCompatibleWith); dest may be this view.
  void RelocateRows(int from, int count, c7_View& dest, int pos);
  // Reads cell (row, column) into out (see c7_Reference::GetData); false when the view
  // has no such column.
  bool GetItem(int row, int column, c7_Bytes& out) const;
  // Writes cell (row, column).
  void SetItem(int row, int column, const c7_Bytes& data) const;

  // Columns and structure
  int NumProperties() const;
  // The property of column, valid while the view keeps that column.
  const c7_Property& NthProperty(int column) const;
  // The column of a property id, or -1.
  int FindProperty(int propId) const;
  // The first column whose name equals name without regard to ASCII case, or -1.
  int FindPropIndexByName(const char* name) const;
  // The column of prop, added (default values in every row) when missing.
  int AddProperty(const c7_Property& prop);
  // A new empty table with this view's properties followed by prop (when not already
  // among them): chains of commas build the property lists that projections, sorts and
  // keys take.
  c7_View operator,(const c7_Property& prop) const;
  // A new empty in-memory table with this view's properties, in column order.
  c7_View Clone() const;
  // A new in-memory table holding a copy of every row (subviews are copied too).
  c7_View Duplicate() const;
  // The structure description ("name:S,age:I,pets[kind:S]"), or null for views that
  // have none; valid until the next call on this view.
  const char* Description() const;
  // The persistence manager of a stored table, or null.
  c7_Persist* Persist() const;
  // Whether rows can be relocated between the two views: both stored tables of one
  // storage, with the same structure and no columns added on the fly.
  bool IsCompatibleWith(const c7_View& other) const;

  // Negative, zero or positive as this view sorts before, equal to or after other:
  // lexicographically by rows, a prefix first; 0 at once for two handles on one sequence.
  int Compare(const c7_View& other) const;

  // Searches.  Keys are rows (usually a c7_Row built from typed properties); a key's
  // property the view lacks matches that type's default value.
  //
  // The first row at or after start equal to key on every column of key; -1 when none.
  int Find(const c7_RowRef& key, int start = 0) const;
  // Binary search on a view sorted on its columns in column order: the first row that
  // does not sort before key; GetSize() when every row does.
  int Search(const c7_RowRef& key) const;
  // Binary search on a view sorted on key's columns: the number of rows equal to key;
  // *pos (when pos is not null) gets the first of them, or where key would go.
  int Locate(const c7_RowRef& key, int* pos = 0) const;
  // Asks the view to narrow [pos, pos + count) to the only range that can hold key
  // (keyed views do; others leave it): 0, or -1 when no row can match.
  int RestrictSearch(const c7_RowRef& key, int& pos, int& count);
  // The position in this view of a row of this view or of a view derived from it; -1
  // for a row of an unrelated view.
  int GetIndexOf(const c7_RowRef& row) const;

  // Derived views: projections, filters and sorts that follow their source.  They lend
  // the source's columns (nothing is copied) and see every later change of it.  A cell
  // written through a projection is written in the source; filtered and sorted views
  // ignore changes made through them.
  //
  // The columns of props that this view has, in props' order.
  c7_View Project(const c7_View& props) const;
  // This view's columns without those of props.
  c7_View ProjectWithout(const c7_View& props) const;
  // The rows equal to key on key's columns, in this view's order.
  c7_View Select(const c7_RowRef& key) const;
  // The rows not below low on low's columns and not above high on high's columns.
  c7_View SelectRange(const c7_RowRef& low, const c7_RowRef& high) const;
  // The rows ordered on all columns, in column order, ascending.
  c7_View Sort() const;
  // The columns of props first, then the others; rows ordered on them in that order.
  c7_View SortOn(const c7_View& props) const;
  // As SortOn, with the columns of down in descending order.
  c7_View SortOnReverse(const c7_View& props, const c7_View& down) const;

  // Computed views: each cell is computed from this view (and the other views named) on
  // every read, so the result shows their current contents.  A cell without a row or a
  // column to come from reads as the empty value of its type; a write to it is dropped.
  // Computed views stack at most 500 deep: below that a stack shows no rows and takes no
  // changes (each level asks the one below it, and the stack must fit a thread's).
  //
  // The rows first, first + |step|, ... below limit (negative: this view's end, followed
  // as it grows; a limit past the end stops there), in reverse order when step is
  // negative.  Step 0 gives an empty view; a negative first starts at the first of those
  // rows that exists.  Only a slice with step 1 takes inserts and removals, which it
  // passes on to this view, its window keeping its first row.
  c7_View Slice(int first, int limit = -1, int step = 1) const;
  // Every row of this view joined with every row of view, this view's rows outer.
  // Columns: this view's, then those of view it lacks (a shared column shows this
  // view's value).  At most INT_MAX rows.  Read-only.
  c7_View Product(const c7_View& view) const;
  // Row r is this view's row m, m being the integer in map's first column at row r.
  // Writes go to that row.
  c7_View RemapWith(const c7_View& map) const;
  // This view's rows side by side with the rows of view at the same positions, columns
  // as for Product.  Writes, inserts and removals go to both.
  c7_View Pair(const c7_View& view) const;
  // This view's rows followed by view's, with this view's columns.  Writes go to the
  // view that holds the row.  At most INT_MAX rows.
  c7_View Concat(const c7_View& view) const;
  // This view with column old shown as name, at the same position; writes go through.
  c7_View Rename(const c7_Property& old, const c7_Property& name) const;

  // Hashed views
  //
  // This view as a keyed table on its first keyCount columns, its hash table kept in
  // map (which may be stored with the data, and is rebuilt when it does not fit the
  // data).  Reads go to this view; a search by key costs one probe; inserting a row
  // whose key exists replaces that row, and a key change removes the other row that
  // holds the new key.
  c7_View Hash(const c7_View& map, int keyCount = 1) const;

  // Blocked views
  //
  // The rows of this view's blocks as one flat table: this view holds one block per row
  // in its subview column "_B", and a last row whose block holds the rows shown between
  // the others.  Inserts and removals touch one block (of about 500 to 1000 rows) and
  // split or merge blocks as they grow and shrink.  This view is taken as it is, never
  // trusted: one that cannot be read as blocks shows no rows and refuses changes.
  c7_View Blocked() const;

  // Ordered, indexed and read-only views
  //
  // Rows kept sorted on the first keyCount columns, one row per key: an insert goes to
  // its key's place (replacing the row with that key), a key change moves the row, and
  // key searches are binary searches.  This view must already be in that order.
  c7_View Ordered(int keyCount = 1) const;
  // This view in its own order, found by the keys of props through map, whose first
  // (integer) column lists this view's row numbers in key order; map is filled when its
  // size differs from this view's.  Inserts are appended and, with unique, overwrite the
  // row of an existing key; inserts, removals and key changes made here keep map in step.
  c7_View Indexed(const c7_View& map, const c7_View& props, bool unique = false) const;
  // This view's rows and searches; every change made through it is dropped.
  c7_View ReadOnly() const;

  // Grouping, joins and set operations
  //
  // Computed views that fix, when built, which input rows each result row stands for;
  // cells are read from the inputs on every access.  An input that later loses rows
  // leaves result rows naming rows it no longer has: those read as empty values.
  //
  // One row per distinct value of keys' columns, ascending: the key columns, then
  // result holding that group's rows (sorted, the key columns projected away).
  c7_View GroupBy(const c7_View& keys, const c7_ViewProp& result) const;
  // As GroupBy, with result holding the group's row count.
  c7_View Counts(const c7_View& keys, const c7_IntProp& result) const;
  // Each row repeated once per row of its subview in sub, with sub's column replaced in
  // place by the subview's columns; with outer, a row whose subview is empty once, with
  // those columns empty.  At most INT_MAX rows.
  c7_View JoinProp(const c7_ViewProp& sub, bool outer = false) const;
  // Each row paired with every row of other that has equal keys, in ascending key
  // order: this view's columns, then other's it lacks; with outer, a row without a
  // match once, other's columns empty.  At most INT_MAX rows.
  c7_View Join(const c7_View& keys, const c7_View& other, bool outer = false) const;
  // Sets of rows, compared on all of this view's columns: distinct rows ascending.  The
  // operands are taken to hold no row twice (a row twice in this view counts as common).
  // Each distinct row once.
  c7_View Unique() const;
  // The rows of either view.
  c7_View Union(const c7_View& other) const;
  // The rows in exactly one of the two.
  c7_View Different(const c7_View& other) const;
  // The rows in both.
  c7_View Intersect(const c7_View& other) const;
  // The rows of this view that other lacks.
  c7_View Minus(const c7_View& other) const;

  // The sequence; never null.  Public because the Tcl binding and the tests reach it
  // directly: change it only through the constructors and assignment.
  c7_Sequence* _seq;

 protected:
  void _IncSeqRef();
  void _DecSeqRef();
};

inline bool operator==(const c7_View& a, const c7_View& b) { return a.Compare(b) == 0; }
inline bool operator!=(const c7_View& a, const c7_View& b) { return a.Compare(b) != 0; }
inline bool operator<(const c7_View& a, const c7_View& b) { return a.Compare(b) < 0; }
inline bool operator>(const c7_View& a, const c7_View& b) { return a.Compare(b) > 0; }
inline bool operator<=(const c7_View& a, const c7_View& b) { return a.Compare(b) <= 0; }
inline bool operator>=(const c7_View& a, const c7_View& b) { return a.Compare(b) >= 0; }

/////////////////////////////////////////////////////////////////////////////
// Custom viewers: views whose cells are computed on demand

// The interface of a computed view, to be derived from: what columns it has, how many
// rows, the value of a cell, and, optionally, writing a cell, inserting and removing
// rows and finding a key.  c7_View(viewer) wraps a viewer into a view that owns it.
//
// The view asks GetTemplate once, when it is made; everything else on every access, so
// a viewer that reads its input views afresh shows their current contents.  The view
// asks only about rows 0 .. GetSize() - 1 (for InsertRows: positions 0 .. GetSize())
// and columns 0 .. the template's column count - 1.  A viewer holds c7_View handles on
// its inputs, which keeps them alive as long as the viewer.  Values travel in the byte
// form of stored cells of the column's type.
class c7_CustomViewer {
 public:
  virtual ~c7_CustomViewer();

  // An empty view whose properties are the columns of this view, in column order.
  virtual c7_View GetTemplate() = 0;
  // The current number of rows.
  virtual int GetSize() = 0;
  // The rows that can match key: returns the first of them and sets count to how many
  // follow consecutively (0: no row matches); a negative result when this viewer cannot
  // search for such a key.  The default returns 0 with count = GetSize(): every row
  // is a candidate.
  virtual int Lookup(c7_Cursor key, int& count);
  // Sets buffer to the value of cell (row, col); false when the cell has no value (it
  // then reads as the empty value of its type).  buffer may be left referring to memory
  // of an input view (valid until that view changes); a value computed here that is
  // longer than 8 bytes must live in storage of the viewer's own, since it is handed out
  // without a copy and the next read reuses buffer.
  virtual bool GetItem(int row, int col, c7_Bytes& buffer) = 0;
  // Stores value in cell (row, col); the default refuses (false) and changes nothing.
  virtual bool SetItem(int row, int col, const c7_Bytes& value);
  // Inserts count copies of row value at pos; the default refuses.
  virtual bool InsertRows(int pos, c7_Cursor value, int count);
  // Removes count rows at pos; the default refuses.
  virtual bool RemoveRows(int pos, int count);

 protected:
  c7_CustomViewer() {}

 private:
  c7_CustomViewer(const c7_CustomViewer&);
  c7_CustomViewer& operator=(const c7_CustomViewer&);
};

// Creators of the computed views of c7_View: each returns a new viewer on parent (and
// the other views given), which c7_View(viewer) then owns.
c7_CustomViewer* f7_CustSlice(c7_Sequence& parent, int first, int limit, int step);
c7_CustomViewer* f7_CustProduct(c7_Sequence& parent, const c7_View& arg);
c7_CustomViewer* f7_CustRemapWith(c7_Sequence& parent, const c7_View& map);
c7_CustomViewer* f7_CustPair(c7_Sequence& parent, const c7_View& arg);
c7_CustomViewer* f7_CustConcat(c7_Sequence& parent, const c7_View& arg);
c7_CustomViewer* f7_CustRename(c7_Sequence& parent, const c7_Property& old,
                               const c7_Property& name);
// Grouping and joins: result is a view property (groups as subviews) or an integer
// property (their row counts).
c7_CustomViewer* f7_CustGroupBy(c7_Sequence& parent, const c7_View& keys,
                                const c7_Property& result);
c7_CustomViewer* f7_CustJoinProp(c7_Sequence& parent, const c7_ViewProp& sub, bool outer);
c7_CustomViewer* f7_CustJoin(c7_Sequence& parent, const c7_View& keys, const c7_View& other,
                             bool outer);

// Hashed views
//
// A keyed view of data on its first keyCount columns, its table kept in map (null: a
// new in-memory table).
c7_CustomViewer* f7_CreateHash(c7_Sequence& data, int keyCount, c7_Sequence* map);

// Blocked views
c7_CustomViewer* f7_CreateBlocked(c7_Sequence& blocks);

// Ordered, indexed and read-only views
c7_CustomViewer* f7_CreateOrdered(c7_Sequence& data, int keyCount);
c7_CustomViewer* f7_CreateIndexed(c7_Sequence& data, c7_Sequence& map, const c7_View& props,
                                  bool unique);
c7_CustomViewer* f7_CreateReadOnly(c7_Sequence& data);

/////////////////////////////////////////////////////////////////////////////
// Storage: a datafile (or an in-memory dataset) seen as its one-row root view

// How a storage may commit to its datafile: the mode given when it is opened.  Read-only
// commits only into an aside store; read-write commits into the file, reusing free space
// and rewriting the header each time; extend only appends after the file's current end,
// never touching earlier commits.  Modes are passed as int, so 0, 1 and 2 work as well.
enum t7_StorageMode { kModeReadOnly = 0, kModeReadWrite = 1, kModeExtend = 2 };

// Each property of the root is one top-level item, normally a view.  Copies share the
// dataset, which lives until the last handle on its root goes (committing first when
// auto-commit is on).
class c7_Storage : public c7_View {
 public:
  // An in-memory dataset: can be filled, but neither committed nor rolled back.
  c7_Storage();
  // Opens (mode 1 or 2: creates) the named datafile; mode 0 read-only, 1 read-write,
  // 2 extend.  When the file cannot be opened the strategy is not valid and the storage
  // is empty.
  c7_Storage(const char* name, int mode);
  // A dataset on a caller's strategy, deleted with the dataset when owned.
  c7_Storage(c7_Strategy& strategy, bool owned = false, int mode = 1);
  // A handle on root's dataset when root belongs to one; else an in-memory dataset.
  explicit c7_Storage(const c7_View& root);
  // Shares storage's dataset.
  c7_Storage(const c7_Storage& storage);
  ~c7_Storage();

  c7_Storage& operator=(const c7_Storage& storage);

  // The strategy the dataset reads and writes through (never null; check IsValid()).
  c7_Strategy* Strategy() const;
  // The cell of the top-level view name (added, with no structure, when missing).
  c7_ViewRef View(const char* name) const;
  // The root's description, or that of the top-level view name.
  const char* Description(const char* name = 0) const;
  // Restructures the root to description ("a[x:I],b:S"); an unchanged text does nothing.
  void SetStructure(const char* description);
  // Gets or creates one top-level item: "name[fields]" makes or adapts that view, keeping
  // its place and every other item, and returns it; a plain "name:T" removes that item
  // from the stored structure and returns an empty view.
  c7_View GetAs(const char* description);

  // Writes the changes (full false with an aside set: into the aside).  False when the
  // storage cannot be committed or any write failed; the datafile then still shows its
  // previous commit.
  bool Commit(bool full = false);
  // Discards all changes by reloading from the datafile (full: also drops the aside).
  bool Rollback(bool full = false);
  // Sends later non-full commits into aside as differences and reloads through it.
  bool SetAside(c7_Storage& aside);
  // The aside storage, or null.
  c7_Storage* GetAside() const;
  // Turns commit-on-close on or off; returns whether it was on before.
  bool AutoCommit(bool flag = true);

  // Replaces the whole contents by the datafile read from stream; false (nothing
  // changed) when the stream holds no readable datafile.
  bool LoadFrom(c7_Stream& stream);
  // Writes the whole contents to stream as one complete datafile.
  void SaveTo(c7_Stream& stream);
  // Number of free blocks inside the datafile and (in *bytes) their total size; -1 when
  // the storage keeps no free-space allocator (every mode but 1).
  int FreeSpace(int* bytes = 0);
  // Sets bounds to 0, each free block's start and end, the end of data; false: no allocator.
  bool FreeBounds(c7_DWordArray& bounds);
  // How many leading columns of view a commit of this storage writes: those of its stored
  // structure (columns added on the fly follow them and are dropped by a commit).  -1
  // when not even the rows of view are written: it has no layout (a top-level view
  // made by naming it, or a subview of one), or it is not a table of this storage.
  int StoredColumns(const c7_View& view) const;
  // What a read-write open of the named file would find, reading it only: 1 a datafile
  // whose newest commit is complete and whose root structure loads; 0 no datafile (a
  // missing or empty file, or one without the marks of a datafile at its start or at its
  // end: new data goes after its end); -1 a damaged datafile (such marks, but no complete
  // commit, or a commit whose root structure does not load), which a read-write open
  // would show as empty and a commit would bury.
  static int Inspect(const char* name);

 private:
  void Initialize(c7_Strategy& strategy, bool owned, int mode);
};

/////////////////////////////////////////////////////////////////////////////
// Strategies and streams: the engine's door to stored bytes

class c7_Strategy {
 public:
  c7_Strategy();
  virtual ~c7_Strategy();

  virtual bool IsValid() const;
  virtual int DataRead(int position, void* buffer, int length);
  virtual void DataWrite(int position, const void* buffer, int length);
  virtual void DataCommit(int limit);
  virtual void ResetFileMapping();
  virtual int FileSize();
  virtual int FreshGeneration();

  void SetBase(int base);
  int EndOfData(int end = -1);

  // The failure indicator: 0 while all is well; any other value records that a read, a
  // write, a flush or a size query failed since it was last cleared.  The commit engine
  // clears it at the start of each commit and turns a set indicator into a false result.
  int Failure() const { return _failure; }
  // Records a failure (any code but 0), or clears the indicator with 0.
  void SetFailure(int code) { _failure = code; }

  // Whether the datafile's multi-byte integers are in the other byte order than the
  // host's: set by EndOfData from the header it finds.
  bool BytesFlipped() const { return _bytesFlipped; }
  // Sets that flag for bytes that do not pass through EndOfData: a datafile loaded from a
  // stream (from its header), a stream written from a storage (from that storage's flag).
  void SetBytesFlipped(bool flipped) { _bytesFlipped = flipped; }
  // The read-only memory image of the data: the byte at datafile position p is at
  // MapStart()[p] for 0 <= p < MappedLength().  MapStart() is null when there is none
  // (every read then goes through DataRead, and the length counts no readable bytes).
  const t7_byte* MapStart() const { return _mapStart; }
  int MappedLength() const { return _dataSize; }
  // The physical offset at which the datafile begins; every position given to DataRead
  // and DataWrite is relative to it.  Moved only by SetBase and EndOfData.
  int BaseOffset() const { return _baseOffset; }
  // Where the newest root structure lies (relative to the base offset) and its length,
  // as the last EndOfData with end >= 0 found them; -1 before that, and the length stays
  // -1 when no commit tail was found.
  int RootPosition() const { return _rootPos; }
  int RootLength() const { return _rootLen; }

 protected:
  // Counts one more failed operation (the base class and the stream strategy count).
  void CountFailure() { ++_failure; }

  // Set by subclasses as their data requires; the base class and EndOfData keep them as
  // described at the accessors above.  Invariant while an image exists: _mapStart minus
  // _baseOffset is the address of physical offset 0, and _baseOffset + _dataSize is the
  // physical length that was mapped.
  bool _bytesFlipped;
  const t7_byte* _mapStart;
  int _dataSize;  // the mapped length
  int _baseOffset;
  int _rootPos;
  int _rootLen;

 private:
  int _failure;

  // The end of the newest complete commit appended after the one recorded by the header
  // at position header (whose data ends at headerEnd), looking no further than limit.
  long long NewestSegmentEnd(long long header, long long headerEnd, long long limit);
};

class c7_Stream {
 public:
  virtual ~c7_Stream();
  virtual int Read(void* buffer, int length) = 0;
  virtual bool Write(const void* buffer, int length) = 0;
};

// A datafile in a stdio file, read through one read-only shared mapping of the whole file.
// Reads and writes go to the file's descriptor at their positions (never through the
// stream's buffer, whose seeks would read ahead); contiguous writes are gathered in a
// buffer of the strategy's own.  Every flush also syncs the file to stable storage, so the
// steps of a commit reach the disk in the order the commit engine separates them.
class c7_FileStrategy : public c7_Strategy {
 public:
  // Uses file (may be null) for I/O without taking ownership, and maps it.
  explicit c7_FileStrategy(FILE* file = 0);
  // Unmaps, and closes the file only when DataOpen opened it.
  ~c7_FileStrategy() override;

  bool IsValid() const override;
  // Reads at base offset + position; the fread count, or -1 when the seek fails.
  int DataRead(int position, void* buffer, int length) override;
  // Writes at base offset + position; any length.  A negative position or a failed write
  // sets the failure indicator, at the latest by the next flush (writes that continue
  // one another may wait in the strategy's buffer until then).
  void DataWrite(int position, const void* buffer, int length) override;
  // Flushes and syncs to disk (a failure sets the failure indicator and stops); then,
  // when limit > 0, rebuilds the mapping.
  void DataCommit(int limit) override;
  // Drops the mapping and maps the whole file again (nothing when empty or closed).
  void ResetFileMapping() override;
  // The physical file size, or -1 (failure indicator set) when it cannot be found.
  int FileSize() override;
  int FreshGeneration() override;
  // Opens name ("r+b" when mode > 0, else "rb"), close-on-exec; true when an existing
  // file was opened.  With mode > 0 a missing file is created empty (result false, but
  // the strategy is valid); the first flush that syncs it also syncs its directory, so
  // that the name of a file whose first commit returned survives a power loss.  With
  // mode > 0 the file is locked for writing until it is closed: while another strategy
  // (in this process or another) has it open for writing, the open fails and leaves the
  // strategy invalid.  Read-only opens take no lock and never fail on one.
  virtual bool DataOpen(const char* name, int mode);

 protected:
  // The file all I/O goes to (null: closed), and the one the destructor closes: the
  // same file when DataOpen opened it, null for a caller's file.  A subclass that opens
  // files its own way sets both.
  FILE* _file;
  FILE* _cleanup;

 private:
  c7_FileStrategy(const c7_FileStrategy&);
  c7_FileStrategy& operator=(const c7_FileStrategy&);

  // Records a failed system call (code: its errno; 0 still counts as a failure).
  void SetIoFailure(int code);
  // Gives a file DataOpen opened for writing a 64 KiB buffer for contiguous writes.
  void UseWriteBuffer();
  // Takes the writer's lock on the file DataOpen just opened; when another writer holds
  // it, closes the file (the strategy is then invalid) and returns false.
  bool LockForWriting();
  enum { kWriteBufferSize = 1 << 16 };
  // Writes [from, from + length) at physical offset where, whole; false on a failure.
  bool WriteAt(long long where, const t7_byte* from, int length);
  // Writes out the buffered bytes; false (failure indicator set) when that failed.
  bool FlushPending();

  // The whole mapping as mmap returned it, kept apart from the published window
  // (_mapStart, _dataSize), which SetBase and EndOfData move.
  void* _mapAddress;
  size_t _mapLength;
  // The physical offset and length of the bytes waiting in _writeBuffer: a commit writes
  // its columns piece after piece, and pieces that continue one another go out in one
  // system call.  Everything waiting is written before any read, size query or flush.
  long long _pendingAt;
  int _pendingLength;
  // The buffer of a file DataOpen opened for writing (null otherwise, and then every
  // write goes out at once): large enough that a commit's column pieces reach the file
  // in few system calls.
  char* _writeBuffer;
  // The directory of a file DataOpen created, until a flush has synced it; else null.
  char* _newDirectory;
};

// A datafile in memory or on a sequential stream.  Buffer mode: a fixed buffer, owned and
// published as the mapping (a datafile loaded from a stream is read from it in place).
// Stream mode: positions are ignored and bytes go to or come from the stream in order;
// without a stream, writes are only counted.  FileSize() is the current position, so a
// writer that appends at FileSize() produces one sequential byte stream.
class c7_StreamStrategy : public c7_Strategy {
 public:
  // Buffer mode with a zeroed buffer of size bytes (none when size <= 0).  A buffer that
  // cannot be had ends the process, as every failed allocation does.
  explicit c7_StreamStrategy(int size);
  // Stream mode; stream (may be null) is not owned.
  explicit c7_StreamStrategy(c7_Stream* stream = 0);
  ~c7_StreamStrategy() override;

  bool IsValid() const override;
  // Buffer mode: copies what lies in the buffer from base + position on (never outside
  // it); stream mode: reads the next bytes.  Returns the count, -1 for a negative position.
  int DataRead(int position, void* buffer, int length) override;
  // Buffer mode: stores the part that falls inside the buffer and drops the rest; stream
  // mode: a failed stream write adds 1 to the failure indicator.  The position then
  // advances by length.
  void DataWrite(int position, const void* buffer, int length) override;
  int FileSize() override;

 private:
  c7_StreamStrategy(const c7_StreamStrategy&);
  c7_StreamStrategy& operator=(const c7_StreamStrategy&);

  c7_Stream* _stream;  // stream mode's source or sink, not owned; may be null
  t7_byte* _buffer;    // buffer mode's bytes, owned; null when size was 0
  int _buflen;
  int _position;  // where the next byte goes or comes from; FileSize()

  // Which constructor made it: a buffer of size 0 still addresses bytes by position.
  bool _bufferMode;
};

// A stdio stream; closes the file on destruction when owned.
class c7_FileStream : public c7_Stream {
 public:
  c7_FileStream(FILE* file, bool owned = false);
  ~c7_FileStream() override;

  int Read(void* buffer, int length) override;
  bool Write(const void* buffer, int length) override;

 private:
  c7_FileStream(const c7_FileStream&);
  c7_FileStream& operator=(const c7_FileStream&);

  FILE* _file;
  bool _owned;
};

/////////////////////////////////////////////////////////////////////////////
// Sequences: the row container behind every view
//
// Applications meet sequences when they write a custom viewer or a dependent that
// follows another view's changes; everything else goes through c7_View.

// The abstract row container: a number of rows and a list of columns, each served by a
// handler that stores or computes one property's values.  Reference-counted by views,
// rows and dependents; it destroys itself when the last one lets go (a new sequence has
// count 0 until its first holder takes it).  Every change made through SetAt, InsertAt,
// RemoveAt, Move and Set is told to the dependents before it is made (PreChange) and
// after it is done (PostChange); SetNumRows is not told.
class c7_Sequence {
 public:
  c7_Sequence();

  // Compares row index with the other row over this sequence's columns (a column the
  // other row lacks counts as its default value): negative, zero or positive.
  virtual int Compare(int index, c7_Cursor other) const;
  // Narrows [pos, pos + count) to the only rows that can match key; false when none
  // can.  The base leaves the range and returns true.
  virtual bool RestrictSearch(c7_Cursor key, int& pos, int& count);
  // Translates index into the row numbering of seq, which is this sequence or one it is
  // derived from; -1 when seq is unrelated.
  virtual int RemapIndex(int index, const c7_Sequence* seq) const;
  virtual int NumRows() const = 0;
  // Inserts count copies of row at index; row's columns this sequence lacks are added.
  virtual void InsertAt(int index, c7_Cursor row, int count = 1);
  virtual void RemoveAt(int index, int count = 1);
  // Moves row from to just before the row that was at to (nothing when from == to).
  virtual void Move(int from, int to);
  virtual int NumHandlers() const = 0;
  virtual c7_Handler& NthHandler(int column) const = 0;
  // The sequence in whose row numbering column's handler counts its rows.
  virtual const c7_Sequence* HandlerContext(int column) const = 0;
  // Appends a column; returns its index (-1 when the sequence takes no new columns).
  virtual int AddHandler(c7_Handler* handler) = 0;
  // A handler for a new column of prop, or null when none can be made.
  virtual c7_Handler* CreateHandler(const c7_Property& prop) = 0;
  // The structure description, or null (the base) for sequences without one.
  virtual const char* Description();
  // The size in bytes of cell (index, propId); -1 when there is no such column.
  virtual int ItemSize(int index, int propId);
  // Sets out to the bytes of cell (index, propId), valid until the sequence next
  // changes; false when there is no such column.
  virtual bool Get(int index, int propId, c7_Bytes& out);
  // Writes one cell (empty data: the default value), adding prop's column when missing.
  virtual void Set(int index, const c7_Property& prop, const c7_Bytes& data);
  // Told before a change of the sequence this one depends on.  A dependent with
  // dependents of its own returns a notifier it made (on the heap, origin itself) to
  // pass the change on; the base returns null.
  virtual c7_Notifier* PreChange(c7_Notifier& change);
  // Told after that change; the base does nothing.
  virtual void PostChange(c7_Notifier& change);
  // Releases the property map and the scratch buffer.  Only DecRef destroys a sequence.
  virtual ~c7_Sequence();
  // Sets the row count without touching any column and without telling dependents.
  virtual void SetNumRows(int count) = 0;
  // The persistence manager of a stored table, or null (the base).
  virtual c7_Persist* Persist() const;

  // Counts one more holder.
  void IncRef();
  // Counts one holder fewer and destroys the sequence when none is left.
  void DecRef();
  int NumRefs() const { return _refCount; }

  // Grows with default rows or removes rows from the end; growBy is not used.
  void Resize(int count, int growBy = -1);
  // Copies the values of all of row's properties into row index, adding the columns
  // this sequence lacks and giving its other columns their defaults.  Virtual so that
  // derived views can route whole-row writes to their parent or refuse them.
  virtual void SetAt(int index, c7_Cursor row);
  // The column of propId, or -1 (found columns are remembered, misses are not).
  int PropIndex(int propId);
  // The column of prop, added (default values in every row) when missing; -1 when no
  // column can be made.
  int PropIndex(const c7_Property& prop);
  // The property id of column's handler.
  int NthPropId(int column) const;
  // The sequence's scratch buffer, made on first use: what a handler or viewer hands a
  // computed value out in.  Its contents last until the next use.
  c7_Bytes& Buffer();
  // Copies text (with its NUL) into the scratch buffer and returns the copy.
  const char* UseTempBuffer(const char* text);
  // Forgets the remembered columns; called by a sequence that removes or reorders them.
  void ClearCache();

  // Adds child to the dependents (holding one more reference on this sequence).
  void Attach(c7_Sequence* child);
  // Removes child and releases that reference, which may destroy this sequence.
  void Detach(c7_Sequence* child);
  // The list of dependents, null while there are none.
  c7_Dependencies* GetDependencies() const { return _dependencies; }

 private:
  friend class c7_SequenceLayout;  // the property map, for the tests of its growth rule

  c7_Sequence(const c7_Sequence&);
  c7_Sequence& operator=(const c7_Sequence&);

  int _refCount;
  c7_Dependencies* _dependencies;
  // Indexed by property id: the column of that id, or -1 for not yet known.
  int _propertyLimit;
  short* _propertyMap;
  c7_Bytes* _tempBuf;
};

// One change to one sequence, told to its dependents before the change (Notify, through
// one of the Start operations) and after it (the destructor).  A notifier lives for one
// changing operation.  Dependents read what changed through the accessors; the fields
// that are not used by a kind of change read as 0.
class c7_Notifier {
 public:
  enum { kNone, kSetAt, kInsertAt, kRemoveAt, kMove, kSet };

  // A notifier for a change of origin, not started (kind kNone).
  c7_Notifier(c7_Sequence* origin);
  // When started, tells every dependent PostChange and destroys the notifiers they made.
  ~c7_Notifier();

  // Record the change and tell every dependent PreChange.  The cursor and value must
  // outlive the notifier.
  void StartSetAt(int index, c7_Cursor& row);
  void StartInsertAt(int index, c7_Cursor& row, int count);
  void StartRemoveAt(int index, int count);
  void StartMove(int from, int to);
  void StartSet(int index, int propId, const c7_Bytes& value);

  // Tells every dependent of the origin PreChange and keeps the notifiers they return;
  // the Start operations call it.
  void Notify();

  // The sequence that changes.
  c7_Sequence* Origin() const { return _origin; }
  // One of the enum: which change this is.
  int Kind() const { return _type; }
  // The row concerned: the first row inserted or removed, the moved row.
  int Index() const { return _index; }
  // The column of a cell set.
  int PropId() const { return _propId; }
  // The number of rows inserted or removed; for a move, the destination position.
  int Count() const { return _count; }
  // The source row of a row set or insert (null for the other kinds).
  c7_Cursor* Source() const { return _cursor; }
  // The new value of a cell set (null for the other kinds).
  const c7_Bytes* Value() const { return _bytes; }

 private:
  c7_Sequence* _origin;
  // The notifiers the origin's dependents made for their own dependents, in the order
  // of the origin's dependency list, linked through _next.
  c7_Notifier* _chain;
  c7_Notifier* _next;
  int _type;
  int _index;
  int _propId;
  int _count;
  c7_Cursor* _cursor;
  const c7_Bytes* _bytes;
};

#endif  // DV7_H
