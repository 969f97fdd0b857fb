// dv7.h -- the public interface of the Dv7 embedded column database engine.
//
// Everything an application uses is declared here: values (c7_String, c7_Bytes, arrays),
// properties and cell references, rows and cursors, view handles and their operations,
// sequences (the abstract row container behind every view), strategies and streams, and
// storages.  Internal classes (columns, formats, the commit engine) live in engine/.
//
// Numbers: counts, sizes, row indices and file positions are 32-bit signed ("int" here);
// 64-bit integers are "long long".  Nothing throws; failures are reported by result.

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

/////////////////////////////////////////////////////////////////////////////
// Core values

// Reference-counted text.  The buffer holds a saturating 8-bit count, a length code and
// the NUL-terminated characters; buffers are never changed after they are built.
class c7_String {
 public:
  c7_String();
  c7_String(const char* s);
  c7_String(const void* p, int n);
  c7_String(char ch, int n);
  c7_String(const c7_String& s);
  ~c7_String();

  c7_String& operator=(const c7_String& s);

  int GetLength() const;
  bool IsEmpty() const { return GetLength() == 0; }
  const char* Data() const { return (const char*)(_value + 2); }
  operator const char*() const { return Data(); }
  char operator[](int i) const { return Data()[i]; }

  int Compare(const char* s) const;
  int CompareNoCase(const char* s) const;

  c7_String Mid(int first, int count = 0x7FFFFFFF) const;
  c7_String Left(int n) const;
  c7_String Right(int n) const;

  int Find(char c) const;
  int ReverseFind(char c) const;
  int FindOneOf(const char* set) const;
  int Find(const char* sub) const;
  c7_String SpanIncluding(const char* set) const;
  c7_String SpanExcluding(const char* set) const;

  c7_String& operator+=(const c7_String& s);
  c7_String& operator+=(const char* s);
  void Empty();

  // Raw buffer access, for tests and the few places that must see sharing.
  const t7_byte* Buffer() const { return _value; }

  friend c7_String operator+(const c7_String& a, const c7_String& b);
  friend c7_String operator+(const c7_String& a, const char* b);
  friend c7_String operator+(const char* a, const c7_String& b);
  friend bool operator==(const c7_String& a, const c7_String& b);

 private:
  void Init(const void* p, int n);
  t7_byte* _value;
};

bool operator==(const c7_String& a, const char* b);
inline bool operator!=(const c7_String& a, const c7_String& b) { return !(a == b); }
inline bool operator!=(const c7_String& a, const char* b) { return !(a == b); }

// The shared empty buffer behind every empty string made from nothing.
const t7_byte* f7_NullVec();
// Saturating reference count on a string buffer: false when it stays at 255.
bool fInc(t7_byte* value);
// Drops one count; frees the buffer at zero unless it is the shared empty buffer.
void fDec(t7_byte* value);

// Heap blocks for the value classes.  They never return null: when the C heap is
// exhausted they end the process (abort), because the arrays and buffers have no way to
// report the failure and carrying on with a missing block would corrupt memory.
void* f7_Alloc(size_t n);
void* f7_Realloc(void* p, size_t n);

// A byte range that either refers to foreign memory or owns a copy (inline up to 16 bytes).
class c7_Bytes {
 public:
  c7_Bytes();
  c7_Bytes(const void* p, int n);
  c7_Bytes(const void* p, int n, bool makeCopy);
  c7_Bytes(const c7_Bytes& src);
  ~c7_Bytes();

  c7_Bytes& operator=(const c7_Bytes& src);

  const t7_byte* Contents() const { return _contents; }
  int Size() const { return _size; }

  t7_byte* SetBuffer(int n);
  t7_byte* SetBufferClear(int n);
  void Swap(c7_Bytes& other);

  // True when the bytes live inside this object (inline) or in a heap block it owns.
  bool IsOwned() const { return _copy || _contents == _buffer; }
  bool IsCopyFlag() const { return _copy; }
  bool IsInline() const { return _contents == _buffer; }

