/*
 * Checks the cancellation context: a background root that never ends, cancel scopes whose
 * cancellation flows down to descendants but not up, and deadlines that children inherit as the
 * earlier of their own and their parent's. It also covers the blocking helpers sleepFor and wait,
 * which return early once the context ends. Each test builds a small tree with withCancel or
 * withTimeout and inspects err(), done() and deadline().
 */
#include "core/context.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace orvane::core {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  Context ctx = Context::background();
  EXPECT_FALSE(ctx.err());
  EXPECT_FALSE(ctx.deadline());
}

TEST(ContextTest, CancelPropagatesToChildrenNotParents) {
  auto parent = withCancel(Context::background());
  auto child = withCancel(parent.ctx);
  auto grandchild = withTimeout(child.ctx, 1h);
  // Cancelling the middle node must reach the grandchild even though the grandchild has its own
  // one-hour timeout, while the root stays live.
  child.cancel();
  EXPECT_FALSE(parent.ctx.err());
  ASSERT_TRUE(grandchild.ctx.err());
  EXPECT_EQ(grandchild.ctx.err()->message(), "context canceled");
  EXPECT_TRUE(isCanceled(*grandchild.ctx.err()));
}

TEST(ContextTest, ChildOfCancelledParentStartsCancelled) {
  auto parent = withCancel(Context::background());
  parent.cancel();
  auto child = withCancel(parent.ctx);
  EXPECT_TRUE(child.ctx.done());
}

TEST(ContextTest, CancelerCancelsWhenDestroyed) {
  // Declared outside the block so it outlives the canceler returned by withCancel; the copied
  // context shows that destroying the canceler cancels it.
  Context kept;
  {
    auto scoped = withCancel(Context::background());
    kept = scoped.ctx;
    EXPECT_FALSE(kept.done());
  }
  EXPECT_TRUE(kept.done());
}

TEST(ContextTest, DeadlineExpiresAndIsInheritedAsTheEarliest) {
  auto parent = withTimeout(Context::background(), 1ms);
  auto child = withTimeout(parent.ctx, 1h);
  // The child asked for an hour, but its parent ends after 1 ms, so the child's deadline is the
  // parent's.
  EXPECT_EQ(child.ctx.deadline(), parent.ctx.deadline());
  EXPECT_FALSE(child.ctx.sleepFor(1h));  // wakes at the deadline
  ASSERT_TRUE(child.ctx.err());
  EXPECT_EQ(child.ctx.err()->message(), "context deadline exceeded");
  EXPECT_TRUE(isDeadlineExceeded(*child.ctx.err()));
}

TEST(ContextTest, CancelWakesAWaiterPromptly) {
  auto scope = withCancel(Context::background());
  std::mutex mu;
  std::condition_variable_any cv;
  bool woke = false;
  std::thread waiter([&] {
    std::unique_lock lock(mu);
    // The predicate never becomes true, so only cancellation can end this wait, and wait then
    // returns the predicate's false.
    bool ready = scope.ctx.wait(cv, lock, [] { return false; });
    woke = !ready && scope.ctx.done();
  });
  scope.cancel();
  waiter.join();
  EXPECT_TRUE(woke);
}

TEST(ContextTest, SleepForCompletesWhenNothingEnds) {
  EXPECT_TRUE(Context::background().sleepFor(1ms));
}

}  // namespace
}  // namespace orvane::core
