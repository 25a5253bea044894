// Lets a test make chosen nothrow array allocations fail, as a heap that has run out would;
// every other allocation goes through as usual.
#ifndef VELLORAN_TESTS_UNIT_FAILING_NEW_H
#define VELLORAN_TESTS_UNIT_FAILING_NEW_H

#include <cstddef>

namespace failing_new {

// The next nothrow array allocation of size bytes fails.
void FailNextArrayOfSize(std::size_t size);
// Of the nothrow array allocations of size bytes from now on, the nth (counting from 1) fails.
void FailNthArrayOfSize(std::size_t size, int nth);
void Reset();

}  // namespace failing_new

#endif  // VELLORAN_TESTS_UNIT_FAILING_NEW_H
