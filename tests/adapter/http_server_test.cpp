/*
 * Tests the HTTP server end to end over real loopback sockets: keep-alive and close, path
 * decoding, HEAD replies, body limits, 100-continue, request contexts, blocking between
 * connections, graceful and forced shutdown, thrown handlers, the header timeout, listen addresses
 * and TLS. Each fixture test binds port 0 with listen and then calls serve, and talks to the
 * server through TestConnection or a raw TLS stream. Handlers run on server threads, so any state
 * they share with the test thread is an atomic, a Flag, a promise or guarded by a mutex. TlsFiles
 * writes a fresh self-signed certificate and key for the TLS tests and deletes them afterwards.
 */
#include "adapter/http_server.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>

#include "core/log.hpp"
#include "tests/adapter/test_client.hpp"

namespace orvane::adapter {
namespace {

using testing::eventually;
using testing::Flag;
using testing::get;
using testing::kClientWait;
using testing::Response;
using testing::TestConnection;

// Blocks until the request context ends or kClientWait passed; true when it ended.
bool waitForContextEnd(const core::Context& ctx) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Nothing notifies the local cv and the predicate never holds, so the wait ends only when the
  // context ends or at now + kClientWait; done() then tells which came first.
  ctx.wait(
      cv, lock, [] { return false; }, core::Context::Clock::now() + kClientWait);
  return ctx.done();
}

// Same setup as the limits fixture, but serve is called without an inline policy.
class HttpServerTest : public ::testing::Test {
 protected:
  void start(Handler handler) {
    ASSERT_TRUE(server.listen("127.0.0.1:0"));
    ASSERT_TRUE(server.serve(std::move(handler)));
  }
  std::string addr() const { return server.addr(); }

  HttpServer server;
};

// Echoes method, path and raw query: GET /one with no query gives "GET /one ?".
Handler echoPath() {
  return [](ResponseWriter& w, Request& req) {
    (void)w.write(req.method + " " + req.path + " ?" + req.rawQuery);
  };
}

// Two requests share one socket, so the server counts one connection; a Connection: close request
// gets a reply without keep-alive, then the server closes and the count drops to 0.
TEST_F(HttpServerTest, KeepsConnectionsAliveUntilTheClientAsksToClose) {
  start(echoPath());
  TestConnection conn(addr());
  for (const char* target : {"/one", "/two"}) {
    SCOPED_TRACE(target);
    std::optional<Response> res = conn.request(get(target));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 200);
    EXPECT_EQ(res->body(), std::string("GET ") + target + " ?");
    EXPECT_TRUE(res->keep_alive());
  }
  EXPECT_EQ(server.connectionCount(), 1u);

  std::optional<Response> last = conn.request(get("/three", "Connection: close\r\n"));
  ASSERT_TRUE(last);
  EXPECT_FALSE(last->keep_alive());
  EXPECT_TRUE(conn.closedByServer());
  EXPECT_TRUE(eventually([&] { return server.connectionCount() == 0; }));
}

// %20 in the path decodes to a space while rawQuery keeps %20; %2F decodes to a slash; an
// absolute-form target keeps only its path and query; a bad or cut escape gets 400 with a text
// body and a closed socket and never reaches the handler, hence calls is 3.
TEST_F(HttpServerTest, DecodesThePathAndRefusesMalformedEscapes) {
  std::atomic<int> calls = 0;
  start([&](ResponseWriter& w, Request& req) {
    ++calls;
    (void)w.write(req.path + "|" + req.rawQuery);
  });
  struct Case {
    const char* target;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"/a%20b/c?x=%20&y", 200, "/a b/c|x=%20&y"},
      {"/a%2Fb", 200, "/a/b|"},
      {"http://example.com/abs%41?q", 200, "/absA|q"},
      {"/bad%zz", 400, "bad request\n"},
      {"/cut%4", 400, "bad request\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    TestConnection conn(addr());
    std::optional<Response> res = conn.request(get(c.target));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), c.status);
    EXPECT_EQ(res->body(), c.body);
    if (c.status == 400) {
      EXPECT_EQ((*res)["Content-Type"], "text/plain; charset=utf-8");
      EXPECT_TRUE(conn.closedByServer());
    }
  }
  EXPECT_EQ(calls, 3);

  // A request line that is not HTTP at all is also answered 400.
  TestConnection garbage(addr());
  std::optional<Response> res = garbage.request("NOT HTTP AT ALL\r\n\r\n");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 400);
}

