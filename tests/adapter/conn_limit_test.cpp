/*
 * Tests the ConnLimit middleware with a limiter of one slot: a second request waits, unserved,
 * while the first holds the slot, and is served once it is let go; a waiting request whose context
 * is cancelled never reaches the handler and leaves the slot count as it was.
 */
#include "adapter/middleware/conn_limit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "adapter/buffered_response.hpp"
#include "tests/adapter/test_client.hpp"
#include "tests/support/eventually.hpp"

namespace orvane::middleware {
namespace {

using adapter::testing::Flag;

TEST(ConnLimitTest, ASecondRequestWaitsForTheFirstThenIsServed) {
  auto limiter = NewConnLimiter(1);
  Flag firstIn;
  Flag releaseFirst;
  std::atomic<bool> secondIn = false;
  adapter::Handler handler =
      ConnLimit(limiter)([&](adapter::ResponseWriter& w, adapter::Request& req) {
        if (req.path == "/first") {
          firstIn.raise();
          releaseFirst.wait();
        } else {
          secondIn = true;
        }
        (void)w.write(req.path);
      });
  auto serve = [&](std::string path) {
    adapter::BufferedResponse w;
    adapter::Request req;
    req.path = std::move(path);
    handler(w, req);
    return std::string(w.body());
  };

  std::thread first([&] { EXPECT_EQ(serve("/first"), "/first"); });
  // The second request starts only once the first is inside the handler, so it is the one that
  // must wait.
  ASSERT_TRUE(firstIn.wait());
  std::thread second([&] { EXPECT_EQ(serve("/second"), "/second"); });
  // The second request is seen waiting, and stays out while the slot is held.
  ASSERT_TRUE(orvane::testing::eventually([&] { return limiter->Waiting() == 1; }));
  EXPECT_FALSE(secondIn);
  EXPECT_EQ(limiter->Active(), 1);

  releaseFirst.raise();
  first.join();
  second.join();
  EXPECT_TRUE(secondIn);
  EXPECT_EQ(limiter->Active(), 0);
}

TEST(ConnLimitTest, AWaitingRequestWhoseClientLeftIsDropped) {
  auto limiter = NewConnLimiter(1);
  // The slot is taken outside any request, so the handler's request can only wait.
  limiter->Acquire();
  int served = 0;
  adapter::Handler handler =
      ConnLimit(limiter)([&](adapter::ResponseWriter&, adapter::Request&) { ++served; });

  core::CancelableContext client = core::withCancel(core::Context::background());
  std::thread waiting([&] {
    adapter::BufferedResponse w;
    adapter::Request req;
    req.ctx = client.ctx;
    handler(w, req);
  });
  // Cancelling may come before or after the request starts waiting; either way the handler must
  // not run.
  client.cancel();
  waiting.join();
  EXPECT_EQ(served, 0);
  EXPECT_EQ(limiter->Active(), 1);  // only the slot taken above
  limiter->Release();
  EXPECT_EQ(limiter->Active(), 0);
}

}  // namespace
}  // namespace orvane::middleware
