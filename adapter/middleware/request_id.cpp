#include "adapter/middleware/request_id.hpp"

#include <openssl/rand.h>

#include <array>
#include <random>

namespace orvane::middleware {

namespace {

void fillRandom(std::array<unsigned char, 8>& bytes) {
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) == 1) return;
  // The system source backs up OpenSSL's should its generator be unusable.
  std::random_device device;
  for (unsigned char& b : bytes) b = static_cast<unsigned char>(device());
}

}  // namespace

std::string generateID() {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::array<unsigned char, 8> bytes{};
  fillRandom(bytes);
  std::string id;
  id.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    id.push_back(kDigits[b >> 4]);
    id.push_back(kDigits[b & 0x0f]);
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
