// Lets a test make the next nothrow array allocation of a given size fail, as a heap that has
// run out would; every other allocation goes through as usual.
#ifndef VELLORAN_TESTS_UNIT_FAILING_NEW_H
#define VELLORAN_TESTS_UNIT_FAILING_NEW_H

#include <cstddef>

namespace failing_new {

void FailNextArrayOfSize(std::size_t size);
void Reset();

}  // namespace failing_new

#endif  // VELLORAN_TESTS_UNIT_FAILING_NEW_H
