// store.cpp -- the storage object, the stream strategy and views loaded from streams.
//
// c7_Storage is a thin layer over the root table (c7_HandlerSeq), its persistence manager
// (c7_Persist) and the strategy: it decides which of their operations run, in which
// order, and what the results mean.  c7_StreamStrategy carries a datafile in memory or
// over a sequential stream.

#include <assert.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "dv7.h"
#include "field.h"
#include "handler.h"
#include "persist.h"
#include "univ.h"

/////////////////////////////////////////////////////////////////////////////
// c7_StreamStrategy

c7_StreamStrategy::c7_StreamStrategy(int size)
    : _stream(nullptr), _buffer(nullptr), _buflen(0), _position(0), _bufferMode(true) {
  if (size > 0) {
    // calloc, not f7_Alloc and a clear: a large buffer comes as untouched zero pages and
    // costs no memory until bytes are written to it.  A failure ends the process, as
    // every failed allocation does.
    _buffer = (t7_byte*)calloc((size_t)size, 1);
    if (_buffer == nullptr) f7_OutOfMemory();
    _buflen = size;
  }
  _mapStart = _buffer;
  _dataSize = _buflen;
}

c7_StreamStrategy::c7_StreamStrategy(c7_Stream* stream)
    : _stream(stream), _buffer(nullptr), _buflen(0), _position(0), _bufferMode(false) {}

c7_StreamStrategy::~c7_StreamStrategy() {
  _mapStart = nullptr;
  _dataSize = 0;
  free(_buffer);
}

bool c7_StreamStrategy::IsValid() const { return true; }

// Positions are computed in 64 bits: base + position of a hostile reference may leave
// the 32-bit range, and must then simply find no bytes.
int c7_StreamStrategy::DataRead(int position, void* buffer, int length) {
  if (!_bufferMode) {
    int count = _stream != nullptr && length > 0 ? _stream->Read(buffer, length) : 0;
    if (count < 0) count = 0;
    _position = (long long)_position + count > INT_MAX ? INT_MAX : _position + count;
    return count;
  }
  long long at = (long long)_baseOffset + position;
  if (at < 0 || at > INT_MAX) return -1;
  _position = (int)at;
  long long count = length;
  if (count > _buflen - at) count = _buflen - at;
  if (count <= 0) return 0;
  memcpy(buffer, _buffer + at, (size_t)count);
  _position += (int)count;
  return (int)count;
}

void c7_StreamStrategy::DataWrite(int position, const void* buffer, int length) {
  if (length < 0) length = 0;
  long long at;
  if (_bufferMode) {
    at = (long long)_baseOffset + position;
    long long count = length;
    if (count > _buflen - at) count = _buflen - at;
    if (at >= 0 && count > 0) memcpy(_buffer + at, buffer, (size_t)count);
  } else {
    at = _position;
    if (_stream != nullptr && !_stream->Write(buffer, length)) CountFailure();
  }
  at += length;
  _position = at < 0 ? 0 : at > INT_MAX ? INT_MAX : (int)at;
}

int c7_StreamStrategy::FileSize() { return _position; }

/////////////////////////////////////////////////////////////////////////////
// Views read from a stream

c7_View::c7_View(c7_Stream* stream)
    : _seq(stream != nullptr ? (c7_Sequence*)c7_Persist::Load(stream) : nullptr) {
  if (_seq == nullptr) _seq = new c7_HandlerSeq(nullptr);
  _IncSeqRef();
}

/////////////////////////////////////////////////////////////////////////////
// c7_Storage

c7_Storage::c7_Storage() { Initialize(*new c7_Strategy, true, 0); }

c7_Storage::c7_Storage(const char* name, int mode) {
  c7_FileStrategy* strategy = new c7_FileStrategy;
  strategy->DataOpen(name != nullptr ? name : "", mode);
  Initialize(*strategy, true, mode);
  if (strategy->IsValid()) Persist()->LoadAll();
}

c7_Storage::c7_Storage(c7_Strategy& strategy, bool owned, int mode) {
  Initialize(strategy, owned, mode);
  Persist()->LoadAll();
}

c7_Storage::c7_Storage(const c7_View& root) {
  if (root.Persist() != nullptr) {
    c7_View::operator=(root);
  } else {
    Initialize(*new c7_Strategy, true, 0);
  }
}

c7_Storage::c7_Storage(const c7_Storage& storage) : c7_View(storage) {}

c7_Storage::~c7_Storage() {}

c7_Storage& c7_Storage::operator=(const c7_Storage& storage) {
  c7_View::operator=(storage);
  return *this;
}

void c7_Storage::Initialize(c7_Strategy& strategy, bool owned, int mode) {
  c7_Persist* persist = new c7_Persist(strategy, owned, mode);
  c7_HandlerSeq* root = new c7_HandlerSeq(persist);
  root->DefineRoot();
  c7_View::operator=(c7_View(root));
  persist->SetRoot(root);
}

c7_Strategy* c7_Storage::Strategy() const {
  c7_Persist* persist = Persist();
  return persist != nullptr ? &persist->Strategy() : nullptr;
}