  friend bool operator==(const c7_Bytes& a, const c7_Bytes& b);

 private:
  void MakeCopy();
  void Release();

  t7_byte _buffer[16];
  t7_byte* _contents;
  int _size;
  bool _copy;
};

inline bool operator!=(const c7_Bytes& a, const c7_Bytes& b) { return !(a == b); }

// Growable block of bytes, allocated in whole 64-byte units.
class c7_BaseArray {
 public:
  c7_BaseArray();
  ~c7_BaseArray();

  int GetLength() const { return _size; }
  void* GetData(int off) const { return _data + off; }
  void SetLength(int n);
  void Grow(int n);
  void InsertAt(int off, int count);
  void RemoveAt(int off, int count);

 private:
  c7_BaseArray(const c7_BaseArray&);
  c7_BaseArray& operator=(const c7_BaseArray&);

  char* _data;
  int _size;
};

class c7_DWordArray {
 public:
  int GetSize() const { return _base.GetLength() / 4; }
  void SetSize(int n, int growBy = -1);
  int GetAt(int i) const { return *(const int*)_base.GetData(4 * i); }
  void SetAt(int i, int v) { *(int*)_base.GetData(4 * i) = v; }
  int& ElementAt(int i) { return *(int*)_base.GetData(4 * i); }
  int Add(int v);
  void InsertAt(int i, int v, int count = 1);
  void RemoveAt(int i, int count = 1);

 private:
  c7_BaseArray _base;
};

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

// Owned texts: each entry is the static "" or a heap copy.
class c7_StringArray {
 public:
  c7_StringArray() {}
  ~c7_StringArray();

  int GetSize() const { return _ptrs.GetSize(); }
  const char* GetAt(int i) const { return (const char*)_ptrs.GetAt(i); }
  void SetAt(int i, const char* s);
  int Add(const char* s);
  void InsertAt(int i, const char* s, int count = 1);
  void RemoveAt(int i, int count = 1);
  void SetSize(int n);

 private:
  c7_StringArray(const c7_StringArray&);
  c7_StringArray& operator=(const c7_StringArray&);

  c7_PtrArray _ptrs;
};

// The engine's one process-wide (non-recursive) mutex.
class c7_ThreadLock {
 public:
  c7_ThreadLock();
  ~c7_ThreadLock();

  class Hold {
   public:
    Hold();
    ~Hold();
  };
};

/////////////////////////////////////////////////////////////////////////////
// Properties

class c7_Property {
 public:
  c7_Property(char type, const char* name);
  c7_Property(const c7_Property& prop);
  ~c7_Property();

  c7_Property& operator=(const c7_Property& prop);

  int GetId() const { return _id; }
  char Type() const { return _type; }
  const char* Name() const;
  // Adds diff to the id's user count and returns it; the caller holds the lock.
  int Refs(int diff) const;

  c7_Reference operator()(const c7_RowRef& row) const;
  // A view with no rows whose columns are this property and prop (once when they share
  // an id), so that (a, b, c) lists properties as (c7_View(a), b, c) does.
  c7_View operator,(const c7_Property& prop) const;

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

class c7_IntProp : public c7_Property {
 public:
  c7_IntProp(const char* name) : c7_Property('I', name) {}
  c7_IntProp(const c7_Property& prop) : c7_Property(prop) {}
  c7_IntRef operator()(const c7_RowRef& row) const;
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

class c7_Cursor {
 public:
  c7_Cursor() : _seq(0), _index(0) {}
  c7_Cursor(c7_Sequence& seq, int index) : _seq(&seq), _index(index) {}

  c7_RowRef operator*() const;

  c7_Sequence* _seq;
  int _index;
};

inline bool operator==(const c7_Cursor& a, const c7_Cursor& b) {
  return a._seq == b._seq && a._index == b._index;
}
inline bool operator!=(const c7_Cursor& a, const c7_Cursor& b) { return !(a == b); }

// A reference to one row of some sequence; holds no reference count.
class c7_RowRef {
 public:
  explicit c7_RowRef(c7_Cursor cursor) : _cursor(cursor) {}

