// field.cpp -- parsing structure descriptions into field trees and writing them back.

#include "field.h"

#include <assert.h>
#include <string.h>

c7_Field::c7_Field(const char*& cursor, c7_Field* parent) : c7_Field(cursor, parent, 0) {}

c7_Field::c7_Field(const char*& cursor, c7_Field* parent, int depth)
    : _type('S'), _cut(false), _indirect(this) {
  // The field's own text runs up to the first delimiter or the end of the text.
  const char* start = cursor;
  while (*cursor != 0 && *cursor != ',' && *cursor != '[' && *cursor != ']') ++cursor;

  const char* colon = (const char*)memchr(start, ':', (size_t)(cursor - start));
  if (colon == 0) {
    _name = c7_String(start, (int)(cursor - start));
  } else {
    _name = c7_String(start, (int)(colon - start));
    // ASCII upper-casing by clearing bit 0x20; characters after the letter are ignored.
    // A missing letter, and the few characters that would turn into NUL or a delimiter
    // (space, '{', '}'), read as no letter at all: written back they would change the
    // structure when the text is parsed again.
    char type = colon + 1 < cursor ? (char)(colon[1] & ~0x20) : 0;
    if (type != 0 && type != '[' && type != ']') _type = type;
  }

  if (*cursor != '[') return;  // the delimiter is the caller's

  ++cursor;
  _type = 'V';
  if (*cursor == '^') {
    ++cursor;
    // Without a parent there is nothing to share; the field keeps its own (empty) list
    // rather than a null one.
    if (parent != 0) _indirect = parent;
  }

  if (depth >= kMaxNesting) {
    // Skip the rest of this list, nested lists included, up to its closing bracket.
    // An empty list loses nothing.
    _cut = *cursor != ']' && *cursor != 0;
    int level = 1;
    while (*cursor != 0) {
      char c = *cursor++;
      if (c == '[')
        ++level;
      else if (c == ']' && --level == 0)
        break;
    }
    return;
  }

  ParseSubFields(cursor, depth + 1);
}

// Parses the list after "[" up to and including its "]".  A list cut short by the end
// of the text ends there, exactly as if "]" followed: the terminating NUL is never
// consumed, so neither this list nor any enclosing one reads past it.
void c7_Field::ParseSubFields(const char*& cursor, int depth) {
  if (*cursor == ']') {
    ++cursor;
    return;
  }
  if (*cursor == 0) return;

  for (;;) {
    c7_Field* sub = new c7_Field(cursor, this, depth);
    if (sub->_cut) _cut = true;

    // The first definition of a name wins; later ones are dropped.  A linear scan: column
    // lists are short, and this runs once per structure, not per row.
    bool duplicate = false;
    for (int i = 0; i < _subFields.GetSize() && !duplicate; ++i)
      duplicate = ((c7_Field*)_subFields.GetAt(i))->_name.CompareNoCase(sub->_name) == 0;
    if (duplicate)
      delete sub;
    else
      _subFields.Add(sub);

    char c = *cursor;
    if (c == 0) return;
    ++cursor;
    if (c != ',') return;
  }
}

c7_Field::~c7_Field() {
  // The own list is always ours: for a field that shares its parent's list (the "^"
  // marker) it is normally empty, but a text such as "[^a]" still parses columns into it.
  for (int i = 0; i < _subFields.GetSize(); ++i) delete (c7_Field*)_subFields.GetAt(i);
}

c7_String c7_Field::Description(bool anonymous) const {
  c7_String result = anonymous ? c7_String("?") : _name;
  if (Type() == 'V') {
    result += "[";
    result += DescribeSubFields(false);
    result += "]";
  } else {
    char suffix[3] = {':', Type(), 0};
    result += suffix;
  }
  return result;
}

c7_String c7_Field::DescribeSubFields(bool) const {
  if (_indirect != this) return c7_String("^");
  c7_String result;
  for (int i = 0; i < NumSubFields(); ++i) {
    if (i > 0) result += ",";
    result += SubField(i).Description(false);
  }
  return result;
}

c7_Field* f7_ParseStructure(const char* description) {
  c7_String text = c7_String("[") + description + "]";
  const char* cursor = text.Data();
  return new c7_Field(cursor);
}
