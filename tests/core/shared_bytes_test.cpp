/*
 * Tests SharedBytes: copies point at one buffer, and memo computes a derived value once per
 * buffer, even when four threads and the original ask for it. Assigning a new value gives a fresh
 * buffer and a fresh memo while older copies keep the old bytes.
 */
#include "core/shared_bytes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace orvane::core {
namespace {

TEST(SharedBytesTest, CopiesShareTheBytesAndWhatIsDerivedFromThem) {
  SharedBytes original(std::string(1000, 'x'));
  SharedBytes copy = original;
  EXPECT_EQ(copy.data(), original.data());  // one buffer, not two
  std::atomic<int> computed{0};
  auto derive = [&](std::string_view bytes) {
    ++computed;
    return std::to_string(bytes.size());
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] { EXPECT_EQ(copy.memo(derive), "1000"); });
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(original.memo(derive), "1000");
  // Four reader threads plus the call on original made exactly one computation.
  EXPECT_EQ(computed.load(), 1);

  // A new value is new bytes: the old copy keeps its version.
  original = SharedBytes("other");
  EXPECT_EQ(original.memo(derive), "5");
  EXPECT_EQ(copy.size(), 1000u);
  // The new buffer needed its own computation, bringing the count to 2.
  EXPECT_EQ(computed.load(), 2);
}

TEST(SharedBytesTest, EmptyAndComparisons) {
  SharedBytes empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty, "");
  EXPECT_EQ(SharedBytes(""), empty);
  EXPECT_EQ(SharedBytes("abc"), SharedBytes(std::string("abc")));
  EXPECT_FALSE(SharedBytes("abc") == SharedBytes("abd"));
  // An empty value still runs memo, on a zero-length view.
  EXPECT_EQ(empty.memo([](std::string_view b) { return "n" + std::to_string(b.size()); }), "n0");
}

}  // namespace
}  // namespace orvane::core