// HEAD replies keep the Content-Length the handler declared without writing (1234) or the length
// it wrote (5 for "hello"), and carry no body bytes; all three requests share one connection.
TEST_F(HttpServerTest, HeadKeepsTheHandlersContentLengthAndSendsNoBody) {
  start([](ResponseWriter& w, Request& req) {
    if (req.path == "/declared") {
      w.header().set("Content-Length", "1234");
      return;
    }
    // For /wrong-length the declared 99 gives way to the 5 bytes actually written, as the third
    // request checks.
    if (req.path == "/wrong-length") w.header().set("Content-Length", "99");
    (void)w.write("hello");
  });
  TestConnection conn(addr());
  std::optional<Response> head = conn.request("HEAD /declared HTTP/1.1\r\nHost: t\r\n\r\n", true);
  ASSERT_TRUE(head);
  EXPECT_EQ((*head)["Content-Length"], "1234");

  std::optional<Response> written = conn.request("HEAD /x HTTP/1.1\r\nHost: t\r\n\r\n", true);
  ASSERT_TRUE(written);
  EXPECT_EQ((*written)["Content-Length"], "5");

  // A stray body after either reply would garble this one.
  std::optional<Response> res = conn.request(get("/wrong-length"));
  ASSERT_TRUE(res);
  EXPECT_EQ((*res)["Content-Length"], "5");
  EXPECT_EQ(res->body(), "hello");
}

// readBody is capped at 1024 bytes; a failure becomes 413 when isBodyTooLarge matches and 500
// otherwise, with the error text as the body.
TEST_F(HttpServerTest, ReadsBodiesWithinTheLimitAndRefusesLargerOnes) {
  start([](ResponseWriter& w, Request& req) {
    if (req.path == "/ignore") return;
    core::Result<std::string> body = req.readBody(1024);
    if (!body) {
      writeTextError(w, isBodyTooLarge(body.error()) ? 413 : 500, body.error().message());
      return;
    }
    (void)w.write("got " + *body);
  });
  // Chunk sizes are hex: 400 is 1024 bytes of 'a', exactly the cap, and 10 is 16 more bytes of
  // 'b', so only the second chunk pushes the total to 1040 and past the limit.
  std::string chunkedOverLimit =
      "PUT /up HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
      "400\r\n" +
      std::string(1024, 'a') + "\r\n10\r\n" + std::string(16, 'b') + "\r\n0\r\n\r\n";
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body;
    bool keepsConnection;
  };
  const Case cases[] = {
      {"within", "PUT /up HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello", 200, "got hello",
       true},
      {"chunked within",
       "PUT /up HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       200, "got abc", true},
      {"unread small body", "PUT /ignore HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc", 200,
       "", true},
      // Only a few bytes of the declared 100 MB are ever sent: the refusal
      // must come from the header alone.
      {"declared too large",
       "PUT /up HTTP/1.1\r\nHost: t\r\nContent-Length: 100000000\r\n\r\nsome bytes", 413,
       "http: request body too large\n", false},
      {"chunked too large", chunkedOverLimit, 413, "http: request body too large\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestConnection conn(addr());
    std::optional<Response> res = conn.request(c.request);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), c.status);
    EXPECT_EQ(res->body(), c.body);
    EXPECT_EQ(res->keep_alive(), c.keepsConnection);
    // A follow-up on the same socket shows the body bytes were consumed, including the 3 bytes
    // /ignore never read, which would otherwise be parsed as the next request.
    if (c.keepsConnection) {
      std::optional<Response> next = conn.request(get("/ignore"));
      ASSERT_TRUE(next);
      EXPECT_EQ(next->result_int(), 200);
    } else {
      EXPECT_TRUE(conn.closedByServer());
    }
  }
}

// The client sends only the header with Expect: 100-continue, reads the interim 100 reply, and
// only then sends the 4 body bytes and reads the final reply.
TEST_F(HttpServerTest, ContinuesAClientThatExpectsIt) {
  start([](ResponseWriter& w, Request& req) { (void)w.write(*req.readBody(100)); });
  TestConnection conn(addr());
  conn.send("PUT /x HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  std::optional<Response> interim = conn.read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->result_int(), 100);
  std::optional<Response> res = conn.request("data");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "data");
}

// started ensures the handler is running before the client closes; the promise then reports
// whether req.ctx ended within kClientWait.
TEST_F(HttpServerTest, RequestContextEndsWhenTheClientGoesAway) {
  Flag started;
  std::promise<bool> sawEnd;
  start([&](ResponseWriter&, Request& req) {
    started.raise();
    sawEnd.set_value(waitForContextEnd(req.ctx));
  });
  TestConnection conn(addr());
  conn.send(get("/wait"));
  ASSERT_TRUE(started.wait());
  conn.close();
  std::future<bool> ended = sawEnd.get_future();
  ASSERT_EQ(ended.wait_for(kClientWait), std::future_status::ready);
  EXPECT_TRUE(ended.get());
}

