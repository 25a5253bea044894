#ifndef VELLORAN_ECHO_BYTE_BUFFER_H
#define VELLORAN_ECHO_BYTE_BUFFER_H

#include <cstddef>
#include <cstdint>
#include <new>
#include <span>

// A heap buffer of bytes owned by one scope: allocated with the nothrow form, so that running
// out of memory is an empty buffer to report rather than an exception, and released with
// delete[] on every path out of that scope. Ours rather than std::unique_ptr: <memory> brings
// in the C++ library's thread support, which for a Windows older than Vista no longer
// compiles, and the program needs nothing else of it. The nothrow tag is a value of its own:
// the library's std::nothrow is an object defined in the shared C++ library, which naming it
// would make the program load.
class ByteBuffer {
 public:
  explicit ByteBuffer(std::size_t length) noexcept
      : bytes_(Allocate(length)), length_(bytes_ != nullptr ? length : 0) {}
  ~ByteBuffer() { delete[] bytes_; }

  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ByteBuffer(ByteBuffer&& other) noexcept : bytes_(other.bytes_), length_(other.length_) {
    other.bytes_ = nullptr;
    other.length_ = 0;
  }
  ByteBuffer& operator=(ByteBuffer&& other) noexcept {
    if (this != &other) {
      delete[] bytes_;
      bytes_ = other.bytes_;
      length_ = other.length_;
      other.bytes_ = nullptr;
      other.length_ = 0;
    }
    return *this;
  }

  // False when the allocation failed (or the buffer was moved away).
  explicit operator bool() const noexcept { return bytes_ != nullptr; }
  [[nodiscard]] std::uint8_t* data() const noexcept { return bytes_; }
  [[nodiscard]] std::size_t size() const noexcept { return length_; }
  [[nodiscard]] std::span<std::uint8_t> bytes() const noexcept { return {bytes_, length_}; }

 private:
  static std::uint8_t* Allocate(std::size_t length) noexcept {
    static constexpr std::nothrow_t NoThrow{};
    return new (NoThrow) std::uint8_t[length];
  }

  std::uint8_t* bytes_;
  std::size_t length_;
};

#endif  // VELLORAN_ECHO_BYTE_BUFFER_H
