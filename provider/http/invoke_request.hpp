#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/provider.hpp"
#include "core/types.hpp"

namespace orvane::httpprovider {

// The body of one provider call: {"action":<action>,"params":<params>} as
// compact JSON, written the way a standard encoder with HTML escaping writes
// it, so that providers see the same bytes whatever implementation calls them:
// object keys in ascending byte order (nested objects too), "<", ">" and "&"
// as \u003c, \u003e and \u0026, U+2028 and U+2029 escaped, invalid UTF-8
// replaced by U+FFFD, numbers in their shortest round-trip form. An empty
// table is written as {}. Fails for NaN and infinite numbers, which JSON
// cannot hold.
core::Result<std::string> encodeInvokeRequest(std::string_view action,
                                              const core::ParamMap& params);

}  // namespace orvane::httpprovider
