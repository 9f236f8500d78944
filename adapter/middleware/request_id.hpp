#pragma once

#include <string>

#include "adapter/http.hpp"

namespace orvane::middleware {

// A new request ID: 16 lowercase hexadecimal digits, random-looking and
// unique within the process. Cheap: no system call per ID. Thread-safe.
std::string generateID();

// Takes the request's "X-Request-ID" (or a new ID when it is empty), echoes
// it in the response header "X-Request-ID", keeps it in Request::requestID
// for handlers further in, and calls `next`.
adapter::Handler RequestID(adapter::Handler next);

}  // namespace orvane::middleware
