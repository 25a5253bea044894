// The array allocation functions that the program calls, in place of the C++ library's. The
// library's nothrow form calls its throwing form inside a try block, which brings in the
// library's exception support; newer GCCs build that on thread primitives that only Windows
// Vista and later export (GetThreadId), and read tunables from the environment. The program
// throws nothing and sets no new handler: the C library's heap is all it needs. Linked into
// the program itself, so the linker never reaches the C++ library for them.
#include <cstddef>
#include <cstdlib>
#include <new>

// A request for no bytes must still give a pointer of its own, as operator new does.
void* operator new[](std::size_t size, const std::nothrow_t& /*tag*/) noexcept {
  return std::malloc(size != 0 ? size : 1);  // NOLINT(*-no-malloc)
}

void operator delete[](void* block) noexcept {
  std::free(block);  // NOLINT(*-no-malloc)
}

void operator delete[](void* block, std::size_t /*size*/) noexcept {
  std::free(block);  // NOLINT(*-no-malloc)
}
