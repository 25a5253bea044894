#include "echo/byte_buffer.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <utility>

#include "tests/unit/failing_new.h"

// A buffer that is released twice or never shows under the sanitizers (a double free, a leak
// at exit); these cases say what each owner holds afterwards.
namespace {

constexpr std::size_t Length = 40;

class Buffer : public ::testing::Test {
 protected:
  void SetUp() override { failing_new::Reset(); }
  void TearDown() override { failing_new::Reset(); }
};

TEST_F(Buffer, HoldsItsLengthOrNothing) {
  const ByteBuffer held(Length);
  ASSERT_TRUE(held);
  EXPECT_NE(held.data(), nullptr);
  EXPECT_EQ(held.size(), Length);
  EXPECT_EQ(held.bytes().data(), held.data());
  EXPECT_EQ(held.bytes().size(), Length);
  for (std::uint8_t& byte : held.bytes()) {
    byte = 0xA5;  // every byte is the buffer's own: the sanitizer checks the last
  }

  failing_new::FailNextArrayOfSize(Length);
  const ByteBuffer failed(Length);
  EXPECT_FALSE(failed);
  EXPECT_EQ(failed.data(), nullptr);
  EXPECT_EQ(failed.size(), 0U);
  EXPECT_TRUE(failed.bytes().empty());
}

TEST_F(Buffer, MovingHandsTheBytesOver) {
  ByteBuffer first(Length);
  std::uint8_t* const bytes = first.data();
  ByteBuffer second(std::move(first));
  EXPECT_FALSE(first);  // NOLINT(bugprone-use-after-move): what a move leaves is the point
  EXPECT_EQ(first.size(), 0U);
  EXPECT_EQ(second.data(), bytes);
  EXPECT_EQ(second.size(), Length);

  // The buffer it held is released, the other one taken over.
  ByteBuffer third(Length / 2);
  third = std::move(second);
  EXPECT_FALSE(second);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(third.data(), bytes);
  EXPECT_EQ(third.size(), Length);

  ByteBuffer& same = third;
  third = std::move(same);
  EXPECT_EQ(third.data(), bytes);
  EXPECT_EQ(third.size(), Length);
}

}  // namespace
