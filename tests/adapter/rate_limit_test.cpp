/*
 * Tests RateLimiter, which gives each address its own token bucket; clientIP, which believes
 * forwarding headers only from TrustedProxies; and the RateLimit middleware that joins the two.
 * Each limiter is handed a ManualClock's function, so refilling depends only on the time the test
 * adds and never on wall time. The middleware test checks that a refused request gets a 429 text
 * reply before the wrapped handler can run.
 */
#include "adapter/middleware/rate_limit.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adapter/buffered_response.hpp"

namespace orvane::middleware {
namespace {

using std::chrono::milliseconds;
using TimePoint = std::chrono::steady_clock::time_point;

// A clock that moves only when told to.
struct ManualClock {
  TimePoint now = TimePoint() + std::chrono::hours(1);
  // The returned function captures this, so the ManualClock must outlive its limiter, and later
  // writes to now are seen on the limiter's next call.
  RateLimiter::Clock fn() {
    return [this] { return now; };
  }
};

TEST(RateLimitTest, TokenBucketsRefillAtTheRateUpToTheirCapacity) {
  struct Step {
    milliseconds advance;
    bool allowed;
  };
  struct Case {
    const char* name;
    double rate;
    int capacity;
    std::vector<Step> steps;
  };
  // Case one: at 2 per second with capacity 2, two requests 1 ms apart empty the bucket and the
  // third fails. The next 500 ms adds 2 × 0.5 = 1 token, which exactly one request then uses. Case
  // two: capacity 0 still lets the very first request through, and a full minute later nothing
  // more passes.
  const std::vector<Case> cases = {
      {"2 rps, capacity 2",
       2,
       2,
       {{milliseconds(0), true},
        {milliseconds(1), true},
        {milliseconds(1), false},
        {milliseconds(500), true},
        {milliseconds(0), false}}},
      {"0.5 rps, capacity 0: only the first request",
       0.5,
       0,
       {{milliseconds(0), true}, {milliseconds(0), false}, {milliseconds(60'000), false}}},
      {"a long pause refills no more than the capacity",
       1,
       2,
       {{milliseconds(0), true},
        {milliseconds(0), true},
        {milliseconds(0), false},
        {milliseconds(100'000), true},
        {milliseconds(0), true},
        {milliseconds(0), false}}},
  };
  // Case three: after 100 s at 1 per second the bucket holds its capacity of 2, not 100, so only
  // two back-to-back requests pass. Every case gets a fresh clock and limiter.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    RateLimiter limiter(c.rate, c.capacity, clock.fn());
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      // The clock moves before the request is made, so each step's advance is the time since the
      // previous request, and 0 means back to back.
      clock.now += c.steps[i].advance;
      EXPECT_EQ(limiter.Allow("192.0.2.1"), c.steps[i].allowed);
    }
  }
}

TEST(RateLimitTest, AddressesHaveBucketsOfTheirOwn) {
  ManualClock clock;
  RateLimiter limiter(1, 1, clock.fn());
  EXPECT_TRUE(limiter.Allow("a"));
  EXPECT_FALSE(limiter.Allow("a"));
  EXPECT_TRUE(limiter.Allow("b"));
}

TEST(RateLimitTest, ManyAddressesDoNotFreeAThrottledOne) {
  ManualClock clock;
  RateLimiter limiter(1, 1, clock.fn());
  ASSERT_TRUE(limiter.Allow("victim"));
  // Ten thousand other addresses are allowed in between, and the victim must still be refused.
  // Whatever bounds the set of buckets must not drop a throttled bucket and hand its address a
  // full new one.
  for (int i = 0; i < 10'000; ++i) limiter.Allow("client-" + std::to_string(i));
  EXPECT_FALSE(limiter.Allow("victim"));

  clock.now += milliseconds(2000);  // every bucket refilled
  // After the refill another 20000 new addresses arrive. The victim then gets exactly its one
  // token (capacity 1), and the newest client has already spent its own.
  for (int i = 10'000; i < 30'000; ++i) limiter.Allow("client-" + std::to_string(i));
  EXPECT_TRUE(limiter.Allow("victim"));
  EXPECT_FALSE(limiter.Allow("victim"));
  EXPECT_FALSE(limiter.Allow("client-29999"));
}

// Builds a GET for / with the given peer address and the headers added in the order given.
adapter::Request requestFrom(std::string remote, std::vector<adapter::Headers::Field> headers) {
  adapter::Request req;
  req.method = "GET";
  req.path = "/";
  req.remoteAddr = std::move(remote);
  for (auto& h : headers) req.headers.add(h.name, h.value);
  return req;
}

TEST(RateLimitTest, ClientIPBelievesForwardingHeadersOfTrustedProxiesOnly) {
  core::Result<TrustedProxies> trusted =
      TrustedProxies::parse({"10.0.0.0/8", "192.0.2.7", "2001:db8::/32", "::1"});
  ASSERT_TRUE(trusted);
  struct Case {
    const char* name;
    std::string remote;
    std::vector<adapter::Headers::Field> headers;
    std::string want;
  };
  // X-Forwarded-For is trimmed, its first entry is taken, and it beats X-Real-Ip. An untrusted
  // peer's headers are ignored, and its host comes back without port or brackets. An IPv4-mapped
  // IPv6 peer matches an IPv4 network. A peer address with no port is returned whole.
  const std::vector<Case> cases = {
      {"trusted network, first forwarded address",
       "10.1.2.3:5000",
       {{"X-Forwarded-For", " 203.0.113.9 , 10.0.0.1"}},
       "203.0.113.9"},
      {"trusted address, X-Real-Ip", "192.0.2.7:80", {{"X-Real-Ip", "203.0.113.5"}}, "203.0.113.5"},
      {"forwarded wins over real ip",
       "192.0.2.7:80",
       {{"X-Real-Ip", "203.0.113.5"}, {"X-Forwarded-For", "203.0.113.6"}},
       "203.0.113.6"},
      {"untrusted peer", "192.0.2.8:80", {{"X-Forwarded-For", "203.0.113.9"}}, "192.0.2.8"},
      {"trusted without headers", "10.0.0.1:80", {}, "10.0.0.1"},
      {"trusted IPv6 network",
       "[2001:db8::5]:443",
       {{"X-Forwarded-For", "198.51.100.1"}},
       "198.51.100.1"},
      {"trusted IPv6 loopback", "[::1]:443", {{"X-Real-Ip", "198.51.100.2"}}, "198.51.100.2"},
      {"IPv4-mapped peer",
       "[::ffff:10.9.9.9]:1",
       {{"X-Forwarded-For", "198.51.100.3"}},
       "198.51.100.3"},
      {"untrusted IPv6", "[2001:db9::1]:443", {{"X-Forwarded-For", "198.51.100.1"}}, "2001:db9::1"},
      {"peer without port", "pipe", {{"X-Forwarded-For", "198.51.100.1"}}, "pipe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clientIP(requestFrom(c.remote, c.headers), *trusted), c.want);
  }
  adapter::Request fromProxy = requestFrom("10.0.0.1:80", {{"X-Forwarded-For", "203.0.113.9"}});
  // An empty TrustedProxies trusts no peer, so the forwarding header is ignored and the peer's own
  // host is used.
  EXPECT_EQ(clientIP(fromProxy, TrustedProxies()), "10.0.0.1");
}

TEST(RateLimitTest, TrustedProxiesRefuseMalformedEntries) {
  // The entries cover an unparseable address, a prefix over 32 bits for IPv4 or 128 bits for IPv6,
  // an empty prefix and trailing characters after the prefix. Each must fail, and the error
  // message must quote the bad entry.
  for (const char* bad : {"nope", "10.0.0.0/33", "10.0.0.0/", "::1/129", "10.0.0.0/8x"}) {
    SCOPED_TRACE(bad);
    core::Result<TrustedProxies> parsed = TrustedProxies::parse({bad});
    ASSERT_FALSE(parsed);
    EXPECT_NE(parsed.error().message().find(bad), std::string::npos);
  }
}

TEST(RateLimitTest, RefusalIsA429TextReplyAndNeverReachesTheHandler) {
  ManualClock clock;
  core::Result<TrustedProxies> trusted = TrustedProxies::parse({"10.0.0.0/8"});
  ASSERT_TRUE(trusted);
  int served = 0;
  // One token per second with capacity 1, and the manual clock never moves, so a second request
  // from the same client cannot refill in time.
  adapter::Handler handler = RateLimit(NewRateLimiter(1, 1, clock.fn()), *trusted)(
      [&](adapter::ResponseWriter&, adapter::Request&) { ++served; });

  // Two proxies forward the same client: one bucket.
  adapter::Request first =
      requestFrom("10.0.0.1:1", {{"X-Forwarded-For", "203.0.113.9, 10.0.0.1"}});
  adapter::BufferedResponse ok;
  handler(ok, first);
  EXPECT_EQ(served, 1);

  // A different proxy forwards the same first address. It lands in the first request's bucket,
  // whose only token is spent, so the handler count stays at 1.
  adapter::Request second = requestFrom("10.0.0.2:1", {{"X-Forwarded-For", "203.0.113.9"}});
  adapter::BufferedResponse refused;
  // A Content-Length set before the refusal must be gone from the 429 reply, whose body is the
  // fixed text checked below.
  refused.header().set("Content-Length", "99");
  handler(refused, second);
  EXPECT_EQ(served, 1);
  EXPECT_EQ(refused.status(), 429);
  EXPECT_EQ(refused.body(), "rate limit exceeded\n");
  EXPECT_EQ(refused.headers().get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(refused.headers().get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(refused.headers().has("Content-Length"));
}

}  // namespace
}  // namespace orvane::middleware
