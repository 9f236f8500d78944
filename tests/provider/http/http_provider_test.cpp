// How the provider turns answers, failures, retries and its context into
// results, and how it uses connections.
#include "provider/http/http_provider.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "provider/http/retry_delay.hpp"
#include "tests/support/test_http_server.hpp"

namespace orvane::httpprovider {
namespace {

using core::Context;
using core::ParamMap;
using testing::answerInOrder;
using testing::RecordedRequest;
using testing::Reply;
using testing::TestHttpServer;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Bounds waits that should end at once: far above any scheduling delay, far
// below "never".
constexpr auto kPrompt = 10s;

// Each case has its own server. Any status other than 200, other 2xx included, must fail with the
// provider name, the status and the body. A 200 must yield the body and the Content-Type as sent,
// which is empty when the reply had none.
TEST(HttpProviderAnswerTest, OnlyStatus200Succeeds) {
  struct Case {
    const char* name;
    Reply reply;
    std::string wantData;
    std::string wantContentType;
    std::string wantError;
  };
  const Case cases[] = {
      {"empty body", Reply::text(200, ""), "", "", ""},
      {"text", Reply::text(200, "hello", "text/plain"), "hello", "text/plain", ""},
      {"json with charset", Reply::text(200, "[1]", "application/json; charset=utf-8"), "[1]",
       "application/json; charset=utf-8", ""},
      {"created", Reply::text(201, "made"), "", "", "http provider crm returned 201: made"},
      {"no content", Reply::text(204, ""), "", "", "http provider crm returned 204: "},
      {"not found", Reply::text(404, "no such item"), "", "",
       "http provider crm returned 404: no such item"},
      {"unauthorized", Reply::text(401, "who?"), "", "", "http provider crm returned 401: who?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer server([&](const RecordedRequest&) { return c.reply; });
    // Answers other than 5xx are never retried, whatever the retry count.
    auto provider = Provider::New("crm", server.url())->WithRetry(3, 1ms);
    auto result = provider->Invoke(Context(), "get", ParamMap{});
    // Exactly one request per case, even though three retries are allowed.
    EXPECT_EQ(server.requestCount(), 1u);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.wantError);
      continue;
    }
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->Data, c.wantData);
    EXPECT_EQ(result->ContentType, c.wantContentType);
    // Meta stays empty on every successful answer in these cases.
    EXPECT_TRUE(result->Meta.empty());
  }
}

// The limit is 1000 bytes. A declared Content-Length of 1001 can be refused from the header alone,
// but a chunked reply declares no length, so only counting the bytes as they arrive can reject the
// 8 MiB case.
TEST(HttpProviderAnswerTest, BodiesOverTheLimitAreRefusedWhileArriving) {
  struct Case {
    const char* name;
    size_t size;
    bool chunked;  // no length declared: only counting the bytes can tell
    bool wantOk;
  };
  const Case cases[] = {
      {"at the limit", 1000, false, true},
      {"declared over the limit", 1001, false, false},
      {"chunked at the limit", 1000, true, true},
      {"chunked far over the limit", 8 << 20, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 8 << 20 is 8,388,608 bytes of 'x' for the largest case.
    Reply reply = Reply::text(200, std::string(c.size, 'x'));
    reply.chunked = c.chunked;
    TestHttpServer server([&](const RecordedRequest&) { return reply; });
    // An oversized answer comes again on a retry: one attempt only.
    auto provider =
        Provider::New("big", server.url())->WithRetry(2, 1ms)->WithMaxResponseSize(1000);
    auto result = provider->Invoke(Context(), "get", ParamMap{});
    EXPECT_EQ(server.requestCount(), 1u);
    ASSERT_EQ(result.has_value(), c.wantOk);
    if (c.wantOk) {
      EXPECT_EQ(result->Data.size(), c.size);
    } else {
      // The error names the provider, the method and the quoted URL, and the limit, not the actual
      // size.
      EXPECT_EQ(result.error().message(), "http provider big: Post \"" + server.url() +
                                              "\": response body larger than 1000 bytes");
    }
  }
}

// retries is the count of extra attempts: with 2, at most 3 requests go out. twoFailures succeeds
// on the third request. With threeFailures the fourth reply is never reached, so the third 503 is
// returned.
TEST(HttpProviderRetryTest, ServerErrorsAreRetriedUntilSuccessOrTheLastAttempt) {
  struct Case {
    const char* name;
    int retries;
    core::Duration baseDelay;
    std::vector<Reply> replies;
    std::size_t wantRequests;
    std::string wantData;
    std::string wantError;
  };
  const std::vector<Reply> twoFailures = {Reply::text(503, "first"), Reply::text(503, "second"),
                                          Reply::text(200, "done")};
  const std::vector<Reply> threeFailures = {Reply::text(503, "first"), Reply::text(500, "second"),
                                            Reply::text(503, "third"),
                                            Reply::text(200, "too late")};
  // Zero, one-nanosecond and negative base delays must still allow every retry. A retry count of
  // -1 behaves like 0: one request and the first failure.
  const Case cases[] = {
      {"success on the last attempt", 2, 1ms, twoFailures, 3, "done", ""},
      {"third failure is returned", 2, 1ms, threeFailures, 3, "",
       "http provider crm returned 503: third"},
      {"no retries by default", 0, 1ms, twoFailures, 1, "",
       "http provider crm returned 503: first"},
      // Below 2 ns there is no range for the jitter: the retries wait without it.
      {"one nanosecond base", 2, 1ns, twoFailures, 3, "done", ""},
      {"zero base", 2, 0ns, twoFailures, 3, "done", ""},
      {"negative base", 2, -5ms, twoFailures, 3, "done", ""},
      {"negative count", -1, 1ms, twoFailures, 1, "", "http provider crm returned 503: first"},
      {"connection closed unanswered",
       2,
       1ms,
       {Reply::closeConnection(), Reply::closeConnection(), Reply::text(200, "done")},
       3,
       "done",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // answerInOrder gives reply i to request i and repeats the last reply after that.
    TestHttpServer server(answerInOrder(c.replies));
    auto provider = Provider::New("crm", server.url())->WithRetry(c.retries, c.baseDelay);
    auto result = provider->Invoke(Context(), "get", ParamMap{});
    EXPECT_EQ(server.requestCount(), c.wantRequests);
    // Every attempt must resend the same bytes, so all bodies are compared with the first.
    auto bodies = server.requests();
    for (const auto& req : bodies)
      EXPECT_EQ(req.body, bodies.front().body);  // same bytes each time
    if (!c.wantError.empty()) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.wantError);
      continue;
    }
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->Data, c.wantData);
  }
}

