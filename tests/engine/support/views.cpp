// views.cpp -- readers and makers of views for the engine tests.

#include "views.h"

namespace dv7test {

std::vector<int> Ints(const c7_View& view, const c7_IntProp& prop) {
  std::vector<int> out;
  for (int i = 0; i < view.GetSize(); ++i) out.push_back(prop(view[i]));
  return out;
}

std::vector<std::string> Strings(const c7_View& view, const c7_StringProp& prop) {
  std::vector<std::string> out;
  // The string constructor copies the text up to its first zero byte, so the result does not
  // depend on the view afterwards.
  for (int i = 0; i < view.GetSize(); ++i) out.push_back((const char*)prop(view[i]));
  return out;
}

c7_View IntView(const c7_IntProp& prop, std::initializer_list<int> values) {
  c7_View view(prop);
  // Each value becomes a one-property row, added in list order; an empty list leaves no rows.
  for (int value : values) view.Add(prop[value]);
  return view;
}

}  // namespace dv7test
