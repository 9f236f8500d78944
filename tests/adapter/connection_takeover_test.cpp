// A handler takes its connection over and serves it on the connection's own
// loop, as the WebSocket front end does.
#include <gtest/gtest.h>

#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <memory>

#include "adapter/http_server.hpp"
#include "adapter/taken_connection.hpp"
#include "tests/adapter/test_client.hpp"

namespace orvane::adapter {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::Flag;
using testing::get;
using testing::kClientWait;
using testing::TestConnection;

namespace asio = boost::asio;
namespace beast = boost::beast;

// Sends back the bytes read past the request, then echoes what arrives,
// until the connection ends.
class Echo : public std::enable_shared_from_this<Echo> {
 public:
  // The lease is held for as long as the Echo lives and is given up in end().
  Echo(PlainStream stream, beast::flat_buffer early, TakenConnectionLease lease)
      : stream_(std::move(stream)), early_(std::move(early)), lease_(std::move(lease)) {}

  // The bytes already read past the request are sent first; each finished write then starts a
  // read, and each read a write.
  void start() { send(beast::buffers_to_string(early_.data())); }

 private:
  // out_ keeps the text alive until async_write completes, as the buffer only points at it.
  void send(std::string text) {
    out_ = std::move(text);
    asio::async_write(stream_, asio::buffer(out_),
                      [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                        if (ec) return self->end();
                        self->receive();
                      });
  }
  void receive() {
    stream_.async_read_some(asio::buffer(in_), [self = shared_from_this()](
                                                   const boost::system::error_code& ec, size_t n) {
      if (ec) return self->end();
      self->send(std::string(self->in_.data(), n));
    });
  }
  // Resetting the lease lets the server stop counting this taken connection; the second test waits
  // for takenConnectionCount to reach zero after the client closes.
  void end() {
    boost::system::error_code ignored;
    stream_.socket().close(ignored);
    lease_.reset();
  }

  PlainStream stream_;
  beast::flat_buffer early_;
  TakenConnectionLease lease_;
  std::string out_;
  std::array<char, 256> in_{};
};

// Reads exactly `n` bytes, or fewer when the connection ends or the wait runs out.
std::string readBytes(TestConnection& conn, size_t n) {
  std::string got;
  // readSome gives nothing once the connection ends or the wait runs out, which stops the loop
  // short.
  while (got.size() < n) {
    std::optional<std::string> some = conn.readSome();
    if (!some) break;
    got += *some;
  }
  return got;
}

TEST(ConnectionTakeoverTest, AHandlerTakesItsConnectionOverAndKeepsItPastAGracefulStop) {
  HttpServer server;
  ASSERT_TRUE(server.listen("127.0.0.1:0"));
  Flag resourceReleased;
  std::string takenTarget;
  ASSERT_TRUE(server.serve([&](ResponseWriter& w, Request& req) {
    if (req.path != "/upgrade") {
      (void)w.write("plain");
      return;
    }
    ASSERT_NE(req.takeover, nullptr);
    // The deleter runs when the last copy is released, even though the pointer is null; the test
    // expects that only after the forced close.
    req.takeover->hold(std::shared_ptr<void>(nullptr, [&](void*) { resourceReleased.raise(); }));
    (void)w.write("this reply is never sent");
    EXPECT_TRUE(req.takeover->take([&](TakenConnection conn) {
      takenTarget = std::string(conn.request.target());
      auto echo = std::make_shared<Echo>(std::move(std::get<PlainStream>(conn.stream)),
                                         std::move(conn.buffer), std::move(conn.lease));
      echo->start();
    }));
    // A connection can be taken only once; the second take is refused.
    EXPECT_FALSE(req.takeover->take([](TakenConnection) {}));
  }));

  TestConnection plain(server.addr());
  ASSERT_TRUE(plain.request(get("/plain")));

  TestConnection conn(server.addr());
  // The request and the early bytes go out in one send, so the server reads past the request.
  conn.send(get("/upgrade", "Connection: Upgrade\r\nUpgrade: echo\r\n") + "early bytes");
  EXPECT_EQ(readBytes(conn, 11), "early bytes");
  conn.send("ping");
  EXPECT_EQ(readBytes(conn, 4), "ping");
  EXPECT_EQ(takenTarget, "/upgrade");
  EXPECT_EQ(server.takenConnectionCount(), 1u);
  EXPECT_FALSE(resourceReleased.raised());

  // A graceful stop does not wait for taken connections, nor end them.
  auto stop = core::withTimeout(core::Context::background(), kClientWait);
  ASSERT_TRUE(server.shutdown(stop.ctx));
  // The taken connection no longer counts among the server's connections, yet it still echoes
  // below.
  EXPECT_EQ(server.connectionCount(), 0u);
  conn.send("still here");
  EXPECT_EQ(readBytes(conn, 10), "still here");

  // A forced stop closes them.
  server.close();
  EXPECT_TRUE(conn.closedByServer());
  EXPECT_TRUE(resourceReleased.wait());
  EXPECT_TRUE(eventually([&] { return server.takenConnectionCount() == 0; }));
}

TEST(ConnectionTakeoverTest, ATakenConnectionLetGoFreesItsSocketSlot) {
  HttpServer server;
  ASSERT_TRUE(server.listen("127.0.0.1:0"));
  ASSERT_TRUE(server.serve([&](ResponseWriter&, Request& req) {
    req.takeover->take([](TakenConnection conn) {
      auto echo = std::make_shared<Echo>(std::move(std::get<PlainStream>(conn.stream)),
                                         std::move(conn.buffer), std::move(conn.lease));
      echo->start();
    });
  }));
  TestConnection conn(server.addr());
  conn.send(get("/", "Connection: Upgrade\r\nUpgrade: echo\r\n") + "x");
  EXPECT_EQ(readBytes(conn, 1), "x");
  // The taken socket still counts as open until its owner lets it go.
  EXPECT_EQ(server.openSocketCount(), 1u);
  conn.close();  // the owner sees the end and lets go
  EXPECT_TRUE(eventually([&] { return server.takenConnectionCount() == 0; }));
  EXPECT_TRUE(eventually([&] { return server.openSocketCount() == 0; }));
}

}  // namespace
}  // namespace orvane::adapter