  c7_RowRef& operator=(const c7_RowRef& src);

  c7_Cursor operator&() const { return _cursor; }
  c7_View Container() const;

  c7_RowRef(const c7_RowRef& src) = default;

 protected:
  c7_Cursor _cursor;

  friend class c7_Row;
  friend class c7_View;
};

bool operator==(const c7_RowRef& a, const c7_RowRef& b);
bool operator!=(const c7_RowRef& a, const c7_RowRef& b);
bool operator<(const c7_RowRef& a, const c7_RowRef& b);
bool operator>(const c7_RowRef& a, const c7_RowRef& b);
bool operator<=(const c7_RowRef& a, const c7_RowRef& b);
bool operator>=(const c7_RowRef& a, const c7_RowRef& b);

// A free-standing one-row value: row 0 of a private in-memory table.
class c7_Row : public c7_RowRef {
 public:
  c7_Row();
  c7_Row(const c7_Row& row);
  c7_Row(const c7_RowRef& row);
  ~c7_Row();

  c7_Row& operator=(const c7_Row& row);
  c7_Row& operator=(const c7_RowRef& row);

  void ConcatRow(const c7_RowRef& row);
  friend c7_Row operator+(const c7_RowRef& a, const c7_RowRef& b);

 private:
  static c7_Cursor Allocate();
  void Release();
};

// A new row holding a's cells followed by b's (b's value wins for a shared property).
// Declared here as well so that rows of views (plain c7_RowRefs) can be joined too.
c7_Row operator+(const c7_RowRef& a, const c7_RowRef& b);

// A handle on one cell: a property applied to a row.
class c7_Reference {
 public:
  c7_Reference(const c7_RowRef& row, const c7_Property& prop);

  int GetSize() const;
  bool GetData(c7_Bytes& out) const;
  void SetData(const c7_Bytes& data) const;

  c7_Reference& operator=(const c7_Reference& other);

  friend bool operator==(const c7_Reference& a, const c7_Reference& b);

  c7_Reference(const c7_Reference& other) = default;

 protected:
  c7_Cursor _cursor;
  const c7_Property* _property;
};

inline bool operator!=(const c7_Reference& a, const c7_Reference& b) { return !(a == b); }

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

class c7_StringRef : public c7_Reference {
 public:
  c7_StringRef(const c7_Reference& ref) : c7_Reference(ref) {}
  operator const char*() const;
  c7_StringRef& operator=(const char* value);
};

class c7_BytesRef : public c7_Reference {
 public:
  c7_BytesRef(const c7_Reference& ref) : c7_Reference(ref) {}
  operator c7_Bytes() const;
  c7_BytesRef& operator=(const c7_Bytes& value);

  // The stretch of the cell from offset (length 0: to the end).  With noCopy the result
  // may be shorter than asked (one contiguous piece); callers ask again for the rest.
  c7_Bytes Access(int offset, int length = 0, bool noCopy = false) const;
  // Writes data at offset while the cell grows by diff (raised so the cell ends no
  // earlier than offset + data size); false when the view lacks the column.
  bool Modify(const c7_Bytes& data, int offset, int diff = 0) const;
};

class c7_ViewRef : public c7_Reference {
 public:
  c7_ViewRef(const c7_Reference& ref) : c7_Reference(ref) {}
  operator c7_View() const;
  c7_ViewRef& operator=(const c7_View& value);
};

/////////////////////////////////////////////////////////////////////////////
// View handle

class c7_View {
 public:
  c7_View(c7_Sequence* seq = 0);
  c7_View(c7_CustomViewer* viewer);
  c7_View(c7_Stream* stream);
  c7_View(const c7_Property& prop);
  c7_View(const c7_View& view);
  ~c7_View();

  c7_View& operator=(const c7_View& view);

