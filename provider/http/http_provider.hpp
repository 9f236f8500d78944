#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/provider.hpp"
#include "core/types.hpp"

namespace orvane::httpprovider {

class HttpClient;

// Executes provider actions by posting {"action":…,"params":…} to one URL;
// status 200 answers with the body, anything else is an error. Transport
// failures and 5xx answers are retried up to retryCount times with growing,
// jittered waits. Calls are bound to their context: its deadline limits
// every attempt and every wait, a cancel ends them promptly.
// Thread-safe for calls: Invoke keeps no state of its own between calls and
// any number may run at once, sharing the pooled connections. WithRetry is
// for set-up, before the provider is shared.
class Provider final : public core::Provider, public std::enable_shared_from_this<Provider> {
  struct PassKey {};

 public:
  static std::shared_ptr<Provider> New(std::string id, std::string baseURL);
  Provider(PassKey, std::string id, std::string baseURL);
  ~Provider() override;

  std::string ID() const override;
  core::Result<core::ProviderResult> Invoke(const core::Context& ctx, std::string_view action,
                                            const core::ParamMap& params) override;

  // Sets the retries made after a failed first attempt and the wait before
  // the first of them; returns this provider for chaining. A negative count
  // means none.
  std::shared_ptr<Provider> WithRetry(int count, core::Duration baseDelay);
  // Refuses answers whose body is longer than `limit` bytes while they are
  // received (0: no limit); returns this provider for chaining.
  std::shared_ptr<Provider> WithMaxResponseSize(int64_t limit);

 private:
  core::Result<core::ProviderResult> invoke(const core::Context& ctx, std::string_view action,
                                            const core::ParamMap& params);

  const std::string id_;
  const std::string baseURL_;
  const std::optional<core::Error> urlError_;  // why baseURL_ cannot be posted to
  const std::unique_ptr<HttpClient> client_;
  int retryCount_ = 0;
  core::Duration retryBaseDelay_{0};
};

}  // namespace orvane::httpprovider
