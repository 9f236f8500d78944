#pragma once

#include <memory>

#include "adapter/http.hpp"
#include "core/log.hpp"

namespace orvane::middleware {

// Logs one INFO record "http_request" per request after `next` returned:
// "method", "path" (decoded), "status", "duration" (nanoseconds) and
// "request_id" (the response's "X-Request-ID", set by RequestID further in).
// A null logger means the process logger at the time of each request.
adapter::Middleware AccessLog(std::shared_ptr<core::Logger> logger);

}  // namespace orvane::middleware
