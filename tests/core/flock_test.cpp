// Advisory locks: the lock table on its own, locks taken through handles, and
// contention with releases, closes, unmounts and cancellation.
#include "core/flock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/filesystem.hpp"
#include "core/filesystem_impl.hpp"
#include "core/posix_error.hpp"

namespace orvane::core {
namespace {

using namespace std::chrono_literals;

// Waits that another thread is expected to end are bounded by this, so a
// fault fails the test instead of hanging it.
constexpr auto kGenerousBound = 30s;
// Long enough for a wrongly granted request to show up; passing never
// depends on it.
constexpr auto kStillWaiting = 20ms;
// A wait limit for requests that are meant to time out.
constexpr Duration kShortLimit = 30ms;

const CallerIdentity kRoot{};

std::string textOf(const Status& s) {
  return s ? "ok" : s.error().message();
}

bool finishes(std::future<Status>& f) {
  return f.wait_for(kGenerousBound) == std::future_status::ready;
}

bool stillWaiting(std::future<Status>& f) {
  return f.wait_for(kStillWaiting) == std::future_status::timeout;
}

class LockManagerTest : public ::testing::Test {
 protected:
  // A blocking request on a thread of its own.
  std::future<Status> acquireAsync(lockHolder& holder, LockKind kind,
                                   const Context& ctx = Context()) {
    return std::async(std::launch::async, [this, &holder, kind, ctx] {
      return locks.acquire(ctx, "/f", holder, kind, /*nonblock=*/false);
    });
  }
  Status tryLock(lockHolder& holder, LockKind kind) {
    return locks.acquire(Context(), "/f", holder, kind, /*nonblock=*/true);
  }

