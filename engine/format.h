// format.h -- the column formats: fixed-width values, bytes and strings, subviews.

#ifndef DV7_FORMAT_H
#define DV7_FORMAT_H

#include "column.h"
#include "handler.h"

// Base of every column format: a handler that belongs to a handler sequence.
class c7_FormatHandler : public c7_Handler {
 public:
  c7_FormatHandler(const c7_Property& prop, c7_HandlerSeq& owner)
      : c7_Handler(prop), _owner(owner) {}

  bool IsPersistent() const override;
  c7_HandlerSeq& Owner() const { return _owner; }

 private:
  c7_HandlerSeq& _owner;
};

// 32-bit integers (and any type letter no other format takes), one packed column.
class c7_FormatX : public c7_FormatHandler {
 public:
  c7_FormatX(const c7_Property& prop, c7_HandlerSeq& seq, int width = 4);

  ~c7_FormatX() override;
  void Define(int rows, const t7_byte** ptr) override;
  void FlipBytes() override;
  void Commit(c7_SaveContext& ctx) override;
  void OldDefine(char type, c7_Persist& persist) override;
  int ItemSize(int index) override;
  const void* Get(int index, int& length) override;
  void Set(int index, const c7_Bytes& value) override;
  void Insert(int index, const c7_Bytes& value, int count) override;
  void Remove(int index, int count) override;
  void Unmapped() override;

  static int DoCompare(const c7_Bytes& a, const c7_Bytes& b);

  c7_ColOfInts& Data() { return _data; }

 protected:
  c7_ColOfInts _data;
};

class c7_FormatL : public c7_FormatX {
 public:
  c7_FormatL(const c7_Property& prop, c7_HandlerSeq& seq);
  void Define(int rows, const t7_byte** ptr) override;
  static int DoCompare(const c7_Bytes& a, const c7_Bytes& b);
};

class c7_FormatF : public c7_FormatX {
 public:
  c7_FormatF(const c7_Property& prop, c7_HandlerSeq& seq) : c7_FormatX(prop, seq, 4) {}
  static int DoCompare(const c7_Bytes& a, const c7_Bytes& b);
};

class c7_FormatD : public c7_FormatX {
 public:
  c7_FormatD(const c7_Property& prop, c7_HandlerSeq& seq);
  void Define(int rows, const t7_byte** ptr) override;
  static int DoCompare(const c7_Bytes& a, const c7_Bytes& b);
};

// Variable-length byte values: small values concatenated in one data column with their
// sizes beside it; large values (memo items) each in a column of their own.
class c7_FormatB : public c7_FormatHandler {
 public:
  c7_FormatB(const c7_Property& prop, c7_HandlerSeq& seq);

  ~c7_FormatB() override;
  void Define(int rows, const t7_byte** ptr) override;
  void Commit(c7_SaveContext& ctx) override;
  void OldDefine(char type, c7_Persist& persist) override;
  int ItemSize(int index) override;
  const void* Get(int index, int& length) override;
  void Set(int index, const c7_Bytes& value) override;
  void Insert(int index, const c7_Bytes& value, int count) override;
  void Remove(int index, int count) override;
  c7_Column* GetNthMemoCol(int index, bool alloc = false) override;
  void Unmapped() override;

  static int DoCompare(const c7_Bytes& a, const c7_Bytes& b);

  int Offset(int index) const;
  int ItemLenOffCol(int index, int& offset, c7_Column*& column);
  bool ShouldBeMemo(int length) const;
  void InitOffsets(c7_ColOfInts& sizes);
  void SetOne(int index, const c7_Bytes& value, bool ignoreMemo = false);

  // Introspection for tests.
  c7_Column& DataColumn() { return _data; }
  c7_ColOfInts& SizeColumn() { return _sizeCol; }
  c7_Column& MemoColumn() { return _memoCol; }

 protected:
  c7_Column _data;
  c7_ColOfInts _sizeCol;
  c7_Column _memoCol;
  c7_DWordArray _offsets;
  c7_PtrArray _memos;
  bool _recalc;
};

// Strings: stored with their terminating zero, the empty string as zero bytes; compared
// without regard to ASCII case.
class c7_FormatS : public c7_FormatB {
 public:
  c7_FormatS(const c7_Property& prop, c7_HandlerSeq& seq) : c7_FormatB(prop, seq) {}

  ~c7_FormatS() override;
  int ItemSize(int index) override;
  const void* Get(int index, int& length) override;
  void Set(int index, const c7_Bytes& value) override;
  void Insert(int index, const c7_Bytes& value, int count) override;

  static int DoCompare(const c7_Bytes& a, const c7_Bytes& b);
};

// Subviews: each row's value is a nested handler sequence; all of a column's subviews
// are serialized into one data column and parsed on first use.
class c7_FormatV : public c7_FormatHandler {
 public:
  c7_FormatV(const c7_Property& prop, c7_HandlerSeq& seq);

  ~c7_FormatV() override;
  void Define(int rows, const t7_byte** ptr) override;
  void FlipBytes() override;
  void Commit(c7_SaveContext& ctx) override;
  void OldDefine(char type, c7_Persist& persist) override;
  int ItemSize(int index) override;
  const void* Get(int index, int& length) override;
  void Set(int index, const c7_Bytes& value) override;
  void Insert(int index, const c7_Bytes& value, int count) override;
  void Remove(int index, int count) override;
  void Unmapped() override;
  bool HasSubview(int index) override;

  static int DoCompare(const c7_Bytes& a, const c7_Bytes& b);

  c7_Sequence* At(int index);
  void SetupAllSubviews();
  void Replace(int index, c7_Sequence* seq);
  void ForgetSubview(int index);

  c7_Column& DataColumn() { return _data; }

 private:
  c7_Column _data;
  c7_PtrArray _subSeqs;
  bool _inited;
};

c7_Handler* f7_CreateFormat(const c7_Property& prop, c7_HandlerSeq& owner);
int f7_ClearFormat(char type);
int f7_CompareFormat(char type, const c7_Bytes& a, const c7_Bytes& b);

#endif  // DV7_FORMAT_H
