#include "tests/unit/failing_new.h"

#include <new>

namespace {

std::size_t failingSize = 0;
bool failNext = false;

}  // namespace

namespace failing_new {

void FailNextArrayOfSize(std::size_t size) {
  failingSize = size;
  failNext = true;
}

void Reset() { failNext = false; }

}  // namespace failing_new

// The replacement takes its memory from the ordinary array form, so that the matching
// operator delete[] (and the sanitizers' bookkeeping) stays as it is.
void* operator new[](std::size_t size, const std::nothrow_t& /*tag*/) noexcept {
  if (failNext && size == failingSize) {
    failNext = false;
    return nullptr;
  }
  try {
    return ::operator new[](size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