  lockManager locks;  // the default 30 s limit: no test here waits for it
  lockHolder a{1}, b{2}, c{3};
};

TEST_F(LockManagerTest, SharedHoldersKeepExclusiveOutUntilAllRelease) {
  EXPECT_EQ(locks.deadlockTimeout(), defaultLockTimeout);
  ASSERT_TRUE(tryLock(a, LockShared));
  ASSERT_TRUE(tryLock(b, LockShared));
  EXPECT_EQ(textOf(tryLock(c, LockExclusive)), "EBUSY write /f");
  EXPECT_EQ(c.kind.load(), LockNone);

  auto waiting = acquireAsync(c, LockExclusive);
  ASSERT_TRUE(locks.release("/f", a));
  EXPECT_TRUE(stillWaiting(waiting));
  ASSERT_TRUE(locks.release("/f", b));
  ASSERT_TRUE(finishes(waiting));
  EXPECT_TRUE(waiting.get());
  EXPECT_EQ(c.kind.load(), LockExclusive);
  EXPECT_EQ(a.kind.load(), LockNone);
}

TEST_F(LockManagerTest, UpgradesDowngradesAndRepeats) {
  ASSERT_TRUE(tryLock(a, LockShared));
  EXPECT_TRUE(tryLock(a, LockExclusive));  // the sole shared holder
  EXPECT_TRUE(tryLock(a, LockExclusive));  // already held
  EXPECT_EQ(textOf(tryLock(a, LockKind(3))), "EINVAL write /f");
  EXPECT_EQ(a.kind.load(), LockExclusive);  // a refused kind releases nothing

  ASSERT_TRUE(tryLock(a, LockShared));
  ASSERT_TRUE(tryLock(b, LockShared));
  // b's upgrade lets go of its shared lock first and then fails: b holds
  // nothing, so a is the sole shared holder again.
  EXPECT_EQ(textOf(tryLock(b, LockExclusive)), "EBUSY write /f");
  EXPECT_EQ(b.kind.load(), LockNone);
  EXPECT_TRUE(tryLock(a, LockExclusive));
}

TEST_F(LockManagerTest, WaitLimits) {
  struct Case {
    const char* name;
    Duration managerLimit;
    std::optional<Duration> ctxTimeout;
    std::string want;
  };
  const Case cases[] = {
      {"the manager's limit", kShortLimit, std::nullopt, "ETIMEDOUT write /f"},
      {"an earlier context deadline", Duration(0), kShortLimit,
       "ETIMEDOUT write /f: context deadline exceeded"},
      {"a deadline already past", Duration(0), -1s, "ETIMEDOUT write /f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lockManager m(c.managerLimit);
    lockHolder holder{1}, waiter{2};
    ASSERT_TRUE(m.acquire(Context(), "/f", holder, LockExclusive, true));
    CancelableContext ctx{Context(), Canceler()};
    if (c.ctxTimeout) ctx = withTimeout(Context(), *c.ctxTimeout);
    EXPECT_EQ(textOf(m.acquire(ctx.ctx, "/f", waiter, LockShared, false)), c.want);
    EXPECT_EQ(waiter.kind.load(), LockNone);
  }
}

TEST_F(LockManagerTest, CancellingAWaitEndsItWithTheCause) {
  ASSERT_TRUE(tryLock(a, LockExclusive));
  auto [ctx, cancel] = withCancel(Context());
  auto waiting = acquireAsync(b, LockShared, ctx);
  EXPECT_TRUE(stillWaiting(waiting));
  cancel();
  ASSERT_TRUE(finishes(waiting));
  Status got = waiting.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "ETIMEDOUT write /f: context canceled");
  EXPECT_TRUE(isCanceled(got.error()));
  // The cancelled request left nothing behind.
  ASSERT_TRUE(locks.release("/f", a));
  EXPECT_TRUE(tryLock(c, LockExclusive));
}

TEST_F(LockManagerTest, PurgeStartsThePathAfresh) {
  ASSERT_TRUE(tryLock(a, LockExclusive));
  auto waiting = acquireAsync(b, LockExclusive);
  EXPECT_TRUE(stillWaiting(waiting));
  locks.purge("/f");
  // The waiter is woken and takes the fresh state instead of waiting out
  // the limit on the forgotten one.
  ASSERT_TRUE(finishes(waiting));
  EXPECT_TRUE(waiting.get());

  // The old holder keeps its kind, but it no longer excludes anyone, and
  // asking again does not give the path a second exclusive holder.
  EXPECT_EQ(a.kind.load(), LockExclusive);
  EXPECT_EQ(textOf(tryLock(a, LockExclusive)), "EBUSY write /f");
  EXPECT_EQ(a.kind.load(), LockNone);
  ASSERT_TRUE(locks.release("/f", a));
  EXPECT_EQ(textOf(tryLock(c, LockShared)), "EBUSY write /f");
  EXPECT_EQ(b.kind.load(), LockExclusive);
}

TEST_F(LockManagerTest, ReleaseOfAnUnknownPathOnlyResetsTheKind) {
  a.kind.store(LockShared);
  EXPECT_TRUE(locks.release("/never", a));
  EXPECT_EQ(a.kind.load(), LockNone);
}

class FlockTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(GlobalConfig{}); }

  void reset(GlobalConfig cfg) {
    fs = NewFS(cfg);
    for (const char* path : {"/f", "/g"}) mount(path);
  }
  void mount(const char* path) {
    MountEntry e;
    e.Kind = KindBlob;
    e.Mode = 0666;
    auto ok = fs->Mount(path, e);
    ASSERT_TRUE(ok) << ok.error().message();
  }
  std::shared_ptr<Handle> open(std::string_view path = "/f") {
    auto h = fs->Open(path, OpenRead | OpenWrite, kRoot);
    EXPECT_TRUE(h) << h.error().message();
    return h ? *h : nullptr;
  }
  std::future<Status> flockAsync(std::shared_ptr<Handle> h, LockKind kind) {
    return std::async(std::launch::async, [h, kind] {
      auto [ctx, cancel] = withTimeout(Context(), kGenerousBound);
      return h->Flock(ctx, kind, /*nonblock=*/false);
    });
  }

  std::shared_ptr<FileSystem> fs;
  const Context bg;
};

