#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "adapter/http.hpp"

namespace orvane::middleware {

// The CORS lists sent with every matched origin (the WebSocket server sends
// the same).
inline constexpr std::string_view CorsAllowMethods =
    "GET, HEAD, PUT, DELETE, MKCOL, COPY, MOVE, PROPFIND, OPTIONS, LOCK, UNLOCK";
inline constexpr std::string_view CorsAllowHeaders =
    "Content-Type, Authorization, Destination, Depth, Lock-Token";
inline constexpr std::string_view CorsExposeHeaders = "Content-Length, Content-Type, Lock-Token";

// The "Access-Control-Allow-Origin" value for `origin`: "*" for an empty
// list, the origin itself when a list entry equals it without regard to
// case, else empty text (also for an empty origin). "*" in a non-empty list
// matches only the origin "*".
std::string matchOrigin(std::string_view origin, const std::vector<std::string>& allowed);

// Sets the four CORS headers for `allowOrigin` (a matchOrigin result).
void setCorsHeaders(adapter::Headers& headers, std::string_view allowOrigin);

// Adds the CORS headers for a matching "Origin" and answers preflights
// (OPTIONS with "Access-Control-Request-Method") with 204 itself; every other
// request goes on to `next`.
adapter::Middleware CORS(std::vector<std::string> origins);

}  // namespace orvane::middleware
