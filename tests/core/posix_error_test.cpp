/*
 * Tests the PosixError text form "CODE op path", with ": cause" appended when there is one. It
 * checks that a PosixError is found through layers of wrapping and that deadline and cancel errors
 * are seen through cause chains. It also checks MapProviderError's table from exact provider error
 * codes to errnos, with EIO for anything else.
 */
#include "core/posix_error.hpp"

#include <gtest/gtest.h>

#include "core/context.hpp"

namespace orvane::core {
namespace {

TEST(PosixErrorTest, TextForm) {
  EXPECT_EQ(posix(Errno::NoEntry, "stat", "/docs/a").message(), "ENOENT stat /docs/a");
  // An empty op still keeps both separating spaces.
  EXPECT_EQ(posix(Errno::Exists, "", "x").message(), "EEXIST  x");
  EXPECT_EQ(posix(Errno::IO, "read", "/f", Error("boom")).message(), "EIO read /f: boom");
}

TEST(PosixErrorTest, FoundThroughWrapping) {
  Error inner = posix(Errno::Busy, "write", "/h");
  // Each wrap prefixes its text and ": ", and asPosix still finds the PosixError two layers down.
  Error outer = Error::wrap("mount /h", Error::wrap("layer", inner));
  EXPECT_EQ(outer.message(), "mount /h: layer: EBUSY write /h");
  ASSERT_TRUE(isPosix(outer));
  EXPECT_EQ(asPosix(outer)->Code, Errno::Busy);
  EXPECT_FALSE(isPosix(Error("plain")));
}

TEST(PosixErrorTest, CauseChainReachesExpiredDeadline) {
  // The deadline sits beneath a wrap inside the PosixError's cause, and isDeadlineExceeded still
  // finds it.
  Error err = posix(Errno::IO, "read", "/f", Error::wrap("call", Error::deadlineExceeded()));
  EXPECT_TRUE(isDeadlineExceeded(err));
  EXPECT_FALSE(isCanceled(err));
  EXPECT_TRUE(isCanceled(Error::wrap("x", Error::canceled())));
}

TEST(MapProviderErrorTest, Table) {
  struct Case {
    std::string text;
    Errno want;
  };
  // Only the exact upper-case codes map. Lower case, a suffix, empty or free text all fall back to
  // EIO. In every case the original error is kept as Err, together with op and path.
  const Case cases[] = {
      {"NOT_FOUND", Errno::NoEntry},
      {"PERMISSION_DENIED", Errno::Access},
      {"ALREADY_EXISTS", Errno::Exists},
      {"INVALID_ARGUMENT", Errno::Invalid},
      {"NOT_SUPPORTED", Errno::NoSys},
      {"UNAVAILABLE", Errno::Comm},
      {"TIMEOUT", Errno::TimedOut},
      {"BUSY", Errno::Busy},
      {"PIPE", Errno::Pipe},
      {"STALE", Errno::Stale},
      {"not_found", Errno::IO},
      {"NOT_FOUND: user 7", Errno::IO},
      {"", Errno::IO},
      {"connection refused", Errno::IO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto mapped = MapProviderError(Error(c.text), "read", "/p");
    ASSERT_TRUE(mapped);
    const PosixError* p = asPosix(*mapped);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->Code, c.want);
    EXPECT_EQ(p->Op, "read");
    EXPECT_EQ(p->Path, "/p");
    ASSERT_TRUE(p->Err);
    EXPECT_EQ(p->Err->message(), c.text);
  }
}

TEST(MapProviderErrorTest, ExpiredDeadlineWinsOverText) {
  // No error in means no error out: the result is an empty optional.
  EXPECT_FALSE(MapProviderError(std::nullopt, "read", "/p"));
  // A deadline cause overrides the NOT_FOUND text, giving TimedOut while still reporting the
  // deadline.
  Error err = Error::withCause("NOT_FOUND", Error::deadlineExceeded());
  auto mapped = MapProviderError(err, "read", "/p");
  ASSERT_TRUE(mapped);
  EXPECT_EQ(asPosix(*mapped)->Code, Errno::TimedOut);
  EXPECT_TRUE(isDeadlineExceeded(*mapped));
}

}  // namespace
}  // namespace orvane::core
