// Subscriptions and their event pushes through a real socket.
#include <gtest/gtest.h>

#include "tests/adapter/websocket/websocket_test_support.hpp"

namespace orvane::websocket::testing {
namespace {

namespace json = boost::json;

class SubscriptionsTest : public WebSocketTest {
 protected:
  void write(const std::string& path, const std::string& data) {
    ASSERT_TRUE(fs->Write(core::Context::background(), path, data, core::CallerIdentity{}));
  }

  // A ping answered proves that every event pushed before it has arrived:
  // events go out before a reply to a request that came after them.
  static void expectNoEventBefore(WsClient& client, const std::string& marker) {
    json::object next = client.call(obj({{"op", "ping"}, {"sub_id", marker}}));
    EXPECT_EQ(next["op"], "pong") << client.lastRaw();
    EXPECT_EQ(next["sub_id"], json::value(marker));
  }
};

TEST_F(SubscriptionsTest, PushesChangesUnderThePrefixOnly) {
  mountBlob("/data/a", "1");
  start();
  auto client = connect();
  json::object reply = client->call(
      obj({{"op", "subscribe"}, {"sub_id", "s1"}, {"prefix", "/data"}, {"path", "/x"}}));
  EXPECT_EQ(reply, (obj({{"op", "subscribe"}, {"path", "/x"}, {"sub_id", "s1"}})));

  write("/blob", "outside");
  write("/data/a", "2");
  auto push = client->read();
  ASSERT_TRUE(push);
  EXPECT_EQ(
      push->payload,
      "{\"op\":\"event\",\"event\":{\"path\":\"/data/a\",\"kind\":\"1\"},\"sub_id\":\"s1\"}\n");

  mountBlob("/data/b", "new");
  EXPECT_EQ(client->readJson()["event"], (obj({{"path", "/data/b"}, {"kind", "0"}})));
  ASSERT_TRUE(fs->Unmount("/data/b"));
  EXPECT_EQ(client->readJson()["event"], (obj({{"path", "/data/b"}, {"kind", "2"}})));
  expectNoEventBefore(*client, "end");
}

TEST_F(SubscriptionsTest, EventsOfOneSubscriptionKeepTheirOrder) {
  start();
  auto client = connect();
  client->call(obj({{"op", "subscribe"}, {"sub_id", "s"}, {"prefix", "/"}}));
  // Fewer than a subscription's queue holds, so none is dropped.
  for (int i = 0; i < 12; ++i) mountBlob("/n" + std::to_string(i), "x");
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    json::object push = client->readJson();
    EXPECT_EQ(push["event"].as_object()["path"], json::value("/n" + std::to_string(i)));
  }
}

TEST_F(SubscriptionsTest, UnsubscribeAndSubscribeAgain) {
  start();
  auto client = connect();
  client->call(obj({{"op", "subscribe"}, {"sub_id", "s"}, {"prefix", "/blob"}}));
  // The same id twice leaves one subscription.
  client->call(obj({{"op", "subscribe"}, {"sub_id", "s"}, {"prefix", "/blob"}}));
  write("/blob", "1");
  EXPECT_EQ(client->readJson()["op"], "event");
  expectNoEventBefore(*client, "once");

  EXPECT_EQ(client->call(obj({{"op", "unsubscribe"}, {"sub_id", "s"}})),
            (obj({{"op", "unsubscribe"}, {"sub_id", "s"}})));
  write("/blob", "2");
  expectNoEventBefore(*client, "unsubscribed");

  client->call(obj({{"op", "subscribe"}, {"sub_id", "s"}, {"prefix", "/"}}));
  write("/blob", "3");
  EXPECT_EQ(client->readJson()["sub_id"], "s");
  expectNoEventBefore(*client, "again");
}

TEST_F(SubscriptionsTest, SubscriptionsPerConnectionAreBounded) {
  start();
  auto client = connect();
  for (size_t i = 0; i < kMaxSubscriptions; ++i) {
    json::object reply = client->call(
        obj({{"op", "subscribe"}, {"sub_id", "s" + std::to_string(i)}, {"prefix", "/"}}));
    ASSERT_FALSE(reply.contains("error")) << i;
  }
  json::object refused = client->call(obj({{"op", "subscribe"}, {"sub_id", "one more"}}));
  EXPECT_EQ(refused["error"], "too many subscriptions");
  EXPECT_EQ(refused["code"], 400);
  // Replacing an existing one is no new subscription.
  EXPECT_FALSE(client->call(obj({{"op", "subscribe"}, {"sub_id", "s0"}})).contains("error"));
}

TEST_F(SubscriptionsTest, AnEndedConnectionLeavesNoSubscription) {
  start();
  const int before = server->ActiveConnections();
  {
    auto client = connect();
    client->call(obj({{"op", "subscribe"}, {"sub_id", "a"}, {"prefix", "/"}}));
    client->call(obj({{"op", "subscribe"}, {"sub_id", "b"}, {"prefix", "/blob"}}));
    EXPECT_EQ(server->ActiveConnections(), before + 1);
  }
  ASSERT_TRUE(eventually([&] { return server->ActiveConnections() == before; }));
  std::string metricsBefore = fs->Prometheus();
  write("/blob", "after");
  auto delivered = [&](const std::string& text) {
    size_t at = text.find("orvane_events_delivered_total ");
    return text.substr(at, text.find('\n', at) - at);
  };
  EXPECT_EQ(delivered(fs->Prometheus()), delivered(metricsBefore));
}

TEST_F(SubscriptionsTest, AClientThatStopsReadingSlowsNeitherWritersNorOthers) {
  // More than the socket buffers hold, so that a client that does not read
  // leaves the write of it hanging.
  mountBlob("/big", std::string(32 << 20, 'b'));
  Timings timings;
  timings.writeTimeout = std::chrono::milliseconds(300);
  timings.binaryTimeout = std::chrono::milliseconds(300);
  start({}, timings);
  auto stalled = connect();
  stalled->call(obj({{"op", "subscribe"}, {"sub_id", "s"}, {"prefix", "/"}}));
  ASSERT_FALSE(stalled->sendText(R"({"op":"read-binary","path":"/big"})"));
  auto other = connect();
  other->call(obj({{"op", "subscribe"}, {"sub_id", "o"}, {"prefix", "/blob"}}));

  for (int i = 0; i < 2000; ++i) write("/blob", std::to_string(i));
  // The other client drains its pushes and is still served.
  ASSERT_FALSE(other->sendJson(obj({{"op", "ping"}, {"sub_id", "marker"}})));
  for (;;) {
    json::object next = other->readJson();
    ASSERT_FALSE(next.empty());
    if (next["op"] == "event") continue;
    EXPECT_EQ(next["sub_id"], "marker");
    break;
  }
  // Failed event pushes and a failed binary read do not end a connection;
  // a reply that cannot be written does.
  std::this_thread::sleep_for(timings.binaryTimeout * 2);
  EXPECT_EQ(server->ActiveConnections(), 2);
  ASSERT_FALSE(stalled->sendText(R"({"op":"ping"})"));
  EXPECT_TRUE(eventually([&] { return server->ActiveConnections() == 1; }));
}

}  // namespace
}  // namespace orvane::websocket::testing