// While one handler waits on release, a second connection is still answered; after release the
// blocked request finishes with its own path.
TEST_F(HttpServerTest, ABlockedHandlerHoldsUpNoOtherConnection) {
  Flag blocked;
  Flag release;
  start([&](ResponseWriter& w, Request& req) {
    if (req.path == "/block") {
      blocked.raise();
      release.wait();
    }
    (void)w.write(req.path);
  });
  TestConnection slow(addr());
  slow.send(get("/block"));
  ASSERT_TRUE(blocked.wait());

  TestConnection fast(addr());
  std::optional<Response> res = fast.request(get("/fast"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "/fast");

  release.raise();
  std::optional<Response> late = slow.read();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->body(), "/block");
}

// Shutdown runs on another thread so the test can watch it: the idle keep-alive connection is
// closed, new connections are refused, and shutdown has not returned while /block runs; after
// release the reply drops keep-alive, shutdown succeeds and no connections remain.
TEST_F(HttpServerTest, ShutdownClosesIdleConnectionsAndWaitsForRequestsInProgress) {
  Flag blocked;
  Flag release;
  start([&](ResponseWriter& w, Request& req) {
    if (req.path == "/block") {
      blocked.raise();
      release.wait();
    }
    (void)w.write("done");
  });
  TestConnection idle(addr());
  ASSERT_TRUE(idle.request(get("/quick")));
  TestConnection busy(addr());
  busy.send(get("/block"));
  ASSERT_TRUE(blocked.wait());

  auto stop = core::withTimeout(core::Context::background(), kClientWait);
  std::future<core::Status> stopped =
      std::async(std::launch::async, [&] { return server.shutdown(stop.ctx); });
  EXPECT_TRUE(idle.closedByServer());
  // The listener closed before the idle connections.
  EXPECT_THROW(TestConnection{addr()}, boost::system::system_error);
  // A zero wait polls without blocking; timeout means shutdown is still waiting for /block.
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  release.raise();
  std::optional<Response> res = busy.read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "done");
  EXPECT_FALSE(res->keep_alive());
  ASSERT_EQ(stopped.wait_for(kClientWait), std::future_status::ready);
  EXPECT_TRUE(stopped.get());
  EXPECT_EQ(server.connectionCount(), 0u);
}

// The 20 ms deadline passes while the handler waits on req.ctx, so shutdown reports deadline
// exceeded and force-closes the connection, which in turn ends the request context the handler
// watches.
TEST_F(HttpServerTest, ShutdownForceClosesWhatIsLeftWhenItsContextEnds) {
  Flag started;
  std::atomic<bool> handlerSawEnd = false;
  start([&](ResponseWriter&, Request& req) {
    started.raise();
    handlerSawEnd = waitForContextEnd(req.ctx);
  });
  TestConnection conn(addr());
  conn.send(get("/hang"));
  ASSERT_TRUE(started.wait());

  auto stop = core::withTimeout(core::Context::background(), std::chrono::milliseconds(20));
  core::Status result = server.shutdown(stop.ctx);
  ASSERT_FALSE(result);
  EXPECT_TRUE(core::isDeadlineExceeded(result.error()));
  EXPECT_TRUE(conn.closedByServer());
  server.close();  // waits for the handler
  EXPECT_TRUE(handlerSawEnd);
  EXPECT_EQ(server.connectionCount(), 0u);
}

// The handler writes part of a body and then throws; the client gets 500 with only "internal
// error", not the partial body, and the connection is closed, while the captured log holds the
// message and the exception text.
TEST_F(HttpServerTest, AHandlerThatThrowsGetsAnInternalErrorAndIsLogged) {
  std::mutex mu;
  std::string logged;
  core::setDefaultLogger(
      std::make_shared<core::Logger>(core::LogLevel::Info, [&](std::string_view record) {
        std::lock_guard lock(mu);
        logged += record;
      }));
  start([](ResponseWriter& w, Request&) {
    (void)w.write("partial");
    throw std::runtime_error("boom");
  });
  TestConnection conn(addr());
  std::optional<Response> res = conn.request(get("/"));
  // The default logger is reset before any assertion, since the capturing lambda refers to this
  // test's locals by reference.
  core::setDefaultLogger(nullptr);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 500);
  EXPECT_EQ(res->body(), "internal error\n");
  EXPECT_TRUE(conn.closedByServer());
  // Locked because server threads may still be writing records.
  std::lock_guard lock(mu);
  EXPECT_NE(logged.find(R"("msg":"http: handler failed")"), std::string::npos) << logged;
  EXPECT_NE(logged.find(R"("error":"boom")"), std::string::npos) << logged;
}

