// The server over real sockets: start and stop, the middleware chain, TLS,
// body limits and clients that go away, with libcurl as the client.
#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "core/log.hpp"
#include "tests/adapter/webdav/webdav_test_support.hpp"

namespace orvane::webdav::testing {
namespace {

struct HttpReply {
  long status = 0;
  CURLcode code = CURLE_OK;
  std::string body;
  adapter::Headers headers;
};

struct RequestOptions {
  std::string method = "GET";
  HeaderList headers;
  std::string body;
  bool tls = false;  // trust the test certificate, skip the host name check
  std::chrono::milliseconds timeout = 10s;
};

size_t appendBody(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

size_t appendHeader(char* data, size_t size, size_t n, void* out) {
  std::string_view line(data, size * n);
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
    static_cast<adapter::Headers*>(out)->add(line.substr(0, colon), value);
  }
  return size * n;
}

HttpReply fetch(const std::string& url, const RequestOptions& opts = {}) {
  HttpReply reply;
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  // No "Expect: 100-continue" round trip for larger bodies.
  headers = curl_slist_append(headers, "Expect:");
  for (const auto& [name, value] : opts.headers) {
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  }
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(opts.timeout.count()));
  if (opts.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (opts.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, opts.method.c_str());
  }
  if (!opts.body.empty() || opts.method == "PUT") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, opts.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(opts.body.size()));
  }
  if (opts.tls) {
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, appendHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
  reply.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
}

// A self-signed certificate and its key, written to PEM files for the test.
class TestCertificate {
 public:
  TestCertificate() {
    char dir[] = "/tmp/orvane-webdav-tls-XXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    certFile = dir_ + "/cert.pem";
    keyFile = dir_ + "/key.pem";
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    EXPECT_GT(X509_sign(cert, key, EVP_sha256()), 0);
    FILE* out = std::fopen(certFile.c_str(), "w");
    PEM_write_X509(out, cert);
    std::fclose(out);
    out = std::fopen(keyFile.c_str(), "w");
    PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(out);
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  ~TestCertificate() { std::filesystem::remove_all(dir_); }

  std::string certFile;
  std::string keyFile;

 private:
  std::string dir_;
};

class WebDAVServerTest : public WebDAVFixture {
 protected:
  void SetUp() override {
    WebDAVFixture::SetUp();
    // The access log goes to a record kept by the test.
    core::setDefaultLogger(
        std::make_shared<core::Logger>(core::LogLevel::Info, [this](std::string_view record) {
          std::lock_guard lock(logMu_);
          log_.emplace_back(record);
        }));
  }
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
  EXPECT_NE(server->Addr(), "127.0.0.1:0");

  HttpReply get = fetch(url("/f"), {.headers = {{"Origin", "http://app.example"}}});
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "hello");
  EXPECT_EQ(get.headers.get("ETag"), "\"2cf24dba5fb0a30e\"");
  EXPECT_EQ(get.headers.get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(get.headers.get("X-Request-ID").size(), 16u);

  // The access log sits outside the request ID: it logs the ID sent back.
  auto records = logRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find("\"msg\":\"http_request\""), std::string::npos);
  EXPECT_NE(records[0].find("\"request_id\":\"" + std::string(get.headers.get("X-Request-ID"))),
            std::string::npos);

  HttpReply head = fetch(url("/f"), {.method = "HEAD"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.get("Content-Length"), "5");

  EXPECT_EQ(fetch(url("/f"), {.method = "PUT", .body = "bye"}).status, 204);
  EXPECT_EQ(fetch(url("/f")).body, "bye");

  HttpReply propfind = fetch(url("/"), {.method = "PROPFIND", .headers = {{"Depth", "1"}}});
  EXPECT_EQ(propfind.status, 207);
  EXPECT_NE(propfind.body.find("<D:href>/f</D:href>"), std::string::npos);

  HttpReply health = fetch(url("/healthz"));
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "{\"providers\":{\"p\":\"unknown\"},\"status\":\"ok\"}\n");

  HttpReply preflight = fetch(
      url("/f"), {.method = "OPTIONS",
                  .headers = {{"Origin", "http://a"}, {"Access-Control-Request-Method", "PUT"}}});
  EXPECT_EQ(preflight.status, 204);
  HttpReply options = fetch(url("/f"), {.method = "OPTIONS"});
  EXPECT_EQ(options.status, 200);
  EXPECT_EQ(options.headers.get("DAV"), "1");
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
  EXPECT_EQ(r.headers.get("Content-Encoding"), "gzip");
  EXPECT_LT(r.body.size(), 10000u);
  EXPECT_EQ(gunzip(r.body), std::string(10000, 'z'));
}

TEST_F(WebDAVServerTest, OversizedPutIsRefusedWithoutReadingItAll) {
  mount("/f", blob("old"));
  adapter::MountOptions opts;
  opts.MaxRequestSize = 1024;
  start(opts);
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
  HttpReply r = fetch(url("/api"), {.timeout = 300ms});
  EXPECT_EQ(r.code, CURLE_OPERATION_TIMEDOUT);
  // The provider call returns once the server notices the client is gone;
  // Unmount in TearDown then finds no request in progress.
  auto stop = core::withTimeout(core::Context::background(), 10s);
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
  while (!provider->entered) std::this_thread::sleep_for(1ms);
  auto stopped = server->Unmount(core::Context::background());
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(core::isDeadlineExceeded(stopped.error())) << stopped.error().message();
  server.reset();  // a hard stop ends the held request
  client.join();
}

}  // namespace
}  // namespace orvane::webdav::testing
