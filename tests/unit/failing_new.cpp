#include "tests/unit/failing_new.h"

#include <algorithm>
#include <new>
#include <vector>

namespace {

struct Rule {
  std::size_t size;
  int remaining;  // allocations of that size still to pass before the failing one
};

std::vector<Rule>& Rules() {
  static std::vector<Rule> rules;
  return rules;
}

bool ShouldFail(std::size_t size) {
  auto& rules = Rules();
  bool fail = false;
  for (Rule& rule : rules) {
    if (rule.size == size && rule.remaining-- == 0) {
      fail = true;
    }
  }
  std::erase_if(rules, [](const Rule& rule) { return rule.remaining < 0; });
  return fail;
}

}  // namespace

namespace failing_new {

void FailNextArrayOfSize(std::size_t size) { FailNthArrayOfSize(size, 1); }

void FailNthArrayOfSize(std::size_t size, int nth) { Rules().push_back(Rule{size, nth - 1}); }

void Reset() { Rules().clear(); }

}  // namespace failing_new

// The replacement takes its memory from the ordinary array form, so that the matching
// operator delete[] (and the sanitizers' bookkeeping) stays as it is.
void* operator new[](std::size_t size, const std::nothrow_t& /*tag*/) noexcept {
  if (ShouldFail(size)) {
    return nullptr;
  }
  try {
    return ::operator new[](size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
