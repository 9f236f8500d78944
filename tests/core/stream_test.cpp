/*
 * Exercises streamBuffer, a bounded byte ring with three backpressure modes (Block waits, Drop
 * discards the oldest bytes, Error refuses the chunk), and streamManager, which hands out one
 * shared buffer per path. The helpers wrap the raw calls: readSome trims its buffer to the count
 * read, writeAll repeats write because one call may take only part of the input, and readToEnd
 * reads until an empty result, which marks a closed and drained buffer. Tests that block start a
 * second thread, use eventually() to wait until waiters() reports the blocked call, and only then
 * write, read, close or cancel.
 */
#include "core/stream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/posix_error.hpp"
#include "tests/support/eventually.hpp"

namespace orvane::core {
namespace {

using namespace std::chrono_literals;

// Waits that another thread is expected to end are bounded by this, so a
// fault fails the test instead of hanging it.
constexpr auto kGenerousBound = 30s;
using orvane::testing::eventually;

// A maxChunk of 0 is not a zero limit: the construction test shows it falls back to the 65536-byte
// default.
StreamConfig config(int capacity, BackpressureMode mode, int maxChunk = 0) {
  return StreamConfig{capacity, mode, maxChunk};
}

// read fills `out` from the front and returns the count; the string is cut to that count, so an
// empty result means end of stream, never a zero-byte success on an open buffer.
Result<std::string> readSome(streamBuffer& s, std::size_t n, bool nonblock = false,
                             const Context& ctx = Context()) {
  std::string out(n, '\0');
  auto got = s.read(ctx, out, nonblock);
  if (!got) return fail(got.error());
  out.resize(*got);
  return out;
}

// Writes all of `payload`, one accepted chunk after another.
Status writeAll(streamBuffer& s, std::string_view payload, const Context& ctx = Context()) {
  // One write takes at most one chunk (capped by maxChunk and, in Block mode, by the ring size),
  // so the rest is resubmitted until nothing is left.
  while (!payload.empty()) {
    auto n = s.write(ctx, payload, false);
    if (!n) return fail(n.error());
    payload.remove_prefix(*n);
  }
  return {};
}

// Reads until the end of the stream; each element is what one read returned.
std::vector<std::string> readToEnd(streamBuffer& s, std::size_t readSize) {
  auto [ctx, cancel] = withTimeout(Context(), kGenerousBound);
  std::vector<std::string> reads;
  for (;;) {
    auto got = readSome(s, readSize, false, ctx);
    // The failure is recorded, and the reads so far are still returned so the caller's comparison
    // shows where delivery stopped.
    if (!got) {
      ADD_FAILURE() << got.error().message();
      return reads;
    }
    // A blocking read returns empty only once the buffer is closed and drained.
    if (got->empty()) return reads;
    reads.push_back(std::move(*got));
  }
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += p;
  return out;
}

// A fixed seed gives the same bytes on every run, so a failure can be reproduced.
std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(byte(gen));
  return out;
}

// Checks that a call failed with a PosixError carrying this code and operation name and an empty
// Path.
void expectPosix(const Result<std::size_t>& got, Errno code, std::string_view op) {
  // ASSERT_* in a helper returns only from the helper; the calling test keeps running.
  ASSERT_FALSE(got.has_value()) << "got " << *got << " bytes";
  const PosixError* pe = asPosix(got.error());
  ASSERT_NE(pe, nullptr) << got.error().message();
  EXPECT_EQ(pe->Code, code) << got.error().message();
  EXPECT_EQ(pe->Op, op);
  EXPECT_EQ(pe->Path, "");
}

TEST(StreamBufferTest, ConstructionDefaultsAndLimits) {
  struct Case {
    const char* name;
    std::optional<StreamConfig> cfg;
    std::size_t capacity, maxChunk;
    BackpressureMode mode;
  };
  // With no config, both limits are 65536; a zero chunk limit takes 65536, not the capacity of 8;
  // mode 7, which names no mode, falls back to Block.
  const Case cases[] = {
      {"no config", std::nullopt, 65536, 65536, BackpressureBlock},
      {"zero chunk limit", config(8, BackpressureDrop), 8, 65536, BackpressureDrop},
      {"chunk limit", config(16, BackpressureError, 4), 16, 4, BackpressureError},
      {"undefined mode", config(16, static_cast<BackpressureMode>(7)), 16, 65536,
       BackpressureBlock},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    streamBuffer s(c.cfg);
    EXPECT_EQ(s.capacity(), c.capacity);
    EXPECT_EQ(s.maxChunkSize(), c.maxChunk);
    EXPECT_EQ(s.mode(), c.mode);
    EXPECT_EQ(s.size(), 0);
  }
}

TEST(StreamBufferTest, RingWrapsAndReadReturnsWhatIsBuffered) {
  // Capacity 8: after "abcdef" and reading 4, "ef" sits at slots 4-5, so "ghijkl" fills 6-7 and
  // then 0-3, and reading 5 crosses the end of the ring.
  streamBuffer s(config(8, BackpressureBlock));
  ASSERT_EQ(s.write({}, "abcdef", false), 6u);
  EXPECT_EQ(readSome(s, 4), "abcd");
  ASSERT_EQ(s.write({}, "ghijkl", false), 6u);  // wraps past the end
  EXPECT_EQ(s.size(), 8);
  EXPECT_EQ(readSome(s, 5), "efghi");  // read wraps too
  ASSERT_EQ(s.write({}, "mno", false), 3u);
  EXPECT_EQ(readSome(s, 100), "jklmno");
  EXPECT_EQ(s.size(), 0);
}

TEST(StreamBufferTest, WriteTakesAtMostOneChunk) {
  // A chunk limit of 3 lets a 7-byte write take 3 bytes; the caller must resubmit the other 4.
  streamBuffer s(config(16, BackpressureBlock, 3));
  EXPECT_EQ(s.write({}, "abcdefg", false), 3u);
  EXPECT_EQ(readSome(s, 16), "abc");
}

TEST(StreamBufferTest, DropModeDiscardsOldestBytes) {
  struct Case {
    const char* name;
    int maxChunk;
    std::string chunk, want;
  };
  // The ring holds "ab" with the read position mid-ring. "cde" needs 3 of 2 free bytes, so "a" is
  // dropped. A 6-byte chunk on a 4-byte ring keeps only its last 4 bytes. With limit 0 the 9-byte
  // chunk is taken whole and only "hijk" survives. Each write still reports the full chunk length.
  const Case cases[] = {
      {"chunk fits the ring", 0, "cde", "bcde"},
      {"chunk exceeds the ring", 6, "cdefgh", "efgh"},
      {"chunk far exceeds the ring", 0, "cdefghijk", "hijk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    streamBuffer s(config(4, BackpressureDrop, c.maxChunk));
    ASSERT_EQ(s.write({}, "xxab", false), 4u);
    ASSERT_EQ(readSome(s, 2), "xx");  // r is mid-ring
    EXPECT_EQ(s.write({}, c.chunk, false), c.chunk.size());
    EXPECT_EQ(s.size(), 4);
    EXPECT_EQ(readSome(s, 16), c.want);
  }
}

TEST(StreamBufferTest, ErrorModeRefusesAChunkThatDoesNotFitAndKeepsTheBuffer) {
  // Error mode takes a chunk whole or not at all: 20 bytes into 10 free fails with NoSpace and
  // writes nothing, while 10 bytes fit exactly.
  streamBuffer s(config(30, BackpressureError));
  ASSERT_EQ(s.write({}, std::string(20, 'a'), false), 20u);
  expectPosix(s.write({}, std::string(20, 'b'), false), Errno::NoSpace, "write");
  EXPECT_EQ(s.size(), 20);
  EXPECT_EQ(s.write({}, std::string(10, 'c'), false), 10u);  // exactly fits
  EXPECT_EQ(readSome(s, 64), std::string(20, 'a') + std::string(10, 'c'));
}

TEST(StreamBufferTest, NonblockFailsWithAgainInsteadOfWaiting) {
  streamBuffer s(config(4, BackpressureBlock));
  std::string dst(4, '\0');
  expectPosix(s.read({}, dst, true), Errno::Again, "read");
  ASSERT_EQ(s.write({}, "abc", true), 3u);
  // Two bytes with one free fail with Again and write none of them, so the size stays 3.
  expectPosix(s.write({}, "de", true), Errno::Again, "write");
  EXPECT_EQ(s.size(), 3);
}

TEST(StreamBufferTest, ClosedBufferDrainsThenEndsAndRefusesWrites) {
  streamBuffer s(config(8, BackpressureBlock));
  ASSERT_EQ(s.write({}, "abc", false), 3u);
  // The second close is a no-op.
  s.close();
  s.close();
  EXPECT_TRUE(s.closed());
  expectPosix(s.write({}, "d", false), Errno::Pipe, "write");
  // After close, reads still drain the buffered bytes; only then do they return empty, nonblocking
  // or not.
  EXPECT_EQ(readSome(s, 2, true), "ab");
  EXPECT_EQ(readSome(s, 8, true), "c");
  EXPECT_EQ(readSome(s, 8, true), "");  // end of stream, not EAGAIN
  EXPECT_EQ(readSome(s, 8, false), "");
}

// A blocking chunk larger than the ring can never fit: the write takes what
// the ring can hold and leaves the rest to the caller's next call.
TEST(StreamBufferTest, BlockingChunkLargerThanTheRingIsTakenInPieces) {
  streamBuffer s(config(4, BackpressureBlock, 16));
  // The 10-byte write into an empty 4-byte ring takes 4. After reading "ab", the next write needs
  // the ring's full 4 bytes free and has only 2, so it fails with Again rather than taking 2.
  EXPECT_EQ(s.write({}, "abcdefghij", true), 4u);
  EXPECT_EQ(readSome(s, 2), "ab");
  expectPosix(s.write({}, "efghij", true), Errno::Again, "write");  // needs 4 free

  std::string payload = randomBytes(1000, 1);
  streamBuffer pipe(config(4, BackpressureBlock, 16));
  std::vector<std::string> reads;
  // readToEnd takes 3 bytes at a time, so reads and writes interleave across the ring's end many
  // times over 1000 bytes.
  std::jthread reader([&] { reads = readToEnd(pipe, 3); });
  auto [ctx, cancel] = withTimeout(Context(), kGenerousBound);
  EXPECT_TRUE(writeAll(pipe, payload, ctx).has_value());
  // Without close the reader would keep waiting for more data and end only at the timeout.
  pipe.close();
  reader.join();
  EXPECT_EQ(join(reads), payload);
}

TEST(StreamBufferTest, BlockedReaderWakesOnFirstByte) {
  streamBuffer s(config(8, BackpressureBlock));
  Result<std::string> got = "";
  std::jthread reader([&] {
    auto [ctx, cancel] = withTimeout(Context(), kGenerousBound);
    got = readSome(s, 8, false, ctx);
  });
  // Writing only after the reader is counted as waiting means the test checks a wake-up, not a
  // read that found data at once.
  ASSERT_TRUE(eventually([&] { return s.waiters() == 1; }));
  ASSERT_EQ(s.write({}, "z", false), 1u);
  reader.join();
  // A read of up to 8 bytes returns the single buffered byte instead of waiting to fill its
  // buffer.
  EXPECT_EQ(got, "z");
}

TEST(StreamBufferTest, BlockedWriterWaitsForRoomForTheWholeChunk) {
  streamBuffer s(config(4, BackpressureBlock));
  ASSERT_EQ(s.write({}, "abcd", false), 4u);
  Result<std::size_t> wrote = 0;
  std::jthread writer([&] {
    auto [ctx, cancel] = withTimeout(Context(), kGenerousBound);
    wrote = s.write(ctx, "xyz", false);
  });
  ASSERT_TRUE(eventually([&] { return s.waiters() == 1; }));
  // Freeing one byte leaves 1 free for a 3-byte chunk, so the writer keeps waiting and writes
  // nothing.
  ASSERT_EQ(readSome(s, 1), "a");  // one free byte is not enough
  EXPECT_EQ(s.size(), 3);
  // Now 3 bytes are free and the writer puts "xyz" in one piece.
  ASSERT_EQ(readSome(s, 2), "bc");
  writer.join();
  EXPECT_EQ(wrote, 3u);
  EXPECT_EQ(readSome(s, 8), "dxyz");
}

// An ended context ends a blocked read or write with ETIMEDOUT carrying the
// context's error; the buffer is left as it was.
TEST(StreamBufferTest, EndedContextEndsABlockedWait) {
  struct Case {
    const char* name;
    bool write, cancel;
  };
  // Each case ends a wait either by canceling or by a 10 ms deadline.
  const Case cases[] = {
      {"read canceled", false, true},
      {"read past deadline", false, false},
      {"write canceled", true, true},
      {"write past deadline", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    streamBuffer s(config(4, BackpressureBlock));
    if (c.write) {
      // A full ring makes the write wait; a read on the empty ring waits.
      ASSERT_EQ(s.write({}, "abcd", false), 4u);
    }
    auto [ctx, cancel] = c.cancel ? withCancel(Context()) : withTimeout(Context(), 10ms);
    Result<std::size_t> got = 0;
    // `ctx = ctx` copies the context into the thread.
    std::jthread waiter([&, ctx = ctx] {
      std::string dst(4, '\0');
      got = c.write ? s.write(ctx, "x", false) : s.read(ctx, dst, false);
    });
    // Cancel only once the call is counted as blocked; the deadline cases expire on their own.
    if (c.cancel) {
      ASSERT_TRUE(eventually([&] { return s.waiters() == 1; }));
      cancel();
    }
    waiter.join();
    expectPosix(got, Errno::TimedOut, c.write ? "write" : "read");
    // If the call succeeded, expectPosix has already failed, and the error checks below must not
    // run.
    if (got) continue;
    // The error keeps the context's reason, so canceled and deadline exceeded can be told apart.
    EXPECT_EQ(isCanceled(got.error()), c.cancel);
    EXPECT_EQ(isDeadlineExceeded(got.error()), !c.cancel);
    EXPECT_EQ(s.size(), c.write ? 4 : 0);
  }
}

TEST(StreamBufferTest, AnEndedContextDoesNotFailACallThatNeedNotWait) {
  streamBuffer s(config(4, BackpressureBlock));
  auto [ctx, cancel] = withCancel(Context());
  cancel();
  // An already-canceled context does not matter when the call can finish at once.
  EXPECT_EQ(s.write(ctx, "ab", false), 2u);
  EXPECT_EQ(readSome(s, 4, false, ctx), "ab");
}

TEST(StreamManagerTest, GetOrCreateKeepsTheFirstConfiguration) {
  streamManager m;
  EXPECT_EQ(m.size("/s"), 0);
  auto first = m.getOrCreate("/s", config(8, BackpressureDrop, 2));
  // The second call's config is ignored; the same buffer comes back with its first capacity and
  // mode.
  auto again = m.getOrCreate("/s", config(64, BackpressureError));
  EXPECT_EQ(first, again);
  EXPECT_EQ(again->capacity(), 8u);
  EXPECT_EQ(again->mode(), BackpressureDrop);
  EXPECT_NE(m.getOrCreate("/t", std::nullopt), first);
  // Its chunk limit of 2 cuts "abc" to 2 bytes, which is why the size below is 2.
  ASSERT_EQ(first->write({}, "abc", false), 2u);
  EXPECT_EQ(m.size("/s"), 2);
  EXPECT_EQ(m.size("/t"), 0);
  // size() reports 0 for a path with no buffer.
  EXPECT_EQ(m.size("/never"), 0);
}

TEST(StreamManagerTest, RemoveWakesWaitersAndForgetsTheBuffer) {
  streamManager m;
  auto empty = m.getOrCreate("/in", config(4, BackpressureBlock));
  auto full = m.getOrCreate("/out", config(4, BackpressureBlock));
  ASSERT_EQ(full->write({}, "abcd", false), 4u);

  Result<std::string> read = "unset";
  Result<std::size_t> wrote = 0;
  {
    auto [ctx, cancel] = withTimeout(Context(), kGenerousBound);
    std::jthread reader([&, ctx = ctx] { read = readSome(*empty, 4, false, ctx); });
    std::jthread writer([&, ctx = ctx] { wrote = full->write(ctx, "e", false); });
    ASSERT_TRUE(eventually([&] { return empty->waiters() == 1 && full->waiters() == 1; }));
    // Removing a path closes its buffer: the blocked reader gets end of stream and the blocked
    // writer gets Pipe. Removing an unknown path fails nothing.
    m.remove("/in");
    m.remove("/out");
    m.remove("/absent");
  }
  EXPECT_EQ(read, "");
  expectPosix(wrote, Errno::Pipe, "write");

  // After removal the path takes a new buffer with the new config, not the closed one.
  auto fresh = m.getOrCreate("/out", config(16, BackpressureError));
  EXPECT_NE(fresh, full);
  EXPECT_FALSE(fresh->closed());
  EXPECT_EQ(fresh->mode(), BackpressureError);
  EXPECT_EQ(m.size("/out"), 0);
}

TEST(StreamManagerTest, CloseAllClosesButKeepsTheBuffers) {
  streamManager m;
  auto a = m.getOrCreate("/a", std::nullopt);
  auto b = m.getOrCreate("/b", std::nullopt);
  ASSERT_EQ(a->write({}, "left", false), 4u);
  // closeAll closes every buffer but keeps them mapped, so getOrCreate returns the same object and
  // its bytes can still be drained.
  m.closeAll();
  EXPECT_TRUE(a->closed());
  EXPECT_TRUE(b->closed());
  EXPECT_EQ(m.getOrCreate("/a", std::nullopt), a);
  EXPECT_EQ(m.size("/a"), 4);
  EXPECT_EQ(readSome(*a, 8), "left");
  EXPECT_EQ(readSome(*a, 8), "");
  expectPosix(b->write({}, "x", false), Errno::Pipe, "write");
}

TEST(StreamManagerTest, ConcurrentGetOrCreateYieldsOneBuffer) {
  streamManager m;
  std::vector<std::shared_ptr<streamBuffer>> got(8);
  {
    std::vector<std::jthread> threads;
    for (auto& slot : got) {
      // The eight threads race on the first creation of "/s"; the inner scope joins them before
      // the check.
      threads.emplace_back([&m, &slot] { slot = m.getOrCreate("/s", std::nullopt); });
    }
  }
  for (const auto& b : got) EXPECT_EQ(b, got.front());
}

// Several megabytes through a small ring, one writer and one reader thread.
class StreamConcurrencyTest : public ::testing::Test {
 protected:
  // 3 << 20 is 3 MiB.
  static constexpr std::size_t kPayload = 3 << 20;

  // Chunk sizes cycle through awkward values, some larger than the ring.
  static std::vector<std::string> chunks(const std::string& payload) {
    // Against a 1000-byte ring with a 1500-byte chunk limit, 1001 exceeds the ring and 2500
    // exceeds the chunk limit, so writes get cut in both ways.
    static constexpr std::size_t kSizes[] = {1, 7, 300, 999, 1000, 1001, 2500, 64};
    std::vector<std::string> out;
    for (std::size_t pos = 0, i = 0; pos < payload.size(); ++i) {
      // The last chunk is shortened to whatever remains of the payload.
      std::size_t n = std::min(kSizes[i % std::size(kSizes)], payload.size() - pos);
      out.push_back(payload.substr(pos, n));
      pos += n;
    }
    return out;
  }

  std::string payload = randomBytes(kPayload, 42);
};

TEST_F(StreamConcurrencyTest, BlockModeDeliversEveryByteInOrder) {
  streamBuffer s(config(1000, BackpressureBlock, 1500));
  std::vector<std::string> reads;
  std::jthread reader([&] { reads = readToEnd(s, 700); });
  auto [ctx, cancel] = withTimeout(Context(), kGenerousBound);
  for (const auto& chunk : chunks(payload)) {
    auto wrote = writeAll(s, chunk, ctx);
    ASSERT_TRUE(wrote.has_value()) << wrote.error().message();
  }
  s.close();
  reader.join();
  // EXPECT_TRUE on == keeps a failure from printing two multi-megabyte strings.
  EXPECT_TRUE(join(reads) == payload);
}

TEST_F(StreamConcurrencyTest, ErrorModeDeliversAcceptedChunksWholeAndInOrder) {
  // Every chunk size is at most 2500, under the 3000-byte limit, so each write either takes the
  // whole chunk or fails with NoSpace. `accepted` keeps exactly what should arrive.
  streamBuffer s(config(3000, BackpressureError, 3000));
  std::vector<std::string> reads;
  std::jthread reader([&] { reads = readToEnd(s, 700); });
  std::string accepted;
  for (const auto& chunk : chunks(payload)) {
    auto wrote = s.write({}, chunk, false);
    if (wrote) {
      ASSERT_EQ(*wrote, chunk.size());
      accepted += chunk;
      continue;
    }
    const PosixError* pe = asPosix(wrote.error());
    ASSERT_TRUE(pe && pe->Code == Errno::NoSpace) << wrote.error().message();
  }
  s.close();
  reader.join();
  EXPECT_TRUE(join(reads) == accepted);
}

// Drops only ever remove the oldest bytes, so each read returns one run of
// the payload, runs come in payload order, and the last byte written arrives.
TEST_F(StreamConcurrencyTest, DropModeLosesOnlyTheOldestBytes) {
  streamBuffer s(config(1000, BackpressureDrop, 1500));
  std::vector<std::string> reads;
  std::jthread reader([&] { reads = readToEnd(s, 700); });
  for (const auto& chunk : chunks(payload)) {
    ASSERT_TRUE(writeAll(s, chunk).has_value());  // never waits in this mode
  }
  s.close();
  reader.join();

  ASSERT_FALSE(reads.empty());
  // The earliest match of each run leaves the most room for the later ones.
  auto from = payload.begin();
  for (const auto& run : reads) {
    auto at = std::search(from, payload.end(), run.begin(), run.end());
    ASSERT_NE(at, payload.end()) << "a read is not a later run of the payload";
    from = at + static_cast<std::ptrdiff_t>(run.size());
  }
  // The newest bytes are never dropped, so the final read must end with the payload's last bytes.
  EXPECT_TRUE(payload.ends_with(reads.back()));
}

// close() racing a writer and a reader at every point of their calls: both
// end, the writer with EPIPE, and the reader drains every accepted byte.
TEST_F(StreamConcurrencyTest, CloseRacingBlockedReadersAndWriters) {
  // Each round sleeps 20 µs longer before closing (0 to 980 µs), so close lands at different
  // points of the two threads' calls.
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    streamBuffer s(config(16, BackpressureBlock));
    std::string written;
    std::vector<std::string> reads;
    Status writeEnd;
    {
      auto [ctx, cancel] = withTimeout(Context(), kGenerousBound);
      std::jthread writer([&, ctx = ctx] {
        // Steps of 10 wrap within payload.size() - 10, so each substring is a full 10 bytes and
        // the writer goes on until a write fails.
        for (std::size_t pos = 0;; pos = (pos + 10) % (payload.size() - 10)) {
          auto n = s.write(ctx, std::string_view(payload).substr(pos, 10), false);
          if (!n) {
            writeEnd = fail(n.error());
            return;
          }
          // Only the bytes the call accepted are counted as written.
          written += payload.substr(pos, *n);
        }
      });
      std::jthread reader([&] { reads = readToEnd(s, 5); });
      std::this_thread::sleep_for(std::chrono::microseconds(round * 20));
      s.close();
    }
    // The writer loop ends only on an error, and close must make that error Pipe.
    ASSERT_FALSE(writeEnd.has_value());
    const PosixError* pe = asPosix(writeEnd.error());
    ASSERT_NE(pe, nullptr) << writeEnd.error().message();
    EXPECT_EQ(pe->Code, Errno::Pipe);
    EXPECT_TRUE(join(reads) == written);
  }
}

}  // namespace
}  // namespace orvane::core