// With a 100 ms header timeout a half-sent header is dropped without calling the handler.
TEST_F(HttpServerTest, ClosesAConnectionWhoseHeaderIsTooSlow) {
  server.setReadHeaderTimeout(std::chrono::milliseconds(100));
  std::atomic<int> calls = 0;
  start([&](ResponseWriter& w, Request&) {
    ++calls;
    (void)w.write("ok");
  });
  TestConnection slow(addr());
  slow.send("GET / HTTP/1.1\r\nHost:");
  EXPECT_TRUE(slow.closedByServer());
  EXPECT_EQ(calls, 0);

  // Waiting between requests has no limit: only the header is timed.
  TestConnection idle(addr());
  ASSERT_TRUE(idle.request(get("/")));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::optional<Response> again = idle.request(get("/"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body(), "ok");
}

// wantPrefix is checked with rfind(prefix, 0), a starts-with test on the bound address or on the
// error text; localhost is expected to bind to 127.0.0.1.
TEST(HttpServerListenTest, ReportsTheBoundAddressOrTheSystemsError) {
  struct Case {
    const char* address;
    const char* wantPrefix;  // of addr(), or of the error text
    bool ok;
  };
  const Case cases[] = {
      {"127.0.0.1:0", "127.0.0.1:", true},
      {"localhost:0", "127.0.0.1:", true},
      {"no-port", "listen tcp no-port: missing port in address", false},
      // The resolver would wrap it around to 34463.
      {"127.0.0.1:99999", "listen tcp 127.0.0.1:99999: invalid port 99999", false},
      {"127.0.0.1:http-nonexistent-service",
       "listen tcp 127.0.0.1:http-nonexistent-service: lookup", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    HttpServer server;
    core::Status st = server.listen(c.address);
    ASSERT_EQ(st.has_value(), c.ok) << (st ? "" : st.error().message());
    std::string got = c.ok ? server.addr() : st.error().message();
    EXPECT_EQ(got.rfind(c.wantPrefix, 0), 0u) << got;
    if (c.ok) {
      // Port 0 must have been replaced by the port actually bound.
      EXPECT_NE(got, std::string(c.wantPrefix) + "0");
    }
  }

  // A second server binding the first one's address gets a bind error ending in the system text
  // for EADDRINUSE.
  HttpServer first;
  ASSERT_TRUE(first.listen("127.0.0.1:0"));
  HttpServer second;
  core::Status taken = second.listen(first.addr());
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(),
            "listen tcp " + first.addr() + ": bind: " + std::strerror(EADDRINUSE));
}

// Skipped where [::1] cannot be bound; an IPv6 client's remoteAddr starts with [::1]:.
TEST(HttpServerListenTest, ListensOnIPv6AndOnEveryAddress) {
  HttpServer v6;
  if (!v6.listen("[::1]:0")) GTEST_SKIP() << "no IPv6 loopback";
  EXPECT_EQ(v6.addr().rfind("[::1]:", 0), 0u);
  ASSERT_TRUE(v6.serve([](ResponseWriter& w, Request& req) { (void)w.write(req.remoteAddr); }));
  TestConnection conn(v6.addr());
  std::optional<Response> res = conn.request(get("/"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body().rfind("[::1]:", 0), 0u);

  HttpServer any;
  ASSERT_TRUE(any.listen(":0"));
  ASSERT_TRUE(any.serve([](ResponseWriter& w, Request& req) { (void)w.write(req.remoteAddr); }));
  // The substring keeps the colon, so port looks like ":45678" and can be appended to a host.
  std::string port = any.addr().substr(any.addr().rfind(':'));
  EXPECT_EQ(any.addr(), "[::]" + port);
  TestConnection v4(std::string("127.0.0.1") + port);
  std::optional<Response> mapped = v4.request(get("/"));
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->body().rfind("127.0.0.1:", 0), 0u);  // shown as IPv4, not ::ffff:
}

// A self-signed certificate and its key in PEM files of a temporary directory.
class TlsFiles {
 public:
  // mkdtemp fills in the XXXXXX of pattern in place and returns it, and dir_ copies that path; the
  // certificate gets version value 2 (X.509 v3), serial 1, a P-256 key, subject CN=localhost,
  // issuer set to that same name, and is signed with its own key using SHA-256.
  TlsFiles() {
    char pattern[] = "/tmp/adapter_tls_XXXXXX";
    dir_ = ::mkdtemp(pattern);
    cert = dir_ + "/cert.pem";
    key = dir_ + "/key.pem";
    EVP_PKEY* pkey = EVP_EC_gen("P-256");
    X509* x509 = X509_new();
    X509_set_version(x509, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x509), 1);
    // Valid from 60 s in the past to one hour ahead, so small clock differences do not make it not
    // yet valid.
    X509_gmtime_adj(X509_getm_notBefore(x509), -60);
    X509_gmtime_adj(X509_getm_notAfter(x509), 3600);
    X509_set_pubkey(x509, pkey);
    X509_NAME* name = X509_get_subject_name(x509);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(x509, name);
    X509_sign(x509, pkey, EVP_sha256());
    FILE* certOut = std::fopen(cert.c_str(), "w");
    PEM_write_X509(certOut, x509);
    std::fclose(certOut);
    FILE* keyOut = std::fopen(key.c_str(), "w");
    PEM_write_PrivateKey(keyOut, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(keyOut);
    X509_free(x509);
    EVP_PKEY_free(pkey);
  }
  // Removes the directory together with both PEM files.
  ~TlsFiles() { std::filesystem::remove_all(dir_); }

  std::string cert;
  std::string key;

 private:
  std::string dir_;
};

TEST_F(HttpServerTest, ServesTlsWithACertificateFromPemFiles) {
  TlsFiles files;
  ASSERT_TRUE(server.listen("127.0.0.1:0"));
  // TLS is enabled after listen and before serve.
  ASSERT_TRUE(server.enableTLS(files.cert, files.key));
  ASSERT_TRUE(server.serve([](ResponseWriter& w, Request& req) {
    (void)w.write(req.tls ? "tls " + req.path : "plain");
  }));

  namespace ssl = boost::asio::ssl;
  ssl::context clientCtx(ssl::context::tls_client);
  // With verify_peer, the handshake succeeds only if the server presents this generated
  // certificate.
  clientCtx.load_verify_file(files.cert);  // trust exactly this certificate
  clientCtx.set_verify_mode(ssl::verify_peer);
  boost::asio::io_context io;
  testing::tcp::socket socket(io);
  socket.connect(testing::endpointOf(addr()));
  ssl::stream<testing::BoundedStream> stream(testing::BoundedStream(socket), clientCtx);
  stream.handshake(ssl::stream_base::client);
  for (const char* path : {"/secure", "/again"}) {
    SCOPED_TRACE(path);
    // Beast encodes HTTP/1.1 as version 11; both requests run over one TLS stream and handshake.
    testing::http::request<testing::http::empty_body> req(testing::http::verb::get, path, 11);
    req.set(testing::http::field::host, "localhost");
    testing::http::write(stream, req);
    boost::beast::flat_buffer buffer;
    Response res;
    testing::http::read(stream, buffer, res);
    EXPECT_EQ(res.body(), std::string("tls ") + path);
  }

  // A client that offers nothing newer than TLS 1.1 is refused.
  ssl::context oldCtx(ssl::context::tls_client);
  // Security level 0 lets OpenSSL offer TLS 1.0 and 1.1 at all, so the handshake error comes from
  // the server's refusal.
  SSL_CTX_set_security_level(oldCtx.native_handle(), 0);
  SSL_CTX_set_min_proto_version(oldCtx.native_handle(), TLS1_VERSION);
  SSL_CTX_set_max_proto_version(oldCtx.native_handle(), TLS1_1_VERSION);
  testing::tcp::socket oldSocket(io);
  oldSocket.connect(testing::endpointOf(addr()));
  ssl::stream<testing::BoundedStream> oldStream(testing::BoundedStream(oldSocket), oldCtx);
  boost::system::error_code ec;
  oldStream.handshake(ssl::stream_base::client, ec);
  EXPECT_TRUE(ec);
}

// enableTLS is called without listen; a missing file gives "open path:" and the system text, and
// the certificate passed as a key gives an error starting with "load key" and the path.
TEST(HttpServerTlsTest, ReportsCertificatesThatCannotBeLoaded) {
  TlsFiles files;
  struct Case {
    const char* name;
    std::string cert;
    std::string key;
    std::string wantPrefix;
  };
  const Case cases[] = {
      {"missing certificate", "/nonexistent/cert.pem", files.key,
       "open /nonexistent/cert.pem: No such file or directory"},
      {"key that is no key", files.cert, files.cert, "load key " + files.cert + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server;
    core::Status st = server.enableTLS(c.cert, c.key);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message().rfind(c.wantPrefix, 0), 0u) << st.error().message();
  }
}

}  // namespace
}  // namespace orvane::adapter