  // Rows
  int GetSize() const;
  void SetSize(int n, int growBy = -1);
  c7_RowRef GetAt(int i) const { return c7_RowRef(c7_Cursor(*_seq, i)); }
  c7_RowRef operator[](int i) const { return GetAt(i); }
  void SetAt(int i, const c7_RowRef& row);
  void SetAtGrow(int i, const c7_RowRef& row);
  void InsertAt(int i, const c7_RowRef& row, int count = 1);
  void InsertAt(int i, const c7_View& view);
  void RemoveAt(int i, int count = 1);
  int Add(const c7_RowRef& row);
  void RelocateRows(int from, int count, c7_View& dest, int pos);
  bool GetItem(int row, int column, c7_Bytes& out) const;
  void SetItem(int row, int column, const c7_Bytes& data) const;

  // Columns and structure
  int NumProperties() const;
  const c7_Property& NthProperty(int column) const;
  int FindProperty(int propId) const;
  int FindPropIndexByName(const char* name) const;
  int AddProperty(const c7_Property& prop);
  c7_View operator,(const c7_Property& prop) const;
  c7_View Clone() const;
  c7_View Duplicate() const;
  const char* Description() const;
  c7_Persist* Persist() const;
  bool IsCompatibleWith(const c7_View& other) const;

  int Compare(const c7_View& other) const;

  // Searches
  int Find(const c7_RowRef& key, int start = 0) const;
  int Search(const c7_RowRef& key) const;
  int Locate(const c7_RowRef& key, int* pos = 0) const;
  int RestrictSearch(const c7_RowRef& key, int& pos, int& count);
  int GetIndexOf(const c7_RowRef& row) const;

  // Derived views: projections, filters and sorts that follow their source.
  c7_View Project(const c7_View& props) const;
  c7_View ProjectWithout(const c7_View& props) const;
  c7_View Select(const c7_RowRef& key) const;
  c7_View SelectRange(const c7_RowRef& low, const c7_RowRef& high) const;
  c7_View Sort() const;
  c7_View SortOn(const c7_View& props) const;
  c7_View SortOnReverse(const c7_View& props, const c7_View& down) const;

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
// Sequences: the row container behind every view

class c7_Sequence {
 public:
  c7_Sequence();

  virtual int Compare(int index, c7_Cursor other) const;
  virtual bool RestrictSearch(c7_Cursor key, int& pos, int& count);
  virtual int RemapIndex(int index, const c7_Sequence* seq) const;
  virtual int NumRows() const = 0;
  virtual void InsertAt(int index, c7_Cursor row, int count = 1);
  virtual void RemoveAt(int index, int count = 1);
  virtual void Move(int from, int to);
  virtual int NumHandlers() const = 0;
  virtual c7_Handler& NthHandler(int column) const = 0;
  virtual const c7_Sequence* HandlerContext(int column) const = 0;
  virtual int AddHandler(c7_Handler* handler) = 0;
  virtual c7_Handler* CreateHandler(const c7_Property& prop) = 0;
  virtual const char* Description();
  virtual int ItemSize(int index, int propId);
  virtual bool Get(int index, int propId, c7_Bytes& out);
  virtual void Set(int index, const c7_Property& prop, const c7_Bytes& data);
  virtual c7_Notifier* PreChange(c7_Notifier& change);
  virtual void PostChange(c7_Notifier& change);
  virtual ~c7_Sequence();
  virtual void SetNumRows(int count) = 0;
  virtual c7_Persist* Persist() const;

  void IncRef();
  void DecRef();
  int NumRefs() const { return _refCount; }

  void Resize(int count, int growBy = -1);
  // Virtual so that derived views can route whole-row writes to their parent or refuse
  // them; a sequence that does not override it writes through its own handlers.
  virtual void SetAt(int index, c7_Cursor row);
  int PropIndex(int propId);
  int PropIndex(const c7_Property& prop);
  int NthPropId(int column) const;
  c7_Bytes& Buffer();
  const char* UseTempBuffer(const char* text);
  void ClearCache();

  void Attach(c7_Sequence* child);
  void Detach(c7_Sequence* child);
  c7_Dependencies* GetDependencies() const { return _dependencies; }

  // The property map, exposed for tests of its growth rule.
  int PropMapSize() const { return _propertyLimit; }

