// Structure descriptions: parsing rules, recursive marker, writing back, hostile texts.

#include "engine/field.h"

#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>

namespace {

std::unique_ptr<c7_Field> Parse(const char* description) {
  return std::unique_ptr<c7_Field>(f7_ParseStructure(description));
}

std::string Describe(const c7_Field& field) { return field.DescribeSubFields().Data(); }

// Parses one field from a heap copy of exactly the text's size, so that the sanitizer
// build reports any read past the terminating NUL; returns how far the cursor moved.
int ParseExact(const std::string& text, std::unique_ptr<c7_Field>& field) {
  std::unique_ptr<char[]> copy(new char[text.size() + 1]);
  memcpy(copy.get(), text.c_str(), text.size() + 1);
  const char* cursor = copy.get();
  field.reset(new c7_Field(cursor));
  return (int)(cursor - copy.get());
}

TEST(FieldTest, StructuresDescribeBack) {
  struct Case {
    const char* description;
    const char* expected;
  } cases[] = {
      {"a,b:I,c[d:S,e[^]]", "a:S,b:I,c[d:S,e[^]]"},
      {"x", "x:S"},
      {"x:i", "x:I"},     // lower case is accepted
      {"x:Iabc", "x:I"},  // characters after the letter are ignored
      {"a:l,b:f,c:d,d:b", "a:L,b:F,c:D,d:B"},
      {"e:v", "e[]"},  // a V field is written with brackets
      {"q:z", "q:Z"},  // unknown letters are kept as written
      {"v[]", "v[]"},
      {"v:I[a:S]", "v[a:S]"},  // brackets win over the letter
      {"a:I,A:S", "a:I"},      // the first definition of a name wins
      {"v[k:I,K:S,k:L,j]", "v[k:I,j:S]"},
      {"a[x:I],A:S", "a[x:I]"},
      {"m:M", "m:B"},
      {"t[name:S,kids[^]]", "t[name:S,kids[^]]"},
      {"a[b[c[d:I,e:L]],f]", "a[b[c[d:I,e:L]],f:S]"},
      {"", ""},
      {":I,", ":I"},                   // empty names are accepted, once
      {"x:", "x:S"},                   // no letter after the colon
      {"x: ,y:{,z:}", "x:S,y:S,z:S"},  // letters that would write back as NUL or brackets
      {"x:~", "x:^"},
      {"a:I]b:S", "a:I"},  // the list ends at its closing bracket
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    std::unique_ptr<c7_Field> root = Parse(c.description);
    EXPECT_EQ('V', root->Type());
    EXPECT_TRUE(root->Name().IsEmpty());
    EXPECT_EQ(c.expected, Describe(*root));
    // What is written back parses to the same structure again.
    EXPECT_EQ(c.expected, Describe(*Parse(c.expected)));
  }
  EXPECT_EQ("", Describe(*Parse(nullptr)));
}

TEST(FieldTest, TypesAndNames) {
  std::unique_ptr<c7_Field> root = Parse("name,age:i,old:M,pets[kind:S],n:Q");
  ASSERT_EQ(5, root->NumSubFields());
  const char* names[] = {"name", "age", "old", "pets", "n"};
  const char types[] = {'S', 'I', 'B', 'V', 'Q'};
  const char origTypes[] = {'S', 'I', 'M', 'V', 'Q'};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const c7_Field& field = root->SubField(i);
    EXPECT_STREQ(names[i], field.Name().Data());
    EXPECT_EQ(types[i], field.Type());
    EXPECT_EQ(origTypes[i], field.OrigType());
    EXPECT_EQ(types[i] == 'V', field.IsRepeating());
  }
  EXPECT_EQ(1, root->SubField(3).NumSubFields());
  EXPECT_EQ(0, root->SubField(0).NumSubFields());
  EXPECT_STREQ("old:B", root->SubField(2).Description().Data());
  EXPECT_STREQ("?:B", root->SubField(2).Description(true).Data());
  EXPECT_STREQ("pets[kind:S]", root->SubField(3).Description().Data());
}

TEST(FieldTest, AnonymousDescriptionReplacesOnlyTheOwnName) {
  std::unique_ptr<c7_Field> root = Parse("a:I");
  EXPECT_STREQ("?[a:I]", root->Description(true).Data());
  EXPECT_STREQ("[a:I]", root->Description(false).Data());

  std::unique_ptr<c7_Field> first, second;
  ParseExact("one[x:I,y[z:S]]", first);
  ParseExact("two[x:I,y[z:S]]", second);
  EXPECT_STREQ("?[x:I,y[z:S]]", first->Description(true).Data());
  EXPECT_TRUE(first->Description(true) == second->Description(true));
  EXPECT_FALSE(first->Description(false) == second->Description(false));
  // The flag does not pass down to the subfields.
  EXPECT_STREQ("x:I,y[z:S]", first->DescribeSubFields(true).Data());
}

