/*
 * Works out the allowed origin for each request and sets the CORS headers when there is one.
 * Preflights end here with an empty 204 and never reach next.
 */
#include "adapter/middleware/cors.hpp"

#include <strings.h>

namespace orvane::middleware {

std::string matchOrigin(std::string_view origin, const std::vector<std::string>& allowed) {
  if (origin.empty()) return "";
  if (allowed.empty()) return "*";
  for (const std::string& entry : allowed) {
    if (entry.size() == origin.size() &&
        ::strncasecmp(entry.data(), origin.data(), origin.size()) == 0) {
      return std::string(origin);
    }
  }
  return "";
}

void setCorsHeaders(adapter::Headers& headers, std::string_view allowOrigin) {
  headers.set("Access-Control-Allow-Origin", allowOrigin);
  headers.set("Access-Control-Allow-Methods", CorsAllowMethods);
  headers.set("Access-Control-Allow-Headers", CorsAllowHeaders);
  headers.set("Access-Control-Expose-Headers", CorsExposeHeaders);
}

adapter::Middleware CORS(std::vector<std::string> origins) {
  return [origins = std::move(origins)](adapter::Handler next) -> adapter::Handler {
    return [origins, next = std::move(next)](adapter::ResponseWriter& w, adapter::Request& req) {
      std::string match = matchOrigin(req.headers.get("Origin"), origins);
      if (!match.empty()) setCorsHeaders(w.header(), match);
      // A preflight gets its 204 even when no origin matched; it then carries no CORS headers.
      if (req.method == "OPTIONS" && !req.headers.get("Access-Control-Request-Method").empty()) {
        w.writeHeader(204);
        return;
      }
      next(w, req);
    };
  };
}

}  // namespace orvane::middleware
