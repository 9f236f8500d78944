// The middleware chain in front of the router.
#include <limits>

#include "adapter/middleware/access_log.hpp"
#include "adapter/middleware/conn_limit.hpp"
#include "adapter/middleware/cors.hpp"
#include "adapter/middleware/rate_limit.hpp"
#include "adapter/middleware/request_id.hpp"
#include "adapter/webdav/server.hpp"
#include "core/log.hpp"

namespace orvane::webdav {

namespace {

// RateLimitBurst, or RateLimitRPS truncated toward zero when it is not positive.
int rateCapacity(const adapter::MountOptions& opts) {
  // For example, no burst and a RateLimitRPS of 2.7 give a capacity of 2. A rate at or above the
  // int maximum is clamped first, because converting it would overflow.
  if (opts.RateLimitBurst > 0) return opts.RateLimitBurst;
  if (opts.RateLimitRPS >= static_cast<double>(std::numeric_limits<int>::max())) {
    return std::numeric_limits<int>::max();
  }
  return static_cast<int>(opts.RateLimitRPS);
}

}  // namespace

core::Result<adapter::Handler> Server::handler() {
  // Each wrap goes outside the previous one, so a request meets the rate limit first, then the
  // connection limit, CORS, the access log and the request id, and only then route.
  adapter::Handler h = [this](adapter::ResponseWriter& w, adapter::Request& r) { route(w, r); };
  h = middleware::RequestID(std::move(h));
  h = middleware::AccessLog(core::defaultLogger())(std::move(h));
  h = middleware::CORS(opts_.CORSOrigins)(std::move(h));
  if (opts_.MaxConnections > 0) {
    h = middleware::ConnLimit(middleware::NewConnLimiter(opts_.MaxConnections))(std::move(h));
  }
  if (opts_.RateLimitRPS > 0) {
    auto trusted = middleware::TrustedProxies::parse(opts_.TrustedProxies);
    // A malformed TrustedProxies value makes the whole handler fail, rather than rate limiting
    // without proxy support.
    if (!trusted) return core::fail(core::Error::wrap("webdav trusted proxies", trusted.error()));
    auto limiter = middleware::NewRateLimiter(opts_.RateLimitRPS, rateCapacity(opts_));
    h = middleware::RateLimit(std::move(limiter), std::move(*trusted))(std::move(h));
  }
  return h;
}

}  // namespace orvane::webdav
