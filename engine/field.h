// field.h -- parsed structure descriptions such as "name:S,age:I,pets[kind:S]".

#ifndef DV7_FIELD_H
#define DV7_FIELD_H

#include "dv7.h"

// How deeply a structure may nest, in the brackets of a description and in a tree of
// tables alike: a subview's depth is the number of subview columns between it and the
// root (a top-level view has depth 1).  Every walk over a description or a table tree
// recurses once per level, so this is what bounds their use of the stack.  A
// non-recursive description that parses whole never describes data nested deeper; only
// the recursive marker "^" does, and such data is cut at this depth.
const int kMaxNesting = 100;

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
  // Whether the text of this field nested deeper than kMaxNesting: the deeper lists
  // were skipped, so the tree is not what the text describes.  Set on every field
  // between the root and the skipped list, so the root tells for the whole text.
  bool IsCut() const { return _cut; }

  c7_String Description(bool anonymous = false) const;
  c7_String DescribeSubFields(bool anonymous = false) const;

 private:
  c7_Field(const c7_Field&);
  c7_Field& operator=(const c7_Field&);

  // Parses at a nesting depth: past kMaxNesting levels a subview's text is skipped and
  // the subview gets no columns (and the field is marked cut), so hostile texts cannot
  // exhaust the stack here or in the code that walks the tree.
  c7_Field(const char*& cursor, c7_Field* parent, int depth);
  void ParseSubFields(const char*& cursor, int depth);

  c7_PtrArray _subFields;
  c7_String _name;
  char _type;
  bool _cut;
  c7_Field* _indirect;
};

// Parses a whole structure description (a comma-separated list without brackets) by
// wrapping it in brackets; the result is a field of type V with an empty name.  Callers
// that take a description from an application refuse a result that IsCut().
c7_Field* f7_ParseStructure(const char* description);

#endif  // DV7_FIELD_H
