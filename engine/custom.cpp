// custom.cpp -- computed views: the custom viewer frame and the structural viewers.

#include "custom.h"

#include <assert.h>
#include <limits.h>

/////////////////////////////////////////////////////////////////////////////
// c7_CustomViewer: the defaults of the optional slots

c7_CustomViewer::~c7_CustomViewer() {}

int c7_CustomViewer::Lookup(c7_Cursor, int& count) {
  count = GetSize();
  return 0;
}

bool c7_CustomViewer::SetItem(int, int, const c7_Bytes&) { return false; }

bool c7_CustomViewer::InsertRows(int, c7_Cursor, int) { return false; }

bool c7_CustomViewer::RemoveRows(int, int) { return false; }

/////////////////////////////////////////////////////////////////////////////
// c7_CustomHandler

c7_CustomHandler::c7_CustomHandler(const c7_Property& prop, c7_CustomSeq* seq, int column)
    : c7_Handler(prop), _seq(seq), _column(column) {}

c7_CustomHandler::~c7_CustomHandler() {}

int c7_CustomHandler::ItemSize(int row) {
  c7_Bytes& buffer = _seq->Buffer();
  return _seq->DoGet(row, _column, buffer) ? buffer.Size() : 0;
}

const void* c7_CustomHandler::Get(int row, int& length) {
  c7_Bytes& buffer = _seq->Buffer();
  if (!_seq->DoGet(row, _column, buffer)) ClearBytes(buffer);
  length = buffer.Size();
  return buffer.Contents();
}

void c7_CustomHandler::Set(int row, const c7_Bytes& value) { _seq->DoSet(row, _column, value); }

/////////////////////////////////////////////////////////////////////////////
// c7_CustomSeq

c7_CustomSeq::c7_CustomSeq(c7_CustomViewer* viewer)
    : c7_HandlerSeq(0), _viewer(viewer), _initialised(false), _columns(0) {
  assert(viewer != 0);
  c7_View layout = _viewer->GetTemplate();
  _columns = layout.NumProperties();
  // Column k answers for the template's column Column(); with a template of distinct
  // ids (every template made from views is one) the two are the same number.  NumRows()
  // is 0 meanwhile, so no column is filled for rows and the viewer is not asked its size.
  for (int col = 0; col < _columns; ++col) {
    const c7_Property& prop = layout.NthProperty(col);
    if (prop.GetId() < 0 || PropIndex(prop.GetId()) >= 0) continue;
    AddHandler(new c7_CustomHandler(prop, this, col));
  }
  _initialised = true;
}

c7_CustomSeq::~c7_CustomSeq() {
  delete _viewer;
  _viewer = 0;
}

bool c7_CustomSeq::RestrictSearch(c7_Cursor key, int& pos, int& count) {
  if (count <= 0) {
    count = 0;
    return false;
  }
  int matches = 0;
  int first = _viewer->Lookup(key, matches);
  if (first < 0) return true;  // the viewer cannot help: the caller scans the range
  if (matches <= 0) {
    count = 0;  // the viewer knows the key is absent
    return false;
  }
  // The intersection of [pos, pos + count) with [first, first + matches), in 64 bits so
  // that no end of either range can overflow.
  long long from = pos > first ? pos : first;
  long long to = (long long)pos + count;
  if (to > (long long)first + matches) to = (long long)first + matches;
  if (to <= from) {
    count = 0;
    return false;
  }
  pos = (int)from;
  count = (int)(to - from);
  return true;
}

int c7_CustomSeq::NumRows() const {
  if (!_initialised) return 0;
  int rows = _viewer->GetSize();
  return rows > 0 ? rows : 0;
}

void c7_CustomSeq::InsertAt(int index, c7_Cursor row, int count) {
  if (count <= 0 || index < 0 || index > NumRows()) return;
  _viewer->InsertRows(index, row, count);
}

void c7_CustomSeq::RemoveAt(int index, int count) {
  if (count <= 0 || index < 0 || count > NumRows() - index) return;
  _viewer->RemoveRows(index, count);
}

c7_Handler* c7_CustomSeq::CreateHandler(const c7_Property&) { return 0; }

bool c7_CustomSeq::DoGet(int row, int col, c7_Bytes& buffer) {
  if (row < 0 || row >= NumRows() || col < 0 || col >= _columns) return false;
  return _viewer->GetItem(row, col, buffer);
}

bool c7_CustomSeq::DoSet(int row, int col, const c7_Bytes& value) {
  if (row < 0 || row >= NumRows() || col < 0 || col >= _columns) return false;
  return _viewer->SetItem(row, col, value);
}

/////////////////////////////////////////////////////////////////////////////
// The view of a viewer

c7_View::c7_View(c7_CustomViewer* viewer)
    : _seq(viewer != 0 ? (c7_Sequence*)new c7_CustomSeq(viewer) : new c7_HandlerSeq(0)) {
  _IncSeqRef();
}
