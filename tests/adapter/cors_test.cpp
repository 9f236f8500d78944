/*
 * Tests the CORS middleware. matchOrigin chooses the Access-Control-Allow-Origin value from a
 * request's Origin and an allow list. The handler that CORS wraps around the next handler adds the
 * CORS headers to ordinary requests, and it answers preflight OPTIONS requests itself without
 * calling the next handler. Served counts how often the wrapped handler runs, and request builds
 * each request the cases send.
 */
#include "adapter/middleware/cors.hpp"

#include <gtest/gtest.h>

#include "adapter/buffered_response.hpp"

namespace orvane::middleware {
namespace {

TEST(CorsTest, MatchOrigin) {
  // want is the exact string matchOrigin must return; an empty want means the origin is refused.
  struct Case {
    const char* name;
    const char* origin;
    std::vector<std::string> allowed;
    const char* want;
  };
  // An empty allow list answers any origin with a star. Matching ignores letter case but echoes
  // the request's own spelling. A listed star matches only an Origin that is literally a star.
  const std::vector<Case> cases = {
      {"empty list allows any origin", "https://a.example", {}, "*"},
      {"no origin, no match", "", {}, ""},
      {"no origin with a list", "", {"https://a.example"}, ""},
      {"case differs: the request's letters",
       "https://A.Example",
       {"https://b.example", "https://a.example"},
       "https://A.Example"},
      {"not listed", "https://c.example", {"https://a.example"}, ""},
      {"a listed star is no wildcard", "https://a.example", {"*"}, ""},
      {"a listed star matches a literal star", "*", {"*"}, "*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(matchOrigin(c.origin, c.allowed), c.want);
  }
}

// The handler the middleware wraps. calls counts the requests that got through, and its "body"
// shows that the response came from it. The lambda captures this, so a Served must outlive the
// handler made from it.
struct Served {
  int calls = 0;
  adapter::Handler handler() {
    return [this](adapter::ResponseWriter& w, adapter::Request&) {
      ++calls;
      (void)w.write("body");
    };
  }
};

// Builds a request for path / with the given method and with the headers added in order.
adapter::Request request(std::string method, std::vector<adapter::Headers::Field> headers) {
  adapter::Request req;
  req.method = std::move(method);
  req.path = "/";
  for (auto& h : headers) req.headers.add(h.name, h.value);
  return req;
}

TEST(CorsTest, AddsTheHeadersForAMatchingOrigin) {
  Served next;
  adapter::Handler handler = CORS({"https://app.example"})(next.handler());

  adapter::BufferedResponse matched;
  // This Origin differs from the listed one only in case, and the header must carry the request's
  // spelling.
  adapter::Request req = request("GET", {{"Origin", "https://APP.example"}});
  handler(matched, req);
  EXPECT_EQ(matched.headers().get("Access-Control-Allow-Origin"), "https://APP.example");
  EXPECT_EQ(matched.headers().get("Access-Control-Allow-Methods"),
            "GET, HEAD, PUT, DELETE, MKCOL, COPY, MOVE, PROPFIND, OPTIONS, LOCK, UNLOCK");
  EXPECT_EQ(matched.headers().get("Access-Control-Allow-Headers"),
            "Content-Type, Authorization, Destination, Depth, Lock-Token");
  EXPECT_EQ(matched.headers().get("Access-Control-Expose-Headers"),
            "Content-Length, Content-Type, Lock-Token");
  EXPECT_EQ(matched.body(), "body");

  // Without an Origin, or with an unlisted one, the request still reaches the next handler but
  // gets no CORS headers.
  for (auto headers : {std::vector<adapter::Headers::Field>{},
                       std::vector<adapter::Headers::Field>{{"Origin", "https://evil.example"}}}) {
    adapter::BufferedResponse plain;
    adapter::Request other = request("GET", headers);
    handler(plain, other);
    EXPECT_FALSE(plain.headers().has("Access-Control-Allow-Origin"));
    EXPECT_FALSE(plain.headers().has("Access-Control-Allow-Methods"));
  }
  // One matched request plus the two in the loop make 3.
  EXPECT_EQ(next.calls, 3);
}

TEST(CorsTest, AnswersPreflightsItself) {
  struct Case {
    const char* name;
    std::vector<std::string> origins;
    std::vector<adapter::Headers::Field> headers;
    const char* allowOrigin;
  };
  const std::vector<Case> cases = {
      {"any origin",
       {},
       {{"Origin", "https://x.example"}, {"Access-Control-Request-Method", "PUT"}},
       "*"},
      {"origin not allowed",
       {"https://a.example"},
       {{"Origin", "https://x.example"}, {"Access-Control-Request-Method", "PUT"}},
       ""},
  };
  // A preflight is an OPTIONS request with Access-Control-Request-Method. It gets a 204 with an
  // empty body and never reaches the next handler, even when the origin is refused.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Served next;
    adapter::Handler handler = CORS(c.origins)(next.handler());
    adapter::BufferedResponse w;
    adapter::Request req = request("OPTIONS", c.headers);
    handler(w, req);
    EXPECT_EQ(next.calls, 0);
    EXPECT_EQ(w.status(), 204);
    EXPECT_EQ(w.body(), "");
    EXPECT_EQ(w.headers().get("Access-Control-Allow-Origin"), c.allowOrigin);
  }

  // An OPTIONS request without Access-Control-Request-Method is not a preflight, so it is passed
  // on to the next handler.
  Served next;
  adapter::Handler handler = CORS({})(next.handler());
  adapter::BufferedResponse w;
  adapter::Request plainOptions = request("OPTIONS", {{"Origin", "https://x.example"}});
  handler(w, plainOptions);
  EXPECT_EQ(next.calls, 1);
}

}  // namespace
}  // namespace orvane::middleware
