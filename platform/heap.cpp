// The array allocation functions that the program calls, in place of the C++ library's. The
// program throws nothing and sets no new handler: the C library's heap is all it needs, on
// both platforms. On Linux, the C++ library's would make the program load the shared C++
// runtime and the unwinder for these alone. On Windows, the library's nothrow form calls its
// throwing form inside a try block, which brings in its exception support; newer GCCs build
// that on thread primitives that only Windows Vista and later export (GetThreadId), and read
// tunables from the environment.
//
// An object of the program itself, linked into no library: the linker never reaches the C++
// library for them, and a test program that defines its own nothrow operator new[] (to fail
// chosen allocations) links against the libraries without meeting a second definition.
#include <cstddef>
#include <cstdlib>
#include <new>

// A request for no bytes must still give a pointer of its own, as operator new does.
void* operator new[](std::size_t size, const std::nothrow_t& /*tag*/) noexcept {
  return std::malloc(size != 0 ? size : 1);  // NOLINT(*-no-malloc)
}

// The throwing form of new[] is left out on purpose: its failure is an exception, which is the
// C++ library's, and the program allocates only with the nothrow form above.
// NOLINTNEXTLINE(misc-new-delete-overloads)
void operator delete[](void* block) noexcept {
  std::free(block);  // NOLINT(*-no-malloc)
}

// NOLINTNEXTLINE(misc-new-delete-overloads)
void operator delete[](void* block, std::size_t /*size*/) noexcept {
  std::free(block);  // NOLINT(*-no-malloc)
}