TEST(FieldTest, RecursiveMarkerSharesTheParentsList) {
  std::unique_ptr<c7_Field> root = Parse("t[name:S,kids[^]]");
  const c7_Field& t = root->SubField(0);
  const c7_Field& kids = t.SubField(1);
  EXPECT_EQ('V', kids.Type());
  ASSERT_EQ(2, kids.NumSubFields());
  EXPECT_EQ(&t.SubField(0), &kids.SubField(0));
  EXPECT_EQ(&kids, &kids.SubField(1));  // the tree refers back to itself
  EXPECT_STREQ("^", kids.DescribeSubFields().Data());
  EXPECT_STREQ("kids[^]", kids.Description().Data());

  // Without a parent there is nothing to share: an empty list of the field's own.
  std::unique_ptr<c7_Field> orphan = Parse("^");
  EXPECT_EQ(0, orphan->NumSubFields());
  EXPECT_STREQ("[]", orphan->Description().Data());
  EXPECT_EQ("a:I", Describe(*Parse("^a:I")));

  // Columns written after the marker are not visible, yet are freed with the tree (the
  // sanitizer build checks for the leak).
  std::unique_ptr<c7_Field> extra = Parse("v[a:I,w[^b:S,c:L]]");
  EXPECT_EQ("v[a:I,w[^]]", Describe(*extra));
  EXPECT_EQ(2, extra->SubField(0).SubField(1).NumSubFields());
}

TEST(FieldTest, CursorStopsAtTheDelimiter) {
  struct Case {
    const char* text;
    int consumed;  // where the cursor is left
    const char* description;
  } cases[] = {
      {"abc:I,def", 5, "abc:I"},
      {"abc", 3, "abc:S"},
      {"name]", 4, "name:S"},
      {"v[a,b]tail", 6, "v[a:S,b:S]"},
      {"v[]", 3, "v[]"},
      {"x[y[z:I]]", 9, "x[y[z:I]]"},
      {"x[a[b]c,d]", 7, "x[a[b:S]]"},  // a character after a subview ends its list
      {"", 0, ":S"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::unique_ptr<c7_Field> field;
    EXPECT_EQ(c.consumed, ParseExact(c.text, field));
    EXPECT_STREQ(c.description, field->Description().Data());
  }
}

// A list cut off by the end of the text ends there, exactly as if "]" followed, and the
// cursor stops on the terminating NUL instead of passing it.
TEST(FieldTest, UnclosedListsEndAtTheEndOfTheText) {
  const char* texts[] = {"[",   "[a:I",        "[a:I,",    "[a,b[c", "[a[^",
                         "[v[", "[a,b[c:I,d[", "x[y:L,z[", "[^",     "[a:I,b[x:S]"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    std::unique_ptr<c7_Field> cut, closed;
    std::string withBracket = text;
    int consumed = ParseExact(text, cut);
    EXPECT_EQ((int)strlen(text), consumed);
    // Close every list that is still open.
    std::unique_ptr<c7_Field> probe;
    for (int extra = 1; extra <= 4; ++extra) {
      withBracket += "]";
      if (ParseExact(withBracket, probe) == (int)withBracket.size()) break;
    }
    ParseExact(withBracket, closed);
    EXPECT_STREQ(closed->Description().Data(), cut->Description().Data());
  }
}

TEST(FieldTest, NestingDepthIsBounded) {
  // A deep but sane structure is kept exactly.
  std::string deep;
  for (int i = 0; i < 50; ++i) deep += "s" + std::to_string(i) + "[";
  deep += "leaf:I";
  deep += std::string(50, ']');
  EXPECT_EQ(deep, Describe(*Parse(deep.c_str())));

  // Past the limit the innermost lists are dropped, but the text after them is still
  // parsed at the right level.
  std::string hostile;
  for (int i = 0; i < 5000; ++i) hostile += "a[";
  hostile += "x:I" + std::string(5000, ']') + ",after:L";
  std::unique_ptr<c7_Field> root = Parse(hostile.c_str());
  ASSERT_EQ(2, root->NumSubFields());
  EXPECT_STREQ("after", root->SubField(1).Name().Data());
  EXPECT_EQ('L', root->SubField(1).Type());
  int depth = 0;
  for (const c7_Field* f = &root->SubField(0); f->NumSubFields() > 0; f = &f->SubField(0))
    ++depth;
  EXPECT_GT(depth, 50);
  EXPECT_LT(depth, 1000);

  // Only opening brackets, as a damaged datafile might hold: no crash, no overread.
  std::unique_ptr<c7_Field> field;
  std::string brackets(200000, '[');
  EXPECT_EQ((int)brackets.size(), ParseExact(brackets, field));
  EXPECT_EQ('V', field->Type());
}

}  // namespace
