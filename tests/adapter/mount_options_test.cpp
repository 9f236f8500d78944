/*
 * Checks how MountOptions::ShutdownContext derives the context that bounds a shutdown from the
 * caller's context. A deadline the caller already has is kept as it is. A context without one gets
 * ShutdownTimeout from now, and DefaultShutdownTimeout when that is zero or negative. Cancelling
 * the caller also ends the derived context.
 */
#include "adapter/mount_options.hpp"

#include <gtest/gtest.h>

namespace orvane::adapter {
namespace {

using Clock = core::Context::Clock;
using std::chrono::seconds;

TEST(MountOptionsTest, ShutdownContextKeepsAnExistingDeadline) {
  auto deadline = Clock::now() + seconds(5);
  core::CancelableContext caller = core::withDeadline(core::Context::background(), deadline);
  MountOptions opts;
  opts.ShutdownTimeout = seconds(60);

  // ShutdownTimeout is 60 s here, but the caller already expires in 5 s, so the derived context
  // must report exactly the caller's deadline.
  core::CancelableContext stop = opts.ShutdownContext(caller.ctx);
  ASSERT_TRUE(stop.ctx.deadline().has_value());
  EXPECT_EQ(*stop.ctx.deadline(), deadline);
  stop.cancel();  // releasing does nothing to the caller's context
  EXPECT_FALSE(caller.ctx.done());
}

TEST(MountOptionsTest, ShutdownContextBoundsAContextWithoutDeadline) {
  struct Case {
    const char* name;
    core::Duration timeout;
    core::Duration want;
  };
  const Case cases[] = {
      {"set", seconds(2), seconds(2)},
      {"zero", core::Duration::zero(), DefaultShutdownTimeout},
      {"negative", -seconds(1), DefaultShutdownTimeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MountOptions opts;
    opts.ShutdownTimeout = c.timeout;
    auto before = Clock::now();
    core::CancelableContext stop = opts.ShutdownContext(core::Context::background());
    auto after = Clock::now();
    ASSERT_TRUE(stop.ctx.deadline().has_value());
    // The deadline is fixed inside the call, so it must fall between before+want and after+want.
    // For the "zero" case it must be no earlier than before+DefaultShutdownTimeout.
    EXPECT_GE(*stop.ctx.deadline(), before + c.want);
    EXPECT_LE(*stop.ctx.deadline(), after + c.want);
    stop.cancel();
    EXPECT_TRUE(stop.ctx.done());
  }
}

TEST(MountOptionsTest, ShutdownContextFollowsTheCallersCancel) {
  core::CancelableContext caller = core::withCancel(core::Context::background());
  core::CancelableContext stop = MountOptions{}.ShutdownContext(caller.ctx);
  caller.cancel();
  EXPECT_TRUE(stop.ctx.done());
}

}  // namespace
}  // namespace orvane::adapter
