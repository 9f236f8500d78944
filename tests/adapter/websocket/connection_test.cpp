// The server and the life of a connection: routes, the handshake and its
// origin check, limits, deadlines, the heartbeat, the connection limit,
// compression and the stops.
#include <gtest/gtest.h>

#include <future>

#include "tests/adapter/websocket/websocket_test_support.hpp"
#include "tests/support/http_fetch.hpp"

namespace orvane::websocket::testing {
namespace {

namespace json = boost::json;
using orvane::testing::fetch;
using orvane::testing::RequestOptions;

// Fixture over WebSocketTest that adds url, which joins the running server's address with a path
// so plain HTTP requests reach the same listener the WebSocket clients use.
class ConnectionTest : public WebSocketTest {
 protected:
  std::string url(const std::string& path) { return "http://" + server->Addr() + path; }
};

// The health and metrics routes answer 200 with their own content types, other plain requests get
// 400, and a table of broken handshakes checks which status each fault draws.
TEST_F(ConnectionTest, HealthMetricsAndPlainRequests) {
  start();
  auto health = fetch(url("/healthz"));
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok\n");
  EXPECT_EQ(health.header("Content-Type"), "text/plain; charset=utf-8");

  auto metrics = fetch(url("/metrics"));
  EXPECT_EQ(metrics.status, 200);
  EXPECT_EQ(metrics.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(metrics.body.find("orvane_events_emitted_total"), std::string::npos);

  // A plain GET with no upgrade headers draws 400 whether the path is the root or any other.
  EXPECT_EQ(fetch(url("/")).status, 400);
  EXPECT_EQ(fetch(url("/any/path")).status, 400);
  struct Case {
    std::string name;
    std::string method;
    orvane::testing::HeaderList headers;
    long status;
  };
  // Connection lists Upgrade among other tokens, so the server has to find the token inside a
  // comma list rather than match the whole header.
  const orvane::testing::HeaderList upgrade{{"Connection", "keep-alive, Upgrade"},
                                            {"Upgrade", "websocket"}};
  // Prepends the two upgrade headers to each case's own headers, so those cases differ from a good
  // handshake only in method, version or key.
  auto with = [&](orvane::testing::HeaderList extra) {
    extra.insert(extra.begin(), upgrade.begin(), upgrade.end());
    return extra;
  };
  // The POST case also lacks a key yet gets 405, not 400, so the method is checked before the key;
  // the last case keeps Upgrade: websocket but drops the Connection header's Upgrade token.
  const Case cases[] = {
      {"not GET", "POST", with({{"Sec-WebSocket-Version", "13"}}), 405},
      {"no version", "GET", with({{"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}}), 400},
      {"old version", "GET",
       with({{"Sec-WebSocket-Version", "8"}, {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}}),
       400},
      {"no key", "GET", with({{"Sec-WebSocket-Version", "13"}}), 400},
      {"no upgrade token",
       "GET",
       {{"Upgrade", "websocket"},
        {"Sec-WebSocket-Version", "13"},
        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}},
       400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestOptions req;
    req.method = c.method;
    req.headers = c.headers;
    EXPECT_EQ(fetch(url("/"), req).status, c.status);
  }
  // None of the refused handshakes is left counted as a connection.
  EXPECT_EQ(server->ActiveConnections(), 0);
}

// With an allow list, the origin is compared without regard to letter case, Sec-WebSocket-Origin
// is used when Origin is absent, and a missing origin is refused with 403 just like a foreign one.
TEST_F(ConnectionTest, OriginCheck) {
  adapter::MountOptions opts;
  opts.AllowedOrigins = {"https://app.example"};
  start(opts);
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    bool allowed;
  };
  const Case cases[] = {
      {"same origin", {{"Origin", "https://app.example"}}, true},
      {"other letter case", {{"Origin", "HTTPS://App.Example"}}, true},
      {"fallback header", {{"Sec-WebSocket-Origin", "https://app.example"}}, true},
      {"other origin", {{"Origin", "https://evil.example"}}, false},
      {"no origin", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientOptions opts;
    opts.headers = c.headers;
    WsClient client(server->Addr(), opts);
    // An accepted handshake is checked with a full ping round trip, not only the absence of an
    // error.
    if (c.allowed) {
      EXPECT_FALSE(client.handshakeError());
      EXPECT_EQ(client.call(obj({{"op", "ping"}}))["op"], "pong");
    } else {
      EXPECT_TRUE(client.handshakeError());
      EXPECT_EQ(client.response().result_int(), 403);
    }
  }
}

// With no AllowedOrigins configured, any Origin value passes the handshake.
TEST_F(ConnectionTest, EveryOriginWithoutAList) {
  start();
  ClientOptions opts;
  opts.headers = {{"Origin", "https://anywhere.example"}};
  WsClient client(server->Addr(), opts);
  EXPECT_FALSE(client.handshakeError());
}

// kMaxMessageBytes is inclusive: a message of exactly that size is served, and one byte more ends
// the connection with close code too_big.
TEST_F(ConnectionTest, MessagesOverTheLimitEndTheConnectionWith1009) {
  start();
  auto client = connect();
  // Exactly at the limit: served.
  std::string request = R"({"op":"ping","data":""})";
  // Pads the data string just before its closing quote and brace, so the JSON stays valid and its
  // length becomes exactly kMaxMessageBytes; with a limit of 100, the 23-byte template gets 77 x
  // inserted.
  request.insert(request.size() - 2, kMaxMessageBytes - request.size(), 'x');
  ASSERT_EQ(request.size(), kMaxMessageBytes);
  EXPECT_EQ(client->call(json::parse(request))["op"], "pong");

  // One more x inside the same string puts the message one byte over; the client's send still
  // succeeds, and the server then closes.
  request.insert(request.size() - 2, "x");
  ASSERT_FALSE(client->sendText(request));
  // ws::error::closed means a close frame arrived, and the stream's reason then carries the
  // server's close code.
  boost::system::error_code ec = client->waitForEnd();
  EXPECT_EQ(ec, ws::error::closed);
  EXPECT_EQ(client->stream().reason().code, ws::close_code::too_big);
  EXPECT_TRUE(eventually([&] { return server->ActiveConnections() == 0; }));
}

// The ping interval is set far beyond the test's length, so no heartbeat traffic occurs and only
// the 300 ms read timeout can end the idle connection.
TEST_F(ConnectionTest, ASilentClientIsDisconnectedAfterTheReadTimeout) {
  Timings timings;
  timings.readTimeout = std::chrono::milliseconds(300);
  timings.pingInterval = std::chrono::hours(1);
  start({}, timings);
  auto client = connect();
  EXPECT_TRUE(eventually([&] { return server->ActiveConnections() == 1; }));
  // The client sends nothing; its read sees the server hang up.
  boost::system::error_code ec = client->waitForEnd();
  // Any error other than timed_out shows the end came from the server hanging up rather than the
  // client giving up its wait.
  EXPECT_NE(ec, asio::error::timed_out);
  EXPECT_TRUE(eventually([&] { return server->ActiveConnections() == 0; }));
}

// Pings every 100 ms against a 400 ms read timeout: answered pings keep the connection alive
// through four read timeouts.
TEST_F(ConnectionTest, AClientThatAnswersPingsStaysConnected) {
  Timings timings;
  timings.readTimeout = std::chrono::milliseconds(400);
  timings.pingInterval = std::chrono::milliseconds(100);
  start({}, timings);
  auto client = connect();
  // The subscription on /blob lets the later write end the pending read with an event frame.
  client->call(obj({{"op", "subscribe"}, {"sub_id", "s"}, {"prefix", "/blob"}}));
  // A pending read answers the server's pings while several read timeouts
  // pass; then an event ends it.
  auto reader = std::async(std::launch::async, [&] { return client->read(); });
  std::this_thread::sleep_for(timings.readTimeout * 4);
  EXPECT_EQ(server->ActiveConnections(), 1);
  ASSERT_TRUE(fs->Write(core::Context::background(), "/blob", "tick", core::CallerIdentity{}));
  std::optional<Frame> frame = reader.get();
  ASSERT_TRUE(frame);
  EXPECT_NE(frame->payload.find("\"event\""), std::string::npos);
  // Over about 1.6 s at 100 ms intervals, at least three pings shows the heartbeat kept running.
  EXPECT_GE(client->pingsSeen(), 3);
  EXPECT_EQ(server->ActiveConnections(), 1);
}

// With MaxConnections of 1, a second client's handshake is held, not refused, while the first is
// open, and goes through once the first is destroyed.
TEST_F(ConnectionTest, ConnectionLimitHoldsASlotForTheConnectionsLife) {
  adapter::MountOptions opts;
  opts.MaxConnections = 1;
  start(opts);
  auto first = connect();
  // Runs on another thread because constructing WsClient waits for the handshake, which would
  // block the test.
  auto second =
      std::async(std::launch::async, [&] { return std::make_unique<WsClient>(server->Addr()); });
  // Still pending after 300 ms shows the second handshake is held, while the count stays at one.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_EQ(server->ActiveConnections(), 1);
  first.reset();
  auto client = second.get();
  ASSERT_FALSE(client->handshakeError());
  EXPECT_EQ(client->call(obj({{"op", "ping"}}))["op"], "pong");
  // The single slot has passed to the second client.
  EXPECT_EQ(server->ActiveConnections(), 1);
}

TEST_F(ConnectionTest, ActiveConnectionsCountsUntilCleanUp) {
  start();
  auto a = connect();
  auto b = connect();
  EXPECT_TRUE(eventually([&] { return server->ActiveConnections() == 2; }));
  // A polite close and a vanished client both end the connection.
  boost::system::error_code ec;
  // a sends a normal close frame before it is destroyed; b is destroyed without one.
  a->stream().close(ws::close_code::normal, ec);
  a.reset();
  b.reset();
  EXPECT_TRUE(eventually([&] { return server->ActiveConnections() == 0; }));
}

// A frame header announcing more payload than arrives, followed by a shutdown, must still let the
// server see the end and drop the connection from its count.
TEST_F(ConnectionTest, AClientThatVanishesMidFrameEndsItsConnection) {
  start();
  auto client = connect();
  // Writes go to the raw TCP socket under the WebSocket stream, bypassing its framing so a
  // truncated frame can be sent.
  auto& socket = beast::get_lowest_layer(client->stream()).socket();
  // A masked text frame announcing 1,000 bytes, of which 10 arrive.
  std::string partial =
      "\x81\xfe\x03\xe8"
      "abcd"
      "0123456789";
  asio::write(socket, asio::buffer(partial));
  // Shutting down both directions ends the server's pending read of the rest of the payload with
  // an error.
  socket.shutdown(tcp::socket::shutdown_both);
  EXPECT_TRUE(eventually([&] { return server->ActiveConnections() == 0; }));
}

// permessage-deflate is accepted when the client offers it; a large reply comes through intact
// both inside JSON and as a binary frame, and a client that offers nothing gets no extension.
TEST_F(ConnectionTest, CompressionIsNegotiatedWhenOffered) {
  mountBlob("/text", std::string(50000, 'z'));
  start();
  ClientOptions opts;
  opts.deflate = true;
  auto client = connect(opts);
  EXPECT_NE(std::string(client->response()[http::field::sec_websocket_extensions])
                .find("permessage-deflate"),
            std::string::npos);
  EXPECT_EQ(client->call(obj({{"op", "read"}, {"path", "/text"}}))["data"],
            json::value(std::string(50000, 'z')));
  ASSERT_FALSE(client->sendText(R"({"op":"read-binary","path":"/text"})"));
  // read-binary sends a JSON header frame first; it is skipped so the next read gets the binary
  // body.
  client->readJson();
  EXPECT_EQ(client->read()->payload, std::string(50000, 'z'));

  // A second client without the deflate option sees an empty extensions header, so compression is
  // per connection.
  auto plain = connect();
  EXPECT_EQ(plain->response()[http::field::sec_websocket_extensions], "");
}

// Unmount succeeds while a client is connected, and that client can still read afterwards;
// destroying the server is what ends it.
TEST_F(ConnectionTest, UnmountLeavesUpgradedConnectionsOpen) {
  start();
  auto client = connect();
  ASSERT_TRUE(server->Unmount(core::Context::background()));
  EXPECT_EQ(client->call(obj({{"op", "read"}, {"path", "/blob"}}))["data"], "hello");
  // Destroying the server closes them.
  server.reset();
  EXPECT_NE(client->waitForEnd(), asio::error::timed_out);
}

TEST_F(ConnectionTest, AReplyThatCannotBeWrittenEndsTheConnection) {
  // 32 MiB is far more than socket buffers usually hold, so the write to a client that reads
  // nothing stays blocked until the 300 ms write timeout ends the connection.
  mountBlob("/big", std::string(32 << 20, 'b'));
  Timings timings;
  timings.writeTimeout = std::chrono::milliseconds(300);
  start({}, timings);
  auto client = connect();
  ASSERT_FALSE(client->sendText(R"({"op":"read","path":"/big"})"));
  // The client reads nothing; the reply's write deadline passes.
  EXPECT_TRUE(eventually([&] { return server->ActiveConnections() == 0; }));
}

// A second server on an address the first already listens on makes Mount return false; Unmount on
// a server that was never mounted still succeeds.
TEST_F(ConnectionTest, MountReportsAListenFailure) {
  start();
  auto second = New(fs, server->Addr(), {});
  EXPECT_FALSE(second->Mount(core::Context::background()));
  EXPECT_TRUE(New(fs, ":0", {})->Unmount(core::Context::background()));
}

}  // namespace
}  // namespace orvane::websocket::testing
