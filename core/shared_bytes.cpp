#include "core/shared_bytes.hpp"

#include <mutex>
#include <ostream>

namespace orvane::core {

struct SharedBytes::block {
  std::string bytes;
  mutable std::once_flag derivedOnce;
  mutable std::string derived;  // written once, under derivedOnce
};

SharedBytes::SharedBytes(std::string bytes) {
  if (bytes.empty()) return;
  auto b = std::make_shared<block>();
  b->bytes = std::move(bytes);
  block_ = std::move(b);
}

std::string_view SharedBytes::view() const {
  return block_ ? std::string_view(block_->bytes) : std::string_view();
}

const std::string& SharedBytes::memo(
    const std::function<std::string(std::string_view)>& derive) const {
  if (!block_) {
    // Empty content has no block to keep a value in; it is cheap to derive.
    thread_local std::string emptyDerived;
    emptyDerived = derive({});
    return emptyDerived;
  }
  std::call_once(block_->derivedOnce, [&] { block_->derived = derive(block_->bytes); });
  return block_->derived;
}

std::ostream& operator<<(std::ostream& out, const SharedBytes& b) {
  return out << b.view();
}

}  // namespace orvane::core
