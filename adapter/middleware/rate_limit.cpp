/*
 * Limits requests per client address with token buckets. The RateLimit middleware gets a key from
 * clientIP and answers 429 when RateLimiter::Allow refuses it. clientIP uses forwarding headers
 * only when the peer host lies in a TrustedProxies network. TrustedProxies::parse and contains
 * share parseIp and samePrefix, so IPv4-mapped IPv6 text matches as IPv4. Allow refills the bucket
 * from the elapsed clock time under the mutex. Once the table reaches a threshold that grows with
 * it, buckets that have refilled completely are swept out.
 */
#include "adapter/middleware/rate_limit.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>

namespace orvane::middleware {

namespace {

// A table this large is swept for buckets that refilled completely.
constexpr size_t kFirstSweep = 4096;

struct IpAddress {
  std::array<uint8_t, 16> bytes{};
  bool v4 = false;
};

// IPv4 or IPv6 text (an IPv6 zone is ignored); IPv4-mapped IPv6 reads as IPv4.
std::optional<IpAddress> parseIp(std::string_view text) {
  // Drops a zone such as "%eth0" before parsing.
  std::string s(text.substr(0, text.find('%')));
  IpAddress ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    ip.v4 = true;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) != 1) return std::nullopt;
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // Moves the last four bytes of ::ffff:a.b.c.d to the front and zeroes the rest, so the result
  // equals plain IPv4 text for the same address.
  if (std::equal(kMappedPrefix, kMappedPrefix + 12, ip.bytes.begin())) {
    std::copy(ip.bytes.begin() + 12, ip.bytes.end(), ip.bytes.begin());
    std::fill(ip.bytes.begin() + 4, ip.bytes.end(), 0);
    ip.v4 = true;
  }
  return ip;
}

bool samePrefix(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b, int bits) {
  int whole = bits / 8;
  if (!std::equal(a.begin(), a.begin() + whole, b.begin())) return false;
  int rest = bits % 8;
  if (rest == 0) return true;
  // For 20 bits, the first 2 bytes are compared whole, then the third under mask 0xf0. With 32 or
  // 128 bits rest is 0, so the byte past the compared ones is never read.
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

// The host of "host:port" or "[host]:port"; nullopt without that form.
std::optional<std::string_view> splitHost(std::string_view addr) {
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return std::nullopt;
    }
    return addr.substr(1, close - 1);
  }
  size_t colon = addr.find(':');
  // A second colon means bare IPv6 without brackets, and clientIP then uses the peer address
  // whole.
  if (colon == std::string_view::npos || addr.find(':', colon + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  return addr.substr(0, colon);
}

std::string_view trimSpace(std::string_view s) {
  size_t begin = s.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  size_t end = s.find_last_not_of(" \t");
  return s.substr(begin, end - begin + 1);
}

}  // namespace

core::Result<TrustedProxies> TrustedProxies::parse(const std::vector<std::string>& entries) {
  TrustedProxies out;
  for (const std::string& entry : entries) {
    std::string_view text = entry;
    std::optional<std::string_view> prefix;
    if (size_t slash = text.find('/'); slash != std::string_view::npos) {
      prefix = text.substr(slash + 1);
      text = text.substr(0, slash);
    }
    std::optional<IpAddress> ip = parseIp(text);
    if (!ip) return core::fail(fmt::format("trusted proxy {}: not an address or network", entry));
    Network net{ip->bytes, ip->v4 ? 32 : 128, ip->v4};
    if (prefix) {
      int bits = -1;
      auto [end, ec] = std::from_chars(prefix->data(), prefix->data() + prefix->size(), bits);
      // The bound is 32 for IPv4 and 128 for IPv6. An empty or partly numeric length such as "8x"
      // is rejected.
      if (ec != std::errc() || end != prefix->data() + prefix->size() || bits < 0 ||
          bits > net.prefixBits) {
        return core::fail(fmt::format("trusted proxy {}: bad prefix length", entry));
      }
      net.prefixBits = bits;
    }
    out.networks_.push_back(net);
  }
  return out;
}