TEST_F(FlockTest, HandlesShareAndExclude) {
  auto h1 = open(), h2 = open(), h3 = open();
  ASSERT_TRUE(h1->Flock(bg, LockShared, true));
  ASSERT_TRUE(h2->Flock(bg, LockShared, true));
  EXPECT_EQ(textOf(h3->Flock(bg, LockExclusive, true)), "EBUSY write /f");
  EXPECT_EQ(textOf(h3->Flock(bg, LockKind(3), true)), "EINVAL write /f");
  EXPECT_TRUE(open("/g")->Flock(bg, LockExclusive, true));  // another path

  ASSERT_TRUE(h1->Flock(bg, LockNone, false));  // unlocks
  EXPECT_EQ(h1->LockKind(), LockNone);
  ASSERT_TRUE(h2->Funlock());
  EXPECT_TRUE(h3->Funlock());  // holds nothing: no effect
  ASSERT_TRUE(h3->Flock(bg, LockExclusive, true));
  EXPECT_EQ(h3->LockKind(), LockExclusive);
}

TEST_F(FlockTest, ClosingAHolderWakesTheWaiter) {
  auto h1 = open(), h2 = open();
  ASSERT_TRUE(h1->Flock(bg, LockExclusive, true));
  auto waiting = flockAsync(h2, LockExclusive);
  EXPECT_TRUE(stillWaiting(waiting));
  ASSERT_TRUE(h1->Close(bg));
  ASSERT_TRUE(finishes(waiting));
  EXPECT_TRUE(waiting.get());
  EXPECT_EQ(h2->LockKind(), LockExclusive);
}

TEST_F(FlockTest, UnmountForgetsThePathsLocks) {
  auto h1 = open(), h2 = open();
  ASSERT_TRUE(h1->Flock(bg, LockExclusive, true));
  ASSERT_TRUE(fs->Unmount("/f"));
  mount("/f");
  ASSERT_TRUE(h2->Flock(bg, LockExclusive, true));
  // The old holder's close finds the fresh state and leaves h2's lock alone.
  ASSERT_TRUE(h1->Close(bg));
  EXPECT_EQ(textOf(open()->Flock(bg, LockShared, true)), "EBUSY write /f");
}

// Close finds no lock to release while the request still waits; the grant
// that follows must not leave the closed handle holding the path.
TEST_F(FlockTest, ClosingAWaitingHandleLeavesNoLockBehind) {
  auto holder = open(), waiter = open();
  ASSERT_TRUE(holder->Flock(bg, LockExclusive, true));
  auto waiting = flockAsync(waiter, LockExclusive);
  EXPECT_TRUE(stillWaiting(waiting));
  ASSERT_TRUE(waiter->Close(bg));
  ASSERT_TRUE(holder->Close(bg));
  ASSERT_TRUE(finishes(waiting));
  EXPECT_EQ(textOf(waiting.get()), "EBUSY write /f");
  EXPECT_TRUE(open()->Flock(bg, LockExclusive, true));
}

// The same with both closes racing the grant: either Close or Flock lets go.
TEST_F(FlockTest, StressCloseRacingAWaitingRequest) {
  for (int round = 0; round < 200; ++round) {
    auto holder = open(), waiter = open();
    ASSERT_TRUE(holder->Flock(bg, LockExclusive, true));
    auto waiting = flockAsync(waiter, LockExclusive);
    for (int k = 0; k < round % 5; ++k) std::this_thread::yield();
    std::thread closer([&] { EXPECT_TRUE(waiter->Close(bg)); });
    ASSERT_TRUE(holder->Close(bg));
    closer.join();
    ASSERT_TRUE(finishes(waiting));
    Status got = waiting.get();
    if (!got) {
      EXPECT_EQ(got.error().message(), "EBUSY write /f");
    }
    ASSERT_TRUE(open()->Flock(bg, LockExclusive, true)) << "round " << round;
    fs->CloseAllHandles();
  }
}

TEST_F(FlockTest, LockTimeoutComesFromTheConfiguration) {
  reset(GlobalConfig{.LockTimeout = kShortLimit});
  EXPECT_EQ(impl(*fs).locks().deadlockTimeout(), kShortLimit);
  auto h1 = open(), h2 = open();
  ASSERT_TRUE(h1->Flock(bg, LockShared, true));
  EXPECT_EQ(textOf(h2->Flock(bg, LockExclusive, false)), "ETIMEDOUT write /f");
  EXPECT_EQ(h2->LockKind(), LockNone);
}

