#pragma once

#include <string>

#include "adapter/http.hpp"

namespace orvane::webdav {

// Answers `status` with one XML document; a failed write (client gone) is ignored.
void writeXmlReply(adapter::ResponseWriter& w, int status, std::string body);

}  // namespace orvane::webdav
