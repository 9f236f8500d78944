/*
 * Runs provider actions over HTTP. New builds a provider whose URL is checked once, at
 * construction, and which owns one HttpClient for that URL; Invoke encodes the action and params
 * with encodeInvokeRequest, posts the body and turns each PostOutcome into a result. Transport
 * failures and statuses of 500 and up are tried again, after waits from retryDelay, up to
 * retryCount_ more times; an ended context, an over-large body or any other status ends the call
 * at once. WithRetry and WithMaxResponseSize change settings that every later call reads.
 */
#include "provider/http/http_provider.hpp"

#include <fmt/format.h>

#include <exception>

#include "core/text.hpp"
#include "provider/http/http_client.hpp"
#include "provider/http/invoke_request.hpp"
#include "provider/http/retry_delay.hpp"

namespace orvane::httpprovider {
namespace {

std::optional<core::Error> checkURL(const std::string& id, const std::string& url) {
  auto reason = invalidUrlReason(url);
  if (!reason) return std::nullopt;
  return core::Error(
      fmt::format("http provider {}: invalid URL {}: {}", id, core::quote(url), *reason));
}

core::Error statusError(const std::string& id, long status, const std::string& body) {
  return core::Error(fmt::format("http provider {} returned {}: {}", id, status, body));
}

}  // namespace

std::shared_ptr<Provider> Provider::New(std::string id, std::string baseURL) {
  return std::make_shared<Provider>(PassKey{}, std::move(id), std::move(baseURL));
}

// urlError_ reads id_ and baseURL_, which are declared before it and so are already set; the
// client is made even for a bad URL, because invoke refuses to post while urlError_ is set.
Provider::Provider(PassKey, std::string id, std::string baseURL)
    : id_(std::move(id)),
      baseURL_(std::move(baseURL)),
      urlError_(checkURL(id_, baseURL_)),
      client_(std::make_unique<HttpClient>(baseURL_)) {}

Provider::~Provider() = default;

std::string Provider::ID() const {
  return id_;
}

std::shared_ptr<Provider> Provider::WithRetry(int count, core::Duration baseDelay) {
  retryCount_ = std::max(count, 0);
  retryBaseDelay_ = baseDelay;
  return shared_from_this();
}

std::shared_ptr<Provider> Provider::WithMaxResponseSize(int64_t limit) {
  client_->setMaxBodyBytes(limit);
  return shared_from_this();
}

core::Result<core::ProviderResult> Provider::Invoke(const core::Context& ctx,
                                                    std::string_view action,
                                                    const core::ParamMap& params) {
  // Any exception thrown while encoding or posting becomes a failure that names the provider.
  try {
    return invoke(ctx, action, params);
  } catch (const std::exception& e) {
    return core::fail(fmt::format("http provider {}: {}", id_, e.what()));
  }
}

core::Result<core::ProviderResult> Provider::invoke(const core::Context& ctx,
                                                    std::string_view action,
                                                    const core::ParamMap& params) {
  auto body = encodeInvokeRequest(action, params);
  if (!body) return core::fail(body.error());
  if (urlError_) return core::fail(*urlError_);

  std::optional<core::Error> lastError;
  // With retryCount_ 2 there are three attempts: the second preceded by retryDelay(base, 1), the
  // third by retryDelay(base, 2).
  for (int attempt = 0; attempt <= retryCount_; ++attempt) {
    if (attempt > 0) {
      core::Duration wait = retryDelay(retryBaseDelay_, attempt);
      if (wait > core::Duration::zero()) ctx.sleepFor(wait);
    }
    if (auto ended = ctx.err()) return core::fail(*ended);  // also ends a cut-short wait

    PostOutcome outcome = client_->post(ctx, *body);
    switch (outcome.kind) {
      case PostOutcome::Kind::ContextEnded:
        return core::fail(*outcome.error);
      case PostOutcome::Kind::TooLarge:  // the same answer would come again
        return core::fail(fmt::format("http provider {}: {}", id_, outcome.error->message()));
      case PostOutcome::Kind::TransportFailed:
        lastError = outcome.error;
        continue;
      case PostOutcome::Kind::BodyReadFailed:
        // A 200 whose body broke off fails with the transport error; any other status falls
        // through to statusError, with the partial body in its text.
        if (outcome.status == 200) return core::fail(*outcome.error);
        break;  // the status decides; what arrived of the body goes into the text
      case PostOutcome::Kind::Answered:
        if (outcome.status == 200) {
          return core::ProviderResult{.Data = std::move(outcome.body),
                                      .Meta = {},
                                      .ContentType = std::move(outcome.contentType)};
        }
        break;
    }
    lastError = statusError(id_, outcome.status, outcome.body);
    if (outcome.status < 500) return core::fail(*lastError);
  }
  // lastError is set here: the loop runs at least once, and every pass that does not return sets
  // it.
  return core::fail(*lastError);
}

}  // namespace orvane::httpprovider
