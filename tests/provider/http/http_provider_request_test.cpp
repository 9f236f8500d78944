// What the provider sends: the body bytes, the headers and the URL, and the
// failures that end a call before anything is sent.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cmath>
#include <limits>

#include "provider/http/http_provider.hpp"
#include "tests/support/test_http_server.hpp"

namespace orvane::httpprovider {
namespace {

namespace json = boost::json;
using core::Context;
using core::ParamMap;
using testing::RecordedRequest;
using testing::Reply;
using testing::TestHttpServer;
using namespace std::chrono_literals;

// The base URL's query must arrive unchanged, and the body must be the compact JSON of action and
// params. No Expect header may be sent, since that header would make a client wait for a 100
// Continue before sending the body.
TEST(HttpProviderRequestTest, PostsTheActionAndParamsAsExactJsonToTheBaseURL) {
  TestHttpServer server;
  auto provider = Provider::New("crm", server.url("/rpc/call?v=2"));
  ASSERT_TRUE(provider->Invoke(Context(), "list", ParamMap{{"id", "7"}}));

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/rpc/call?v=2");  // the action is not appended
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  // Content-Length must equal the recorded body size, which shows the body went out with a
  // declared length and not chunked.
  EXPECT_EQ(requests[0].header("Content-Length"), std::to_string(requests[0].body.size()));
  EXPECT_FALSE(requests[0].hasHeader("Expect"));
  EXPECT_EQ(requests[0].body, R"({"action":"list","params":{"id":"7"}})");
}

// Object keys are expected in byte order at every depth, while array elements keep their order. An
// empty ParamMap must still be written as "params":{} rather than null or [].
TEST(HttpProviderRequestTest, WritesParamsSortedAndEmptyTableAsObject) {
  TestHttpServer server;
  auto provider = Provider::New("crm", server.url());
  // Keys z, b and m arrive unsorted, and so do the keys inside "b" and inside the object within
  // "m", so the expected body shows the sorting is recursive.
  json::value nested = json::parse(R"({"z":1,"b":{"y":true,"a":null},"m":[3,"x",{"k":2,"c":1}]})");
  ASSERT_TRUE(provider->Invoke(Context(), "update", ParamMap{{"zeta", 1}, {"alpha", nested}}));
  ASSERT_TRUE(provider->Invoke(Context(), "ping", ParamMap{}));

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(
      requests[0].body,
      R"({"action":"update","params":{"alpha":{"b":{"a":null,"y":true},"m":[3,"x",{"c":1,"k":2}],"z":1},"zeta":1}})");
  EXPECT_EQ(requests[1].body, R"({"action":"ping","params":{}})");
}

TEST(HttpProviderRequestTest, EncodesTextAndNumbersAsAStandardEncoder) {
  struct Case {
    const char* name;
    json::value value;
    std::string want;
  };
  // Bad UTF-8 is replaced byte by byte. The overlong pair \xc0\xaf gives two U+FFFD and the
  // three-byte surrogate gives three, not one per sequence.
  const Case cases[] = {
      {"html characters", json::string("<b>&"), R"("\u003cb\u003e\u0026")"},
      {"quote and backslash", json::string(R"(a"b\c/)"), R"("a\"b\\c/")"},
      {"short escapes", json::string("\b\f\n\r\t"), R"("\b\f\n\r\t")"},
      {"other controls", json::string(std::string("\x00\x01\x1f", 3)), R"("\u0000\u0001\u001f")"},
      {"delete kept", json::string("\x7f"), "\"\x7f\""},
      {"multi-byte kept", json::string("é日😀"), "\"é日😀\""},
      {"line separators", json::string("\u2028\u2029"), R"("\u2028\u2029")"},
      {"invalid byte", json::string("a\xff"), R"("a\ufffd")"},
      {"truncated sequence", json::string("a\xc3"), R"("a\ufffd")"},
      {"overlong form", json::string("\xc0\xaf"), R"("\ufffd\ufffd")"},
      {"surrogate", json::string("\xed\xa0\x80"), R"("\ufffd\ufffd\ufffd")"},
      {"integral double", 8.0, "8"},
      {"fraction", 0.1, "0.1"},
      {"negative zero", -0.0, "-0"},
      {"large fixed", 1e20, "100000000000000000000"},
      {"large exponent", 1e21, "1e+21"},
      {"small fixed", 0.000001, "0.000001"},
      {"small exponent", 1.5e-7, "1.5e-7"},
      {"huge exponent", 1e300, "1e+300"},
      {"int64", std::int64_t{-42}, "-42"},
      {"uint64", std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {"booleans and null", json::array{true, false, nullptr}, "[true,false,null]"},
      {"escaped key", json::object{{"<k>", 1}}, R"({"\u003ck\u003e":1})"},
  };
  TestHttpServer server;
  auto provider = Provider::New("p", server.url());
  // One provider and one server serve every case, so each case reads its body from the last
  // recorded request.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(provider->Invoke(Context(), "a", ParamMap{{"v", c.value}}));
    EXPECT_EQ(server.requests().back().body, R"({"action":"a","params":{"v":)" + c.want + "}}");
  }
  // The action string is escaped like any value, and the newline in the key shows that keys get
  // the short \n escape.
  ASSERT_TRUE(provider->Invoke(Context(), "<&>", ParamMap{{"k\n", 1}}));
  EXPECT_EQ(server.requests().back().body, R"({"action":"\u003c\u0026\u003e","params":{"k\n":1}})");
}

// NaN and the infinities have no JSON form. Encoding must fail with a message naming the value,
// and the server must see no request even though three retries are allowed.
TEST(HttpProviderRequestTest, UnencodableParamsFailBeforeAnyAttempt) {
  TestHttpServer server;
  auto provider = Provider::New("p", server.url())->WithRetry(3, 1ms);
  const std::pair<double, const char*> cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(want);
    // The bad number sits inside an array, so the check has to reach nested values, not just
    // top-level params.
    auto result = provider->Invoke(Context(), "a", ParamMap{{"n", json::array{1, value}}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), want);
  }
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST(HttpProviderRequestTest, InvalidURLFailsAtOnceWithoutRetrying) {
  // Were it retried, the hour-long wait would end in the context's deadline.
  auto [ctx, cancel] = core::withTimeout(Context(), 30s);
  // The URLs cover an empty string, unparsable text, a scheme other than http, and an unclosed
  // IPv6 bracket. Each gets its own provider, whose name "p" must appear in the error.
  for (std::string url : {"", "not a url", "ftp://127.0.0.1/x", "http://[::1"}) {
    SCOPED_TRACE(url);
    auto provider = Provider::New("p", url)->WithRetry(3, 1h);
    auto result = provider->Invoke(ctx, "a", ParamMap{});
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message().starts_with("http provider p: invalid URL "))
        << result.error().message();
    EXPECT_FALSE(core::isDeadlineExceeded(result.error()));
  }
}

// 307 and 308 repeat the POST with its body; 301, 302 and 303 go on with a
// GET, as browsers and standard clients do. Every call starts as a POST
// again, though the handle that followed the redirect is reused.
TEST(HttpProviderRequestTest, FollowsRedirectsAsAStandardClient) {
  // The handler takes the status from the path, so "/307" answers 307 with Location "/final".
  // "/final" echoes the method and body it received, and a GET arrives with no body, hence "GET ".
  TestHttpServer server([](const RecordedRequest& req) {
    if (req.target == "/final") return Reply::text(200, req.method + " " + req.body);
    Reply redirect = Reply::text(std::stoi(req.target.substr(1)), "");
    redirect.headers.push_back({"Location", "/final"});
    return redirect;
  });
  const std::pair<int, std::string> cases[] = {
      {307, R"(POST {"action":"a","params":{}})"},
      {308, R"(POST {"action":"a","params":{}})"},
      {301, "GET "},
      {302, "GET "},
      {303, "GET "},
  };
  for (const auto& [status, want] : cases) {
    SCOPED_TRACE(status);
    auto provider = Provider::New("p", server.url("/" + std::to_string(status)));
    // Each provider makes two calls: the second must again begin as a POST to the redirecting URL,
    // not go straight to "/final".
    for (int call = 0; call < 2; ++call) {
      auto result = provider->Invoke(Context(), "a", ParamMap{});
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(result->Data, want);
    }
  }
  // Every request to a redirecting path, from either call, must have been a POST.
  for (const auto& req : server.requests()) {
    if (req.target != "/final") {
      EXPECT_EQ(req.method, "POST") << req.target;
    }
  }
}

}  // namespace
}  // namespace orvane::httpprovider
