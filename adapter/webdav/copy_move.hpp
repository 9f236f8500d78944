#pragma once

#include <string>

#include "adapter/http.hpp"
#include "core/error.hpp"

namespace orvane::webdav {

// The decoded path of the request's "Destination" (a URI reference whose
// scheme, host and port are ignored): "/" when its path is empty, one
// trailing "/" dropped. Fails when the header is missing or unparsable.
core::Result<std::string> destinationPath(const adapter::Request& r);

}  // namespace orvane::webdav
