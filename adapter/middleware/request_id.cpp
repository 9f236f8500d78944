#include "adapter/middleware/request_id.hpp"

#include <openssl/rand.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <random>

namespace orvane::middleware {

namespace {

// Request IDs are a secret permutation of a process-wide counter: unique for
// 2^64 requests, unpredictable without the key, and made without a system
// call (the key is drawn once from the cryptographic source).
class IdPermutation {
 public:
  IdPermutation() {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(keys_.data()),
                   static_cast<int>(sizeof keys_)) != 1) {
      // The system source backs up OpenSSL's should its generator be unusable.
      std::random_device device;
      for (uint32_t& k : keys_) k = device();
    }
  }

  uint64_t next() { return permute(counter_.fetch_add(1, std::memory_order_relaxed)); }

 private:
  // A balanced Feistel network is a bijection whatever its round function.
  uint64_t permute(uint64_t x) const {
    auto left = static_cast<uint32_t>(x >> 32);
    auto right = static_cast<uint32_t>(x);
    for (uint32_t key : keys_) {
      uint32_t mixed = round(right ^ key);
      uint32_t nextRight = left ^ mixed;
      left = right;
      right = nextRight;
    }
    return (static_cast<uint64_t>(left) << 32) | right;
  }

  static uint32_t round(uint32_t v) {
    v ^= v >> 16;
    v *= 0x7feb352dU;
    v ^= v >> 15;
    v *= 0x846ca68bU;
    v ^= v >> 16;
    return v;
  }

  std::array<uint32_t, 6> keys_{};
  std::atomic<uint64_t> counter_{0};
};

IdPermutation& ids() {
  static IdPermutation instance;
  return instance;
}

}  // namespace

std::string generateID() {
  static constexpr char kDigits[] = "0123456789abcdef";
  uint64_t value = ids().next();
  std::string id(16, '0');
  for (int i = 15; i >= 0; --i) {
    id[static_cast<size_t>(i)] = kDigits[value & 0x0f];
    value >>= 4;
  }
  return id;
}

adapter::Handler RequestID(adapter::Handler next) {
  return [next = std::move(next)](adapter::ResponseWriter& w, adapter::Request& req) {
    std::string id(req.headers.get("X-Request-ID"));
    if (id.empty()) id = generateID();
    w.header().set("X-Request-ID", id);
    req.requestID = std::move(id);
    next(w, req);
  };
}

}  // namespace orvane::middleware
