#pragma once

#include <string>
#include <string_view>

#include "core/provider.hpp"
#include "core/types.hpp"

namespace orvane::core {

// "provider|action|map[k:v ...]": values in their plain text form (the text 7
// and the number 7 give the same key), keys in ascending order, nested maps
// alike, lists as "[a b]".
std::string providerCacheKey(std::string_view providerID, std::string_view action,
                             const ParamMap& params);

// The plain text form of a JSON value, as in a cache key.
void appendPlainValue(std::string& out, const boost::json::value& value);

}  // namespace orvane::core