 private:
  c7_Sequence(const c7_Sequence&);
  c7_Sequence& operator=(const c7_Sequence&);

  int _refCount;
  c7_Dependencies* _dependencies;
  int _propertyLimit;
  short* _propertyMap;
  c7_Bytes* _tempBuf;
};

// The dependents of a sequence.
class c7_Dependencies {
 public:
  c7_Dependencies();
  ~c7_Dependencies();

  void Add(c7_Sequence* seq);
  // Removes seq (the last entry takes its place); true when entries remain.
  bool Remove(c7_Sequence* seq);

  c7_PtrArray _entries;
};

// One change to one sequence, announced to its dependents before (Notify) and after
// (destructor) it is made.
class c7_Notifier {
 public:
  enum { kNone, kSetAt, kInsertAt, kRemoveAt, kMove, kSet };

  c7_Notifier(c7_Sequence* origin);
  ~c7_Notifier();

  void StartSetAt(int index, c7_Cursor& row);
  void StartInsertAt(int index, c7_Cursor& row, int count);
  void StartRemoveAt(int index, int count);
  void StartMove(int from, int to);
  void StartSet(int index, int propId, const c7_Bytes& value);

  void Notify();

  c7_Sequence* _origin;
  c7_Notifier* _chain;
  c7_Notifier* _next;
  int _type;
  int _index;
  int _propId;
  int _count;
  c7_Cursor* _cursor;
  const c7_Bytes* _bytes;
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

  bool _bytesFlipped;
  int _failure;
  const t7_byte* _mapStart;
  int _dataSize;
  int _baseOffset;
  int _rootPos;
  int _rootLen;

 private:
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

// A datafile in a stdio file, read through one read-only shared mapping of the whole file
// and written through stdio.  Every flush also syncs the file to stable storage, so the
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
  // Writes at base offset + position; any length (staged in 4096-byte pieces).  A failed
  // seek or short write sets the failure indicator.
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
  // the strategy is valid).
  virtual bool DataOpen(const char* name, int mode);

  FILE* _file;
  FILE* _cleanup;

 private:
  c7_FileStrategy(const c7_FileStrategy&);
  c7_FileStrategy& operator=(const c7_FileStrategy&);

  void SetIoFailure();
  // Gives a stream just opened by DataOpen the strategy's own 64 KiB buffer.
  void UseWriteBuffer();
  enum { kWriteBufferSize = 1 << 16 };

  // The whole mapping as mmap returned it, kept apart from the published window
  // (_mapStart, _dataSize), which SetBase and EndOfData move.
  void* _mapAddress;
  size_t _mapLength;
  // Where the last DataWrite left the stream when it wrote everything and nothing has
  // read or moved the stream since; -1 otherwise.  C allows a write to follow a write
  // without a seek, but not a read.
  long long _writeEnd;
  // stdio's buffer for a file DataOpen opened for writing: large enough that a commit's
  // column pieces reach the file in few system calls.  Freed after the file is closed.
  char* _writeBuffer;
};

// A datafile in memory or on a sequential stream.  Buffer mode: a fixed buffer, owned and
// published as the mapping (a datafile loaded from a stream is read from it in place).
// Stream mode: positions are ignored and bytes go to or come from the stream in order;
// without a stream, writes are only counted.  FileSize() is the current position, so a
// writer that appends at FileSize() produces one sequential byte stream.
class c7_StreamStrategy : public c7_Strategy {
 public:
  // Buffer mode with a zeroed buffer of size bytes.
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

  c7_Stream* _stream;
  t7_byte* _buffer;
  int _buflen;
  int _position;

 private:
  c7_StreamStrategy(const c7_StreamStrategy&);
  c7_StreamStrategy& operator=(const c7_StreamStrategy&);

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
// Storage: a datafile (or an in-memory dataset) seen as its one-row root view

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
  c7_Storage(const c7_Storage& storage);
  ~c7_Storage();

  c7_Storage& operator=(const c7_Storage& storage);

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

#endif  // DV7_H
