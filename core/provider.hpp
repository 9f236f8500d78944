#pragma once

#include <boost/json/value.hpp>
#include <map>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/types.hpp"

namespace orvane::core {

// Parameters of a provider call: names to JSON values, in key order.
class ParamMap : public std::map<std::string, boost::json::value, std::less<>> {
 public:
  using map::map;
};

// A back end that executes named actions for "api" and "dynamic_dir" nodes.
class Provider {
 public:
  virtual ~Provider() = default;
  virtual std::string ID() const = 0;
  virtual Result<ProviderResult> Invoke(const Context& ctx, std::string_view action,
                                        const ParamMap& params) = 0;
};

// Optional second interface of a provider.
class HealthCheckable {
 public:
  virtual ~HealthCheckable() = default;
  virtual Status HealthCheck(const Context& ctx) = 0;
};

}  // namespace orvane::core
