#pragma once

#include <string_view>

#include "adapter/http.hpp"
#include "core/error.hpp"

namespace orvane::webdav {

// The status and message that answer a filesystem error.
struct ErrorReply {
  int status;
  std::string_view message;
};

// EINVAL 400, ENOENT 404, EACCES 403, EEXIST 409, ENOSPC 507; every other
// code and every error that is not a PosixError gives 500.
ErrorReply errorReplyFor(const core::Error& err);

bool isNoEntry(const core::Error& err);
bool isExists(const core::Error& err);

// Answers the request with the reply of errorReplyFor.
void writeError(adapter::ResponseWriter& w, const core::Error& err);

// As writeError for a failed creation at `path`, where a parent that is
// missing or no directory is a conflict (409), as RFC 4918 has it.
void writeCreateError(adapter::ResponseWriter& w, const core::Error& err, std::string_view path);

}  // namespace orvane::webdav