// The first half uses a port where nothing listens any more. The second half uses a server that
// closes every connection unanswered. In both, after the retries the error is the transport error,
// starting with Post and the quoted URL, and must not be a deadline or a cancel.
TEST(HttpProviderRetryTest, TransportFailuresEndInTheTransportError) {
  std::string url;
  {
    TestHttpServer gone;
    url = gone.url();
  }  // nothing listens on the port any more
  auto provider = Provider::New("crm", url)->WithRetry(2, 1ms);
  auto result = provider->Invoke(Context(), "get", ParamMap{});
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message().starts_with("Post \"" + url + "\": "))
      << result.error().message();
  EXPECT_FALSE(core::isDeadlineExceeded(result.error()) || core::isCanceled(result.error()));

  TestHttpServer closing([](const RecordedRequest&) { return Reply::closeConnection(); });
  provider = Provider::New("crm", closing.url())->WithRetry(2, 1ms);
  result = provider->Invoke(Context(), "get", ParamMap{});
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message().starts_with("Post \"" + closing.url() + "\": "))
      << result.error().message();
  // Closing without an answer is retried: 1 attempt plus 2 retries gives 3 requests.
  EXPECT_EQ(closing.requestCount(), 3u);
}

// retryDelay(base, retry) must fall in [base times 2^(retry-1), 1.5 times that). For example,
// 100ms at retry 3 gives 400ms up to below 600ms. A zero or negative base gives 0. A huge base or
// retry count is capped at maxRetryDelay, plus jitter below half of it.
TEST(HttpProviderRetryTest, DelayDoublesWithJitterBelowHalfAndStaysBounded) {
  struct Case {
    core::Duration base;
    int retry;
    core::Duration least;
    core::Duration below;  // exclusive upper bound
  };
  const Case cases[] = {
      {100ms, 1, 100ms, 150ms},
      {100ms, 3, 400ms, 600ms},
      {1ns, 1, 1ns, 2ns},
      {3ns, 1, 3ns, 4ns},
      {0ns, 1, 0ns, 1ns},
      {-1s, 2, 0ns, 1ns},
      {1h, 1'000'000, maxRetryDelay, maxRetryDelay + maxRetryDelay / 2},
      {core::Duration::max(), 2, maxRetryDelay, maxRetryDelay + maxRetryDelay / 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.base.count()) + " ns, retry " + std::to_string(c.retry));
    // The jitter is random, so each case is sampled 50 times, and any sample outside the bounds
    // fails the test.
    for (int sample = 0; sample < 50; ++sample) {
      core::Duration d = retryDelay(c.base, c.retry);
      EXPECT_GE(d, c.least);
      EXPECT_LT(d, c.below);
    }
  }
}

// The server never answers, so only the 200ms deadline can end the call. It must do so well within
// kPrompt and with the standard deadline message, even though three retries are allowed.
TEST(HttpProviderContextTest, DeadlineEndsAnUnansweredCall) {
  TestHttpServer server([](const RecordedRequest&) { return Reply::neverAnswer(); });
  auto provider = Provider::New("crm", server.url())->WithRetry(3, 1ms);
  auto [ctx, cancel] = core::withTimeout(Context(), 200ms);
  auto started = Clock::now();
  auto result = provider->Invoke(ctx, "get", ParamMap{});
  EXPECT_LT(Clock::now() - started, kPrompt);
  ASSERT_FALSE(result);
  EXPECT_TRUE(core::isDeadlineExceeded(result.error())) << result.error().message();
  EXPECT_EQ(result.error().message(), "context deadline exceeded");
  EXPECT_EQ(server.requestCount(), 1u);  // the context's end is not retried
}

