// field.h -- parsed structure descriptions such as "name:S,age:I,pets[kind:S]".

#ifndef DV7_FIELD_H
#define DV7_FIELD_H

#include "dv7.h"

// One node of a structure tree.  A field normally owns its subfields; a field written
// with the recursive marker "^" shares its parent's list (indirect points at the parent)
// and owns nothing.
class c7_Field {
 public:
  // Parses one field at cursor and leaves cursor at the delimiter that ended it (or past
  // the closing bracket of a subview).  Never reads past the terminating NUL.
  c7_Field(const char*& cursor, c7_Field* parent = 0);
  ~c7_Field();

  int NumSubFields() const { return _indirect->_subFields.GetSize(); }
  c7_Field& SubField(int index) const { return *(c7_Field*)_indirect->_subFields.GetAt(index); }

  const c7_String& Name() const { return _name; }
  char Type() const { return _type == 'M' ? 'B' : _type; }
  char OrigType() const { return _type; }
  bool IsRepeating() const { return Type() == 'V'; }

  c7_String Description(bool anonymous = false) const;
  c7_String DescribeSubFields(bool anonymous = false) const;

 private:
  c7_Field(const c7_Field&);
  c7_Field& operator=(const c7_Field&);

  // Parses at a nesting depth: past kMaxDepth levels a subview's text is skipped and the
  // subview gets no columns, so hostile texts cannot exhaust the stack here or in the
  // code that walks the tree.
  c7_Field(const char*& cursor, c7_Field* parent, int depth);
  void ParseSubFields(const char*& cursor, int depth);

  c7_PtrArray _subFields;
  c7_String _name;
  char _type;
  c7_Field* _indirect;
};

// Parses a whole structure description (a comma-separated list without brackets) by
// wrapping it in brackets; the result is a field of type V with an empty name.
c7_Field* f7_ParseStructure(const char* description);

#endif  // DV7_FIELD_H
