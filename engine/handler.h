// handler.h -- column handlers and handler sequences (stored or in-memory tables).

#ifndef DV7_HANDLER_H
#define DV7_HANDLER_H

#include "dv7.h"
#include "field.h"

class c7_SaveContext;

// The interface of one column: read, write, insert and remove values by row, compare a
// row's value, and take part in loading and committing.
class c7_Handler {
 public:
  explicit c7_Handler(const c7_Property& prop);

  virtual ~c7_Handler();
  virtual void Define(int rows, const t7_byte** ptr);
  virtual void FlipBytes();
  virtual void Commit(c7_SaveContext& ctx);
  virtual void OldDefine(char type, c7_Persist& persist);
  virtual int ItemSize(int index) = 0;
  // The value's bytes; values of 8 bytes or less may live in a buffer the next Get reuses.
  virtual const void* Get(int index, int& length) = 0;
  virtual void Set(int index, const c7_Bytes& value) = 0;
  virtual void Insert(int index, const c7_Bytes& value, int count) = 0;
  virtual void Remove(int index, int count) = 0;
  virtual c7_Column* GetNthMemoCol(int index, bool alloc = false);
  virtual bool IsPersistent() const;
  virtual void Unmapped();
  virtual bool HasSubview(int index);

  const c7_Property& Property() const { return _property; }
  int PropId() const { return _property.GetId(); }

  void ClearBytes(c7_Bytes& out) const;
  void GetBytes(int index, c7_Bytes& out, bool copy = false);
  int Compare(int index, const c7_Bytes& value);
  void Move(int from, int to);

 private:
  c7_Handler(const c7_Handler&);
  c7_Handler& operator=(const c7_Handler&);

  c7_Property _property;
};

// A stored or in-memory table: one handler per column plus the structure definition that
// says which columns belong to the stored structure (the first NumFields() handlers).
class c7_HandlerSeq : public c7_Sequence {
 public:
  explicit c7_HandlerSeq(c7_Persist* persist);
  c7_HandlerSeq(c7_HandlerSeq& owner, c7_Handler* handler);

  int NumRows() const override { return _numRows; }
  int NumHandlers() const override { return _handlers.GetSize(); }
  c7_Handler& NthHandler(int column) const override {
    return *(c7_Handler*)_handlers.GetAt(column);
  }
  const c7_Sequence* HandlerContext(int column) const override;
  int AddHandler(c7_Handler* handler) override;
  c7_Handler* CreateHandler(const c7_Property& prop) override;
  const char* Description() override;
  ~c7_HandlerSeq() override;
  void SetNumRows(int count) override { _numRows = count; }
  c7_Persist* Persist() const override { return _persist; }

  void DefineRoot();
  c7_Field* Definition() const { return _field; }
  int NumFields() const { return _field != 0 ? _field->NumSubFields() : 0; }
  c7_Field& Field(int index) const { return _field->SubField(index); }
  c7_Field* FindField(const c7_Handler* handler);
  c7_HandlerSeq* Parent() const { return _parent; }
  bool IsRoot() const { return _parent == this; }

  char ColumnType(int index) const;
  bool IsNested(int index) const { return ColumnType(index) == 'V'; }
  c7_HandlerSeq& SubEntry(int col, int row) const;

  void Restructure(c7_Field& newField, bool remove);
  void DetachFromParent();
  void DetachFromStorage(bool full);
  // Loads the sequence from its serialized form; with limit given, nothing at or beyond
  // limit is read and false reports a damaged structure.
  bool Prepare(const t7_byte** ptr, bool selfDescribed, const t7_byte* limit = 0);
  void OldPrepare();
  void UnmappedAll();
  void ExchangeEntries(int row, c7_HandlerSeq& other, int otherRow);
  void FlipAllBytes();

  // Used by the subview format when it moves a subview between owners.
  void SetParentAndField(c7_HandlerSeq* parent, c7_Field* field) {
    _parent = parent;
    _field = field;
  }

 private:
  c7_PtrArray _handlers;
  c7_Persist* _persist;
  c7_Field* _field;
  c7_HandlerSeq* _parent;
  int _numRows;
};

#endif  // DV7_HANDLER_H
