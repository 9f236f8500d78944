// The server over real sockets: start and stop, the middleware chain, TLS,
// body limits and clients that go away, with libcurl as the client.
#include <thread>

#include "core/log.hpp"
#include "tests/adapter/webdav/webdav_test_support.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/http_fetch.hpp"
#include "tests/support/test_certificate.hpp"

namespace orvane::webdav::testing {
namespace {

using orvane::testing::fetch;
using orvane::testing::HttpReply;
using orvane::testing::TestCertificate;

class WebDAVServerTest : public WebDAVFixture {
 protected:
  // Server threads write to the log while requests run, so records go into log_ under logMu_.
  void SetUp() override {
    WebDAVFixture::SetUp();
    // The access log goes to a record kept by the test.
    core::setDefaultLogger(
        std::make_shared<core::Logger>(core::LogLevel::Info, [this](std::string_view record) {
          std::lock_guard lock(logMu_);
          log_.emplace_back(record);
        }));
  }
  // Unmount runs before the logger is cleared, so requests still in flight never reach a destroyed
  // fixture through the lambda, which captures this.
  void TearDown() override {
    if (server) {
      EXPECT_TRUE(server->Unmount(core::Context::background()));
    }
    server.reset();
    core::setDefaultLogger(nullptr);
  }

  std::vector<std::string> logRecords() {
    std::lock_guard lock(logMu_);
    return log_;
  }

  void start(adapter::MountOptions opts = {}) {
    makeServer(std::move(opts));
    auto mounted = server->Mount(core::Context::background());
    ASSERT_TRUE(mounted) << mounted.error().message();
  }

  std::string url(std::string_view path, std::string_view scheme = "http") const {
    return std::string(scheme) + "://" + server->Addr() + std::string(path);
  }

 private:
  std::mutex logMu_;
  std::vector<std::string> log_;  // guarded by logMu_
};

TEST_F(WebDAVServerTest, ServesThroughTheMiddlewareChain) {
  mount("/f", blob("hello"));
  start();
  EXPECT_TRUE(server->Addr().starts_with("127.0.0.1:"));
  // Port 0 was asked for, so Addr must show the port actually bound.
  EXPECT_NE(server->Addr(), "127.0.0.1:0");

  HttpReply get = fetch(url("/f"), {.headers = {{"Origin", "http://app.example"}}});
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "hello");
  EXPECT_EQ(get.header("ETag"), "\"2cf24dba5fb0a30e\"");
  EXPECT_EQ(get.header("Access-Control-Allow-Origin"), "*");
  // The request ID is 16 characters long; its content is not checked.
  EXPECT_EQ(get.header("X-Request-ID").size(), 16u);

  // The access log sits outside the request ID: it logs the ID sent back.
  auto records = logRecords();
  // Exactly one record after one request: the access log writes once per request.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find("\"msg\":\"http_request\""), std::string::npos);
  EXPECT_NE(records[0].find("\"request_id\":\"" + std::string(get.header("X-Request-ID"))),
            std::string::npos);

  HttpReply head = fetch(url("/f"), {.method = "HEAD"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), "5");

  EXPECT_EQ(fetch(url("/f"), {.method = "PUT", .body = "bye"}).status, 204);
  EXPECT_EQ(fetch(url("/f")).body, "bye");

  HttpReply propfind = fetch(url("/"), {.method = "PROPFIND", .headers = {{"Depth", "1"}}});
  EXPECT_EQ(propfind.status, 207);
  EXPECT_NE(propfind.body.find("<D:href>/f</D:href>"), std::string::npos);

  HttpReply health = fetch(url("/healthz"));
  EXPECT_EQ(health.status, 200);
  // Provider "p" shows as unknown because nothing has called it yet.
  EXPECT_EQ(health.body, "{\"providers\":{\"p\":\"unknown\"},\"status\":\"ok\"}\n");

  // A CORS preflight (Origin plus Access-Control-Request-Method) is answered by the CORS layer
  // with 204, while a plain OPTIONS reaches the WebDAV handler and gets 200 with the DAV header.
  HttpReply preflight = fetch(
      url("/f"), {.method = "OPTIONS",
                  .headers = {{"Origin", "http://a"}, {"Access-Control-Request-Method", "PUT"}}});
  EXPECT_EQ(preflight.status, 204);
  HttpReply options = fetch(url("/f"), {.method = "OPTIONS"});
  EXPECT_EQ(options.status, 200);
  EXPECT_EQ(options.header("DAV"), "1");
}

TEST_F(WebDAVServerTest, RateLimitIsAppliedWhenSet) {
  adapter::MountOptions opts;
  opts.RateLimitRPS = 0.5;  // capacity 0: the first request only
  start(opts);
  EXPECT_EQ(fetch(url("/healthz")).status, 200);
  HttpReply refused = fetch(url("/healthz"));
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, "rate limit exceeded\n");
}