// Deterministic choices per thread and round.
uint32_t mix(uint32_t t, uint32_t i) {
  uint32_t x = t * 0x9E3779B9u ^ (i + 0x7F4A7C15u) * 0x85EBCA6Bu;
  x ^= x >> 15;
  x *= 0x2C1B3C6Du;
  return x ^ (x >> 12);
}

// Cancelers handed between threads, so cancellation hits other threads'
// waits at any moment.
class cancelPool {
 public:
  void add(Canceler c) {
    std::lock_guard lock(mu_);
    pool_.push_back(std::move(c));
  }
  void cancelOne() {
    Canceler victim;
    {
      std::lock_guard lock(mu_);
      if (pool_.empty()) return;
      victim = std::move(pool_.back());
      pool_.pop_back();
    }
    victim();
  }

 private:
  std::mutex mu_;
  std::vector<Canceler> pool_;  // guarded by mu_
};

// One thread's rounds: open, lock (shared or exclusive, blocking or not, with
// a deadline or a context another thread cancels), maybe upgrade, then unlock
// and close or just close. `onGrant` sees every lock held.
template <typename OnGrant>
void lockRounds(FileSystem& fs, uint32_t t, int rounds, cancelPool& cancels, OnGrant onGrant) {
  const Context bg;
  for (int i = 0; i < rounds; ++i) {
    const uint32_t r = mix(t, i);
    cancels.cancelOne();
    auto opened = fs.Open(r % 2 ? "/f" : "/g", OpenWrite, kRoot);
    if (!opened) continue;  // unmounted at the moment
    std::shared_ptr<Handle> h = *opened;
    CancelableContext ctx{bg, Canceler()};
    if (r % 5 == 0) {
      ctx = withTimeout(bg, 1ms);
    } else if (r % 7 == 0) {
      ctx = withCancel(bg);
      cancels.add(std::move(ctx.cancel));
    }
    const LockKind kind = r % 3 == 0 ? LockExclusive : LockShared;
    if (h->Flock(ctx.ctx, kind, r % 4 == 0)) {
      onGrant(*h, kind);
      if (kind == LockShared && r % 8 == 1 && h->Flock(ctx.ctx, LockExclusive, true)) {
        onGrant(*h, LockExclusive);
      }
    }
    if (r % 2) {
      EXPECT_TRUE(h->Funlock());
    }
    EXPECT_TRUE(h->Close(bg));
  }
}

TEST_F(FlockTest, StressContentionKeepsLocksExclusive) {
  reset(GlobalConfig{.LockTimeout = 50ms});
  // Holders per path: shared count and exclusive count, checked at each grant.
  struct counts {
    std::atomic<int> shared{0}, excl{0};
  };
  counts perPath[2];
  cancelPool cancels;
  auto check = [&](Handle& h, LockKind kind) {
    counts& c = perPath[h.Path() == "/f"];
    if (kind == LockExclusive) {
      EXPECT_EQ(++c.excl, 1);
      EXPECT_EQ(c.shared.load(), 0);
      std::this_thread::yield();
      --c.excl;
    } else {
      ++c.shared;
      EXPECT_EQ(c.excl.load(), 0);
      std::this_thread::yield();
      --c.shared;
    }
  };
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] { lockRounds(*fs, t, 300, cancels, check); });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(impl(*fs).handles().Active(), 0);
  // Nothing is left held: both paths lock exclusively at once.
  EXPECT_TRUE(open("/f")->Flock(bg, LockExclusive, true));
  EXPECT_TRUE(open("/g")->Flock(bg, LockExclusive, true));
}

TEST_F(FlockTest, StressWithUnmountsAndRemounts) {
  reset(GlobalConfig{.LockTimeout = 50ms});
  cancelPool cancels;
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] { lockRounds(*fs, t, 300, cancels, [](Handle&, LockKind) {}); });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 200; ++i) {
      EXPECT_TRUE(fs->Unmount("/f"));
      std::this_thread::yield();
      mount("/f");
    }
  });
  for (auto& th : threads) th.join();
  EXPECT_EQ(impl(*fs).handles().Active(), 0);
  EXPECT_TRUE(open("/g")->Flock(bg, LockExclusive, true));
  EXPECT_TRUE(open("/f")->Flock(bg, LockExclusive, true));
}

}  // namespace
}  // namespace orvane::core
