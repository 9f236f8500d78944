/*
 * Holds a match's path parameters in fixed inline slots; lookups scan the slots in insertion
 * order.
 */
#include "core/params.hpp"

namespace orvane::core {

std::optional<std::string_view> ParamSet::Get(std::string_view key) const {
  for (int i = 0; i < count_; ++i) {
    if (slots_[i].key == key) return slots_[i].value;
  }
  return std::nullopt;
}

std::optional<PathParams> ParamSet::ToMap() const {
  if (count_ == 0) return std::nullopt;
  PathParams out;
  // insert_or_assign lets a later duplicate key overwrite an earlier one.
  for (int i = 0; i < count_; ++i)
    out.insert_or_assign(std::string(slots_[i].key), slots_[i].value);
  return out;
}

void ParamSet::set(std::string_view key, std::string_view value) {
  if (count_ < inlineParams) slots_[count_++] = paramPair{key, value};
}

}  // namespace orvane::core