// The reference keeps a pointer to its property, so it must name the root handler's own
// property, which lives as long as the column, and not a temporary.
c7_ViewRef c7_Storage::View(const char* name) const {
  c7_View root(*this);
  int column = root.AddProperty(c7_ViewProp(name != nullptr ? name : ""));
  return c7_ViewRef(c7_Reference(GetAt(0), _seq->NthHandler(column).Property()));
}

// A top-level view's text is copied into the root's buffer: the view's own sequence may
// go as soon as the local handle on it does.
const char* c7_Storage::Description(const char* name) const {
  if (name == nullptr || *name == 0) return c7_View::Description();
  c7_View view = View(name);
  const char* text = view.Description();
  return _seq->UseTempBuffer(text != nullptr ? text : "");
}

// Whether description nests deeper than a tree may (kMaxNesting).  Parsing would cut it,
// and such a layout cannot be represented: the change is refused instead.
static bool NestsTooDeeply(const char* description) {
  c7_Field* field = f7_ParseStructure(description);
  bool cut = field->IsCut();
  delete field;
  return cut;
}

// The description is copied before anything else runs: it may point into the root's own
// buffer (the result of Description()), which reading the current description reuses.
// An unchanged text leaves the structure alone.
void c7_Storage::SetStructure(const char* description) {
  c7_Persist* persist = Persist();
  if (persist == nullptr || persist->Root() == nullptr) return;
  c7_String wanted(description != nullptr ? description : "");
  c7_HandlerSeq* root = persist->Root();
  const char* current = root->Description();
  if (current != nullptr && wanted == current) return;
  c7_Field* field = f7_ParseStructure(wanted);
  if (field->IsCut()) {
    delete field;
    return;
  }
  root->Restructure(*field, false);
}

c7_View c7_Storage::GetAs(const char* description) {
  c7_Persist* persist = Persist();
  if (persist == nullptr || persist->Root() == nullptr) return c7_View();
  c7_String text(description != nullptr ? description : "");

  int bracket = text.Find('[');
  if (bracket >= 0) {
    c7_String name = text.Left(bracket);
    c7_String current = "[" + c7_String(Description(name)) + "]";
    if (current.CompareNoCase(text.Mid(bracket)) == 0) return View(name);
  }

  const char* cursor = text;
  c7_Field* tree = new c7_Field(cursor);
  c7_String name = tree->Name();
  c7_String item = "," + tree->Description();
  bool isView = item.Find('[') >= 0;
  bool repeating = tree->IsRepeating();
  bool cut = tree->IsCut();
  delete tree;
  if (cut) return c7_View();  // nests too deeply: refused, nothing changes

  // Every other item keeps its stored definition and place; the named one is replaced in
  // place (or dropped when it is no longer a view), and a new view goes at the end.
  c7_String rootText;
  c7_Field* definition = persist->Root()->Definition();
  int count = definition != nullptr ? definition->NumSubFields() : 0;
  for (int i = 0; i < count; ++i) {
    c7_Field& field = definition->SubField(i);
    if (field.Name().CompareNoCase(name) != 0) {
      rootText += "," + field.Description();
    } else {
      if (repeating) rootText += item;
      item.Empty();
    }
  }
  if (isView) rootText += item;
  if (!rootText.IsEmpty()) rootText = rootText.Mid(1);
  // The item one level down may be nested one level too deep for the root.
  if (NestsTooDeeply(rootText)) return c7_View();
  SetStructure(rootText);
  return isView ? (c7_View)View(name) : c7_View();
}

bool c7_Storage::Commit(bool full) {
  c7_Persist* persist = Persist();
  return persist != nullptr && persist->Strategy().IsValid() && persist->Commit(full);
}

// Rollback and SetAside replace the root table; the old one, detached from the storage,
// goes with its last handle.  The manager is fetched first because the detached root no
// longer knows it.
bool c7_Storage::Rollback(bool full) {
  c7_Persist* persist = Persist();
  if (persist == nullptr) return false;
  bool ok = persist->Strategy().IsValid() && persist->Rollback(full);
  if (persist->Root() != nullptr) c7_View::operator=(c7_View(persist->Root()));
  return ok;
}

bool c7_Storage::SetAside(c7_Storage& aside) {
  c7_Persist* persist = Persist();
  if (persist == nullptr) return false;
  bool ok = persist->SetAside(aside);
  if (persist->Root() != nullptr) c7_View::operator=(c7_View(persist->Root()));
  return ok;
}

c7_Storage* c7_Storage::GetAside() const {
  c7_Persist* persist = Persist();
  c7_Differ* differ = persist != nullptr ? persist->GetAside() : nullptr;
  return differ != nullptr ? &differ->Storage() : nullptr;
}

bool c7_Storage::AutoCommit(bool flag) {
  c7_Persist* persist = Persist();
  return persist != nullptr && persist->AutoCommit(flag);
}

bool c7_Storage::LoadFrom(c7_Stream& stream) {
  c7_HandlerSeq* loaded = c7_Persist::Load(&stream);
  if (loaded == nullptr) return false;
  c7_View source(loaded);
  // A copy of a tree that could not load all it holds would be committed without the
  // rest: refused, as a stream without a readable datafile is.
  if (!loaded->IsWhole()) return false;
  SetSize(0);
  SetStructure(source.Description());
  InsertAt(0, source);
  return true;
}