// The canceller waits until the server holds the first request, so the cancel hits a call in
// flight. The next call then gets the second reply "later", which shows the provider can still
// send after the canceled call.
TEST(HttpProviderContextTest, CancelAbortsACallInFlightAndTheProviderStaysUsable) {
  TestHttpServer server(answerInOrder({Reply::neverAnswer(), Reply::text(200, "later")}));
  auto provider = Provider::New("crm", server.url());
  auto [ctx, cancel] = core::withCancel(Context());
  // The structured binding cancel is named in an init-capture so the lambda can refer to it.
  std::thread canceller([&, &cancel = cancel] {
    if (server.waitForRequests(1)) cancel();
  });
  auto started = Clock::now();
  auto result = provider->Invoke(ctx, "get", ParamMap{});
  auto took = Clock::now() - started;
  canceller.join();
  EXPECT_LT(took, kPrompt);
  ASSERT_FALSE(result);
  EXPECT_TRUE(core::isCanceled(result.error())) << result.error().message();

  auto next = provider->Invoke(Context(), "get", ParamMap{});
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->Data, "later");
}

// With a one-hour base delay, the first 503 starts a long wait, and the context ending during that
// wait must stop the call with no further request. The second half cancels once the server has
// seen 2 requests in total, which is its own first attempt, so the count stays at 2.
TEST(HttpProviderContextTest, ContextEndingDuringARetryWaitStopsFurtherAttempts) {
  TestHttpServer server([](const RecordedRequest&) { return Reply::text(503, "busy"); });
  auto provider = Provider::New("crm", server.url())->WithRetry(3, 1h);

  auto [expiring, cancelExpiring] = core::withTimeout(Context(), 200ms);
  auto result = provider->Invoke(expiring, "get", ParamMap{});
  ASSERT_FALSE(result);
  EXPECT_TRUE(core::isDeadlineExceeded(result.error())) << result.error().message();
  EXPECT_EQ(server.requestCount(), 1u);

  auto [cancelled, cancel] = core::withCancel(Context());
  std::thread canceller([&, &cancel = cancel] {
    if (server.waitForRequests(2)) cancel();
  });
  result = provider->Invoke(cancelled, "get", ParamMap{});
  canceller.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(core::isCanceled(result.error())) << result.error().message();
  EXPECT_EQ(server.requestCount(), 2u);
}

// A timeout of -1s gives a context already past its deadline, so the call must fail without the
// server seeing any request.
TEST(HttpProviderContextTest, EndedContextFailsBeforeSending) {
  TestHttpServer server;
  auto provider = Provider::New("crm", server.url());
  auto [ctx, cancel] = core::withTimeout(Context(), -1s);
  auto result = provider->Invoke(ctx, "get", ParamMap{});
  ASSERT_FALSE(result);
  EXPECT_TRUE(core::isDeadlineExceeded(result.error()));
  EXPECT_EQ(server.requestCount(), 0u);
}

// Three sequential calls must all use the first accepted connection: only one accept, and every
// request carries connection id 1.
TEST(HttpProviderConnectionTest, SequentialCallsReuseOneConnection) {
  TestHttpServer server;
  auto provider = Provider::New("crm", server.url());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(provider->Invoke(Context(), "get", ParamMap{}));
  EXPECT_EQ(server.connectionCount(), 1u);
  for (const auto& req : server.requests()) EXPECT_EQ(req.connectionId, 1u);
}

// Six threads make 20 calls each, every call with its own id. The server echoes the body, so a
// reply carrying another call's id would show answers crossed between calls.
TEST(HttpProviderConnectionTest, ConcurrentCallsGetTheirOwnAnswersOverPooledConnections) {
  constexpr int kThreads = 6;
  constexpr int kCallsPerThread = 20;
  TestHttpServer server([](const RecordedRequest& req) { return Reply::text(200, req.body); });
  auto provider = Provider::New("crm", server.url());
  std::atomic<int> mismatches = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCallsPerThread; ++i) {
        std::string id = std::to_string(t) + "-" + std::to_string(i);
        ParamMap params;
        params.emplace("id", boost::json::string(id));
        auto result = provider->Invoke(Context(), "get", params);
        if (!result || result->Data != R"({"action":"get","params":{"id":")" + id + "\"}}") {
          ++mismatches;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, 0);
  // 6 times 20 gives 120 requests; none are repeated, since no retries are set.
  EXPECT_EQ(server.requestCount(), std::size_t{kThreads * kCallsPerThread});
  // Each call in flight holds one connection; idle ones are reused.
  EXPECT_LE(server.connectionCount(), std::size_t{kThreads});
}

}  // namespace
}  // namespace orvane::httpprovider
