// Limits and stops of the HTTP server against clients that misbehave: idle
// and stalled connections, oversized header fields, too many sockets, and
// requests that arrive while the server stops.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "adapter/http_server.hpp"
#include "tests/adapter/test_client.hpp"

namespace orvane::adapter {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::Flag;
using testing::get;
using testing::kClientWait;
using testing::Response;
using testing::TestConnection;

// Fixture holding one HttpServer per test; tests set its limits first and then call start, which
// binds port 0 on loopback so the system picks a free port and tests never collide.
class HttpServerLimitsTest : public ::testing::Test {
 protected:
  // runsInline is handed to serve unchanged and defaults to null. ASSERT_TRUE in this helper
  // returns only from start, not from the calling test.
  void start(Handler handler, InlinePolicy runsInline = nullptr) {
    ASSERT_TRUE(server.listen("127.0.0.1:0"));
    ASSERT_TRUE(server.serve(std::move(handler), std::move(runsInline)));
  }
  std::string addr() const { return server.addr(); }

  HttpServer server;
};

// Handler that ignores the request and writes the two-byte body "ok", discarding the write's
// result.
Handler answerOk() {
  return [](ResponseWriter& w, Request&) { (void)w.write("ok"); };
}

// One request is answered and then nothing more is sent, so after the 100 ms idle timeout the
// server must close the kept-alive socket itself and its open-socket count must fall to zero.
TEST_F(HttpServerLimitsTest, ClosesAKeptAliveConnectionThatStaysIdle) {
  server.setIdleTimeout(100ms);
  start(answerOk());
  TestConnection conn(addr());
  ASSERT_TRUE(conn.request(get("/")));
  EXPECT_TRUE(conn.closedByServer());
  EXPECT_TRUE(eventually([&] { return server.openSocketCount() == 0; }));
}

// The request declares 100 body bytes but sends only 3, so readBody (capped at 1 << 20 = 1048576
// bytes) stalls until the 100 ms body read timeout ends it; the promise carries either the body or
// the error text out of the handler thread.
TEST_F(HttpServerLimitsTest, ABodyThatStopsArrivingEndsTheRequest) {
  server.setBodyReadTimeout(100ms);
  std::promise<std::string> readResult;
  start([&](ResponseWriter& w, Request& req) {
    core::Result<std::string> body = req.readBody(1 << 20);
    readResult.set_value(body ? "read " + *body : body.error().message());
    (void)w.write("done");
  });
  TestConnection conn(addr());
  conn.send("PUT /slow HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nabc");
  std::future<std::string> result = readResult.get_future();
  // Bounding the wait by kClientWait makes a handler that never returns fail the test instead of
  // hanging it.
  ASSERT_EQ(result.wait_for(kClientWait), std::future_status::ready);
  EXPECT_EQ(result.get(), "read request body: no progress");
  EXPECT_TRUE(conn.closedByServer());
}

// Three sizes of one header value: (64 << 10) - 64 = 65472 bytes is accepted, while 70 << 10 =
// 71680 and 2 << 20 = 2097152 are answered 431 without reaching the handler, so calls ends at
// exactly 1.
TEST_F(HttpServerLimitsTest, AnOversizedHeaderFieldIsAnswered431) {
  std::atomic<int> calls = 0;
  start([&](ResponseWriter& w, Request&) {
    ++calls;
    (void)w.write("ok");
  });
  struct Case {
    const char* name;
    size_t valueSize;
    int status;
  };
  const Case cases[] = {
      {"just within", (64 << 10) - 64, 200},
      {"over 64 KiB", 70 << 10, 431},
      {"over the whole header limit", 2 << 20, 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh connection per case keeps a refused request from affecting the next case.
    TestConnection conn(addr());
    std::string value(c.valueSize, 'v');
    std::optional<Response> res = conn.request(get("/", "X-Big: " + value + "\r\n"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), c.status);
    if (c.status == 431) {
      EXPECT_EQ(res->body(), "request header fields too large\n");
    }
  }
  EXPECT_EQ(calls, 1);
}

// With a limit of two, both kept-alive clients hold their slots, so a third socket is closed
// before it sends anything; once a client closes, its slot takes a new connection.
TEST_F(HttpServerLimitsTest, SocketsOverTheLimitAreClosedAtOnce) {
  server.setMaxOpenSockets(2);
  start(answerOk());
  TestConnection first(addr());
  ASSERT_TRUE(first.request(get("/")));
  TestConnection second(addr());
  ASSERT_TRUE(second.request(get("/")));
  ASSERT_EQ(server.openSocketCount(), 2u);

  TestConnection refused(addr());
  EXPECT_TRUE(refused.closedByServer());

  // A socket that closes frees its slot.
  first.close();
  // Polled, because the server sees the client's close asynchronously.
  ASSERT_TRUE(eventually([&] { return server.openSocketCount() == 1; }));
  TestConnection third(addr());
  std::optional<Response> res = third.request(get("/"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "ok");
}

// The second request is sent and shutdown is called right away, without waiting for a reply, so
// the arriving bytes race the stop; the request must be answered either way.
TEST_F(HttpServerLimitsTest, AGracefulStopAnswersARequestWhoseBytesArrived) {
  start(answerOk());
  TestConnection conn(addr());
  ASSERT_TRUE(conn.request(get("/first")));
  // Idle between requests; then the next request's bytes arrive just as the
  // server begins to stop.
  conn.send("PUT /x HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\ndata");
  // stop.ctx carries a deadline of kClientWait for the graceful stop.
  auto stop = core::withTimeout(core::Context::background(), kClientWait);
  ASSERT_TRUE(server.shutdown(stop.ctx));
  std::optional<Response> res = conn.read();
  // Whether the reply went out before or during the stop, it went out (it
  // may keep the connection alive only when the stop had not begun).
  ASSERT_TRUE(res) << "the request got no reply";
  EXPECT_EQ(res->body(), "ok");
}

// Four workers face 50 hanging requests: only four handlers block at once and the other 46 wait in
// the queue, while /fast, which the policy passed as start's second argument accepts, is still
// answered with every worker busy.
TEST_F(HttpServerLimitsTest, HangingHandlersAreBoundedByTheWorkerPool) {
  server.setWorkerThreads(4);
  std::atomic<int> hanging = 0;
  start(
      [&](ResponseWriter& w, Request& req) {
        if (req.path == "/hang") {
          ++hanging;
          std::mutex mu;
          std::condition_variable_any cv;
          std::unique_lock lock(mu);
          // The predicate never holds, so this returns only when req.ctx ends, which the test
          // triggers by disconnecting the clients.
          req.ctx.wait(cv, lock, [] { return false; });
          --hanging;
          return;
        }
        (void)w.write("fast");
      },
      [](const Request& req) { return req.path == "/fast"; });
  std::vector<std::unique_ptr<TestConnection>> clients;
  for (int i = 0; i < 50; ++i) {
    clients.push_back(std::make_unique<TestConnection>(addr()));
    clients.back()->send(get("/hang"));
  }
  ASSERT_TRUE(eventually([&] { return hanging == 4; }));
  EXPECT_EQ(server.workerThreadCount(), 4u);

  TestConnection fast(addr());
  std::optional<Response> res = fast.request(get("/fast"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "fast");

  // Clients that leave end their requests, queued ones included.
  clients.clear();
  // The one connection left is the fast client; all 50 hanging clients, queued ones included, are
  // gone and every blocked handler has returned.
  EXPECT_TRUE(eventually([&] { return hanging == 0 && server.connectionCount() == 1; }));
}

// The handler sets chunked and a Content-Length of 99 itself, yet on HTTP/1.1 the reply is chunked
// with no Content-Length, even for /empty, which writes nothing, and the connection stays alive.
TEST_F(HttpServerLimitsTest, RepliesWithoutALengthGoOutChunked) {
  start([](ResponseWriter& w, Request& req) {
    w.header().set("Transfer-Encoding", "chunked");
    w.header().set("Content-Length", "99");
    if (req.path == "/empty") return;
    (void)w.write("hello ");
    (void)w.write("world");
  });
  TestConnection conn(addr());
  // Both paths share one connection, so a wrongly framed first reply would corrupt the second.
  for (const char* path : {"/text", "/empty"}) {
    SCOPED_TRACE(path);
    std::optional<Response> res = conn.request(get(path));
    ASSERT_TRUE(res);
    EXPECT_TRUE(res->chunked());
    EXPECT_FALSE(res->has_content_length());
    EXPECT_EQ(res->body(), std::string(path) == "/text" ? "hello world" : "");
    EXPECT_TRUE(res->keep_alive());
  }
  // HTTP/1.0 knows no chunks: the end of the connection ends the body.
  TestConnection old(addr());
  std::optional<Response> res = old.request("GET /text HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(res);
  EXPECT_FALSE(res->chunked());
  EXPECT_FALSE(res->has_content_length());
  EXPECT_EQ(res->body(), "hello world");
  EXPECT_TRUE(old.closedByServer());
}

}  // namespace
}  // namespace orvane::adapter
