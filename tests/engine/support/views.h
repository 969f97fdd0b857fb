// views.h -- small readers and makers of views for the engine tests: a whole column as a
// vector, so that one expectation shows every row, and a one-column view from a list.

#ifndef DV7_TESTS_VIEWS_H
#define DV7_TESTS_VIEWS_H

#include <initializer_list>
#include <string>
#include <vector>

#include "dv7.h"

namespace dv7test {

// The values of prop in every row of view, in row order.
std::vector<int> Ints(const c7_View& view, const c7_IntProp& prop);
std::vector<std::string> Strings(const c7_View& view, const c7_StringProp& prop);

// An in-memory view of the single column prop with one row for each of values.
c7_View IntView(const c7_IntProp& prop, std::initializer_list<int> values);

}  // namespace dv7test

#endif  // DV7_TESTS_VIEWS_H