bool TrustedProxies::contains(std::string_view host) const {
  if (networks_.empty()) return false;
  std::optional<IpAddress> ip = parseIp(host);
  if (!ip) return false;
  return std::any_of(networks_.begin(), networks_.end(), [&](const Network& net) {
    return net.v4 == ip->v4 && samePrefix(net.addr, ip->bytes, net.prefixBits);
  });
}

std::string clientIP(const adapter::Request& req, const TrustedProxies& trusted) {
  std::optional<std::string_view> peerHost = splitHost(req.remoteAddr);
  if (peerHost && trusted.contains(*peerHost)) {
    std::string_view forwarded = req.headers.get("X-Forwarded-For");
    if (!forwarded.empty()) return std::string(trimSpace(forwarded.substr(0, forwarded.find(','))));
    std::string_view realIp = req.headers.get("X-Real-Ip");
    if (!realIp.empty()) return std::string(realIp);
  }
  return std::string(peerHost ? *peerHost : std::string_view(req.remoteAddr));
}

RateLimiter::RateLimiter(double rate, int capacity, Clock clock)
    : rate_(rate),
      capacity_(capacity),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      sweepAt_(kFirstSweep) {}

bool RateLimiter::Allow(std::string_view addr) {
  std::lock_guard lock(mu_);
  auto now = clock_();
  auto it = buckets_.find(std::string(addr));
  if (it == buckets_.end()) {
    if (buckets_.size() >= sweepAt_) dropFullBuckets(now);
    // A new address starts at capacity minus one, so its first request passes. With capacity 0 it
    // starts at -1, and the cap keeps it below 1, so every later request from it is refused.
    buckets_.emplace(std::string(addr), bucket{static_cast<double>(capacity_) - 1, now});
    return true;
  }
  bucket& b = it->second;
  double elapsed = std::chrono::duration<double>(now - b.lastCheck).count();
  // With rate 2 and capacity 5, a bucket holding 0.2 tokens gains 1 after 0.5 seconds and reaches
  // 1.2. The request passes and 0.2 remains.
  b.tokens = std::min(b.tokens + elapsed * rate_, static_cast<double>(capacity_));
  b.lastCheck = now;
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

// A full bucket answers exactly like a new one, except with capacity 0
// (where a new bucket lets the first request through): those stay.
void RateLimiter::dropFullBuckets(std::chrono::steady_clock::time_point now) {
  if (capacity_ >= 1) {
    std::erase_if(buckets_, [&](const auto& entry) {
      double elapsed = std::chrono::duration<double>(now - entry.second.lastCheck).count();
      // The tokens the bucket would hold now reach capacity, so dropping it changes no answer.
      return entry.second.tokens + elapsed * rate_ >= capacity_;
    });
  }
  // If 3000 buckets remain, the next sweep comes at 6000, so sweeps stay rare as the table grows.
  // With capacity 0 nothing is dropped and the threshold at least doubles.
  sweepAt_ = std::max(kFirstSweep, buckets_.size() * 2);
}

std::shared_ptr<RateLimiter> NewRateLimiter(double rate, int capacity, RateLimiter::Clock clock) {
  return std::make_shared<RateLimiter>(rate, capacity, std::move(clock));
}

adapter::Middleware RateLimit(std::shared_ptr<RateLimiter> limiter, TrustedProxies trusted) {
  return [limiter, trusted](adapter::Handler next) -> adapter::Handler {
    return [limiter, trusted, next = std::move(next)](adapter::ResponseWriter& w,
                                                      adapter::Request& req) {
      if (!limiter->Allow(clientIP(req, trusted))) {
        adapter::writeTextError(w, 429, "rate limit exceeded");
        return;
      }
      next(w, req);
    };
  };
}

}  // namespace orvane::middleware
