// The entry point of a fuzz target. libFuzzer calls it with every input in a fuzz build; in
// any other build corpus_driver.cpp calls it once with each seed.
#ifndef VELLORAN_TESTS_FUZZ_FUZZ_TARGET_H
#define VELLORAN_TESTS_FUZZ_FUZZ_TARGET_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace fuzzing {

// A broken invariant ends the run the way a crash does, so libFuzzer keeps the input.
inline void Require(bool holds, const char* invariant) {
  if (!holds) {
    std::fprintf(stderr, "invariant broken: %s\n", invariant);
    std::abort();
  }
}

// An unsigned little-endian field of size bytes.
template <typename Bytes>
std::uint64_t LittleEndian(const Bytes& bytes, std::size_t offset, std::size_t size) {
  std::uint64_t value = 0;
  for (std::size_t i = size; i-- > 0;) {
    value = (value << 8U) | bytes[offset + i];
  }
  return value;
}

}  // namespace fuzzing

#endif  // VELLORAN_TESTS_FUZZ_FUZZ_TARGET_H
