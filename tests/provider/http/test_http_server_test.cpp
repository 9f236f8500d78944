/*
 * Tests the test HTTP server itself, using a minimal blocking Beast client on one connection. The
 * tests cover how the server records the method, target, body and headers, answering over one
 * kept-alive connection, the sequencing of answerInOrder, closing without an answer, and that held
 * or delayed requests block neither other connections nor shutdown. Client connects in its
 * constructor, send writes one request, and receive reads the next response. The read buffer is
 * kept across calls, so bytes read past one response are not lost for the next.
 */
#include "tests/support/test_http_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <optional>

namespace orvane::testing {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A blocking HTTP/1.1 client on one connection.
class Client {
 public:
  // io_ is declared before socket_, so it is already constructed when socket_ is built from it.
  explicit Client(std::uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }

  void send(http::verb method, std::string target, std::string body = "",
            std::vector<HttpHeader> headers = {}) {
    http::request<http::string_body> req(method, target, 11);
    req.set(http::field::host, "127.0.0.1");
    for (const auto& h : headers) req.set(h.name, h.value);
    req.body() = std::move(body);
    // prepare_payload sets Content-Length from the body, which lets the server find where each
    // request ends on the shared connection.
    req.prepare_payload();
    http::write(socket_, req);
  }

  // The next response, or nothing when the connection ended instead.
  std::optional<http::response<http::string_body>> receive() {
    http::response<http::string_body> res;
    boost::system::error_code ec;
    // Any read error, including the end of stream when the server closes the connection, becomes
    // nullopt.
    http::read(socket_, buffer_, res, ec);
    if (ec) return std::nullopt;
    return res;
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

// The handler answers 201 to POST and 200 to anything else, and echoes the target in X-Seen, so
// each response can be matched to its request.
TEST(TestHttpServerTest, RecordsRequestsAndAnswersOnOneKeptAliveConnection) {
  TestHttpServer server([](const RecordedRequest& req) {
    Reply reply = Reply::text(req.method == "POST" ? 201 : 200, "got " + req.body, "text/plain");
    reply.headers.push_back({"X-Seen", req.target});
    return reply;
  });
  Client client(server.port());
  client.send(http::verb::post, "/items?x=1", "payload", {{"X-Custom", "v1"}});
  auto first = client.receive();
  client.send(http::verb::get, "/other");
  auto second = client.receive();

  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->result_int(), 201);
  EXPECT_EQ(first->body(), "got payload");
  EXPECT_EQ((*first)[http::field::content_type], "text/plain");
  EXPECT_EQ((*first)["X-Seen"], "/items?x=1");
  EXPECT_EQ(second->result_int(), 200);

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/items?x=1");
  EXPECT_EQ(requests[0].body, "payload");
  // Header lookup ignores letter case: both "x-custom" and "X-CUSTOM" find the header sent as
  // "X-Custom".
  EXPECT_EQ(requests[0].header("x-custom"), "v1");
  EXPECT_TRUE(requests[0].hasHeader("X-CUSTOM"));
  EXPECT_FALSE(requests[1].hasHeader("X-Custom"));
  EXPECT_EQ(requests[1].method, "GET");
  // connectionId is 1 for both requests and connectionCount counts accepts, so the second request
  // really reused the first connection.
  EXPECT_EQ(requests[0].connectionId, 1u);
  EXPECT_EQ(requests[1].connectionId, 1u);
  EXPECT_EQ(server.connectionCount(), 1u);
}

// There are three requests and two replies, so the replies map to indices 0, 1, 1 and the last one
// is repeated.
TEST(TestHttpServerTest, AnswersInOrderThenRepeatsTheLastReply) {
  TestHttpServer server(answerInOrder({Reply::text(503, "a"), Reply::text(200, "b")}));
  Client client(server.port());
  std::vector<std::string> bodies;
  for (int i = 0; i < 3; ++i) {
    client.send(http::verb::get, "/");
    auto res = client.receive();
    ASSERT_TRUE(res);
    bodies.push_back(std::to_string(res->result_int()) + res->body());
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{"503a", "200b", "200b"}));
}

TEST(TestHttpServerTest, ClosesTheConnectionWithoutAnswering) {
  TestHttpServer server([](const RecordedRequest&) { return Reply::closeConnection(); });
  Client client(server.port());
  client.send(http::verb::post, "/", "x");
  EXPECT_FALSE(client.receive());
  EXPECT_EQ(server.requestCount(), 1u);
}

// A held request and a long delay block neither other connections nor the
// server's shutdown, which releases both connections.
TEST(TestHttpServerTest, HeldAndDelayedRequestsBlockNeitherOthersNorShutdown) {
  auto server = std::make_unique<TestHttpServer>([](const RecordedRequest& req) {
    if (req.target == "/hold") return Reply::neverAnswer();
    Reply reply = Reply::text(200, "ok");
    if (req.target == "/slow") reply.delay = 1h;
    return reply;
  });
  Client held(server->port());
  held.send(http::verb::get, "/hold");
  Client slow(server->port());
  slow.send(http::verb::get, "/slow");
  // Both requests are recorded before the third client connects, so the hold and the hour-long
  // delay are already in effect.
  ASSERT_TRUE(server->waitForRequests(2));

  Client other(server->port());
  other.send(http::verb::get, "/");
  auto answer = other.receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body(), "ok");

  // Destroying the server stops it; the held and the delayed connections must then see their
  // connection end instead of getting a response.
  server.reset();
  EXPECT_FALSE(held.receive());
  EXPECT_FALSE(slow.receive());
}

}  // namespace
}  // namespace orvane::testing