TEST_F(WebDAVServerTest, GzipOverTheWire) {
  mount("/f", blob(std::string(10000, 'z')));
  adapter::MountOptions opts;
  opts.EnableGzip = true;
  start(opts);
  HttpReply r = fetch(url("/f"), {.headers = {{"Accept-Encoding", "gzip, deflate"}}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Encoding"), "gzip");
  EXPECT_LT(r.body.size(), 10000u);
  // gunzip returns nullopt unless the body is a complete gzip stream, so this also checks the
  // encoding.
  EXPECT_EQ(gunzip(r.body), std::string(10000, 'z'));
}

TEST_F(WebDAVServerTest, OversizedPutIsRefusedWithoutReadingItAll) {
  mount("/f", blob("old"));
  adapter::MountOptions opts;
  opts.MaxRequestSize = 1024;
  start(opts);
  // 4 MiB against a 1024-byte limit; the blob keeps its old text, and the server still answers a
  // later GET.
  HttpReply r = fetch(url("/f"), {.method = "PUT", .body = std::string(4 << 20, 'x')});
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "request body too large\n");
  EXPECT_EQ(blobData("/f"), "old");
  // The server goes on serving.
  EXPECT_EQ(fetch(url("/f")).body, "old");
}

TEST_F(WebDAVServerTest, AClientThatGoesAwayEndsTheProviderCall) {
  mount("/api", api());
  provider->block = true;
  start();
  // The blocked provider keeps the server silent, so curl gives up after 300 ms and closes the
  // connection.
  HttpReply r = fetch(url("/api"), {.timeout = 300ms});
  EXPECT_EQ(r.code, CURLE_OPERATION_TIMEDOUT);
  // The provider call returns once the server notices the client is gone;
  // Unmount in TearDown then finds no request in progress.
  auto stop = core::withTimeout(core::Context::background(), 10s);
  // Unmount succeeds within 10 s only if the closed connection cancelled the held provider call.
  // Resetting server afterwards keeps TearDown from unmounting a second time.
  EXPECT_TRUE(server->Unmount(stop.ctx));
  server.reset();
}

TEST_F(WebDAVServerTest, TlsWithATestCertificate) {
  TestCertificate cert;
  mount("/f", blob("secure"));
  adapter::MountOptions opts;
  opts.TLSCertFile = cert.certFile;
  opts.TLSKeyFile = cert.keyFile;
  start(opts);
  HttpReply r = fetch(url("/f", "https"), {.tls = true});
  EXPECT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "secure");
  // Plain HTTP to a TLS listener gets no reply.
  EXPECT_NE(fetch(url("/f"), {.timeout = 2s}).status, 200);
}

TEST_F(WebDAVServerTest, MountFailures) {
  TestCertificate cert;
  adapter::MountOptions opts;
  opts.TLSCertFile = cert.certFile + ".missing";
  opts.TLSKeyFile = cert.keyFile;
  makeServer(opts);
  auto tls = server->Mount(core::Context::background());
  ASSERT_FALSE(tls);
  EXPECT_TRUE(tls.error().message().starts_with("webdav tls load: ")) << tls.error().message();

  // Only one of the two files: plain HTTP.
  opts.TLSKeyFile.clear();
  start(opts);
  EXPECT_EQ(fetch(url("/healthz")).status, 200);

  // A second server on the first one's bound address must fail to mount; only a non-empty error is
  // required.
  auto taken = New(fs, server->Addr(), {});
  auto busy = taken->Mount(core::Context::background());
  ASSERT_FALSE(busy);
  EXPECT_FALSE(busy.error().message().empty());
}

TEST_F(WebDAVServerTest, UnmountBeforeMountSucceeds) {
  makeServer({});
  EXPECT_TRUE(server->Unmount(core::Context::background()));
}

TEST_F(WebDAVServerTest, UnmountGivesUpAtTheShutdownTimeout) {
  mount("/api", api());
  provider->block = true;
  adapter::MountOptions opts;
  opts.ShutdownTimeout = 100ms;
  start(opts);
  std::thread client([&] { fetch(url("/api"), {.timeout = 20s}); });
  // Waits until the request is held in the provider, so Unmount has a request in progress to wait
  // for.
  ASSERT_TRUE(orvane::testing::eventually([&] { return provider->entered.load(); }));
  auto stopped = server->Unmount(core::Context::background());
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(core::isDeadlineExceeded(stopped.error())) << stopped.error().message();
  // Destroying the server ends the held request, which lets the client thread finish before join.
  server.reset();  // a hard stop ends the held request
  client.join();
}

}  // namespace
}  // namespace orvane::webdav::testing