void c7_Storage::SaveTo(c7_Stream& stream) {
  c7_Persist* persist = Persist();
  if (persist != nullptr && persist->Root() != nullptr)
    c7_Persist::Save(&stream, *persist->Root());
}

namespace {

// A stored column claims its file range only when its table is first set up, so the free
// list of a file just opened shows the columns of every table not yet read as free space.
// Setting up every table of the tree first makes the list describe the file.  The depth
// is bounded by the engine's nesting limit, below which tables are sealed and empty.
void SetUpTables(const c7_View& view, int depth) {
  if (depth > kMaxNesting) return;
  for (int p = 0; p < view.NumProperties(); ++p) {
    const c7_Property& prop = view.NthProperty(p);
    if (prop.Type() != 'V') continue;
    c7_ViewProp subview(prop);
    for (int row = 0; row < view.GetSize(); ++row) SetUpTables(subview(view[row]), depth + 1);
  }
}

}  // namespace

int c7_Storage::FreeSpace(int* bytes) {
  c7_Persist* persist = Persist();
  if (persist == nullptr) return -1;
  if (persist->Space() != nullptr) SetUpTables(*this, 0);
  return persist->FreeBytes(bytes);
}

bool c7_Storage::FreeBounds(c7_DWordArray& bounds) {
  bounds.SetSize(0);
  c7_Persist* persist = Persist();
  if (persist != nullptr && persist->Space() != nullptr) SetUpTables(*this, 0);
  const c7_Allocator* space = persist != nullptr ? persist->Space() : nullptr;
  if (space == nullptr) return false;
  // The allocator's table is framed by the pairs [0, 0) and [end of data, kTop): leaving
  // out their outer entries leaves 0, the free blocks' bounds and the end of the data.
  assert(space->GetSize() >= 4 && space->GetAt(0) == 0 && space->GetAt(1) == 0);
  for (int i = 1; i < space->GetSize() - 1; ++i) bounds.Add(space->GetAt(i));
  return true;
}

int c7_Storage::StoredColumns(const c7_View& view) const {
  const c7_HandlerSeq* table = dynamic_cast<const c7_HandlerSeq*>(view._seq);
  if (table == nullptr || table->Persist() == nullptr || table->Persist() != Persist())
    return -1;
  // A table has a definition exactly while the column that holds it is itself stored
  // (subviews take theirs from their owner's definition), so its rows are then written.
  if (table->Definition() == nullptr) return -1;
  return table->NumFields();
}

namespace {

// The header mark that begins a datafile (not a segment mark, whose third byte differs).
bool IsDatafileHeader(const c7_FileMark& mark) {
  return mark.IsHeader() && (mark.Data()[3] & 0x40) == 0;
}

// True when the tails at the end of the file look like the end of a commit: trailing
// skip tails, then a commit tail with the skip tail before it that leads back to where a
// header would be.  A lone tail-like last mark is too common in foreign bytes to count.
bool EndsLikeCommit(c7_FileStrategy& file, long long size) {
  c7_FileMark mark;
  long long pos = size;
  // Every skip tail moves pos back by a positive offset, so the walk ends.
  for (;;) {
    pos -= 8;
    if (pos < 0 || file.DataRead((int)pos, mark.Data(), 8) != 8) return false;
    if (!mark.IsSkipTail()) break;
    pos -= mark.Offset();
  }
  if (!mark.IsCommitTail()) return false;
  pos -= 8;
  if (pos < 0 || file.DataRead((int)pos, mark.Data(), 8) != 8 || !mark.IsSkipTail())
    return false;
  return pos - mark.Offset() >= 0;
}

}  // namespace

int c7_Storage::Inspect(const char* name) {
  c7_FileStrategy file;
  if (!file.DataOpen(name != nullptr ? name : "", 0)) return 0;
  int size = file.FileSize();
  if (size < 0) return -1;  // cannot be read: nothing about it can be checked
  if (size == 0) return 0;

  if (file.EndOfData(size) < 0) {
    c7_FileMark first;
    bool startsLikeDatafile = file.DataRead(0, first.Data(), 8) == 8 && IsDatafileHeader(first);
    return startsLikeDatafile || EndsLikeCommit(file, size) ? -1 : 0;
  }
  // An old-format file (no commit tail) loads as far as it can be checked.
  int rootPos = file.RootPosition();
  int rootLen = file.RootLength();
  if (rootLen <= 0) return 1;

  // The storage loads the root structure the search found, or shows itself empty when it
  // cannot: then what it holds is not the file's root.
  c7_Bytes stored;
  t7_byte* bytes = stored.SetBuffer(rootLen);
  if (file.DataRead(rootPos, bytes, rootLen) != rootLen) return -1;
  c7_Storage probe(name, 0);
  c7_Persist* persist = probe.Persist();
  return persist != nullptr && persist->RootStructure() == stored ? 1 : -1;
}
