#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/types.hpp"

namespace orvane::core {

struct paramPair {
  std::string_view key;
  std::string_view value;
};

// The path parameters of one match, held inline so that matching allocates
// nothing. Keys view the route tree's parameter names and values view the
// requested path: both must outlive the set (ToMap() makes an owning copy).
class ParamSet {
 public:
  void Reset() { count_ = 0; }
  int Len() const { return count_; }
  // The value of the first slot holding `key`.
  std::optional<std::string_view> Get(std::string_view key) const;

  template <typename Fn>
  void Each(Fn&& fn) const {
    for (int i = 0; i < count_; ++i) fn(slots_[i].key, slots_[i].value);
  }

  // An owning map, or nothing when the set is empty; a later slot wins over
  // an earlier one with the same key.
  std::optional<PathParams> ToMap() const;

  // Appends a pair unless all slots are taken.
  void set(std::string_view key, std::string_view value);

 private:
  std::array<paramPair, inlineParams> slots_{};
  uint8_t count_ = 0;
};

}  // namespace orvane::core
