// The operations of the protocol through a real socket: replies, errors,
// batches, binary reads and writes, and operations that wait.
#include <gtest/gtest.h>

#include "tests/adapter/websocket/websocket_test_support.hpp"

namespace orvane::websocket::testing {
namespace {

namespace json = boost::json;

// Fixture with nothing added; the base supplies the server, the filesystem, clients and mount
// helpers.
class OperationsTest : public WebSocketTest {};

// Each request goes out as one text frame and the reply is compared byte for byte, checking field
// order, omitted empty fields and the trailing newline; the cases run in order on one connection,
// which the read after write case relies on.
TEST_F(OperationsTest, RepliesToEachOperation) {
  start();
  auto client = connect();
  struct Case {
    std::string name;
    std::string request;
    std::string reply;  // exact text, newline included
  };
  // Keys match without regard to case but the op value does not, so READ is unknown; unsubscribing
  // an unknown id still succeeds, and bytes after the first JSON value are ignored.
  const Case cases[] = {
      {"ping echoes sub_id", R"({"op":"ping","sub_id":"x"})",
       "{\"op\":\"pong\",\"sub_id\":\"x\"}\n"},
      {"ping echoes path", R"({"op":"ping","path":"/p"})", "{\"op\":\"pong\",\"path\":\"/p\"}\n"},
      {"read", R"({"op":"read","path":"/blob","sub_id":"r"})",
       "{\"op\":\"read\",\"path\":\"/blob\",\"data\":\"hello\",\"sub_id\":\"r\"}\n"},
      {"read of a directory", R"({"op":"read","path":"/dir"})",
       "{\"op\":\"read\",\"path\":\"/dir\",\"error\":\"EISDIR read /dir\",\"code\":500}\n"},
      {"write echoes", R"({"op":"write","path":"/blob","data":"new"})",
       "{\"op\":\"write\",\"path\":\"/blob\"}\n"},
      {"read after write", R"({"op":"read","path":"/blob"})",
       "{\"op\":\"read\",\"path\":\"/blob\",\"data\":\"new\"}\n"},
      {"unknown op", R"({"op":"frobnicate","path":"/blob"})",
       "{\"op\":\"frobnicate\",\"path\":\"/blob\",\"error\":\"unknown op\",\"code\":400}\n"},
      {"op compared exactly", R"({"op":"READ","path":"/blob"})",
       "{\"op\":\"READ\",\"path\":\"/blob\",\"error\":\"unknown op\",\"code\":400}\n"},
      {"empty op", R"({})", "{\"op\":\"\",\"error\":\"unknown op\",\"code\":400}\n"},
      {"null is an empty request", "null", "{\"op\":\"\",\"error\":\"unknown op\",\"code\":400}\n"},
      {"keys without regard to case", R"({"OP":"ping","Sub_ID":"k","extra":1})",
       "{\"op\":\"pong\",\"sub_id\":\"k\"}\n"},
      {"subscribe without sub_id", R"({"op":"subscribe","prefix":"/"})",
       "{\"op\":\"subscribe\",\"error\":\"missing sub_id\",\"code\":400}\n"},
      {"unsubscribe without sub_id", R"({"op":"unsubscribe"})",
       "{\"op\":\"unsubscribe\",\"error\":\"missing sub_id\",\"code\":400}\n"},
      {"unsubscribe of an unknown id", R"({"op":"unsubscribe","sub_id":"nope"})",
       "{\"op\":\"unsubscribe\",\"sub_id\":\"nope\"}\n"},
      {"trailing bytes ignored", R"({"op":"ping"} garbage)", "{\"op\":\"pong\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(client->sendText(c.request));
    auto frame = client->read();
    ASSERT_TRUE(frame);
    EXPECT_FALSE(frame->binary);
    EXPECT_EQ(frame->payload, c.reply);
  }
}

// The expected text is whatever the filesystem's own Read returns for the same path, so the check
// does not depend on its wording; the code is 404.
TEST_F(OperationsTest, MissingPathGetsTheFilesystemTextAnd404) {
  start();
  auto client = connect();
  json::object reply = client->call(obj({{"op", "read"}, {"path", "/missing"}}));
  auto want = fs->Read(core::Context::background(), "/missing", core::CallerIdentity{});
  ASSERT_FALSE(want);
  EXPECT_EQ(reply["error"], json::value(want.error().message()));
  EXPECT_EQ(reply["code"], 404);
}

// A pong request gets no reply at all: the next frame read is the ping's, as its sub_id shows.
TEST_F(OperationsTest, PongGetsNoReply) {
  start();
  auto client = connect();
  ASSERT_FALSE(client->sendText(R"({"op":"pong","sub_id":"first"})"));
  json::object reply = client->call(obj({{"op", "ping"}, {"sub_id", "second"}}));
  EXPECT_EQ(reply["op"], "pong");
  EXPECT_EQ(reply["sub_id"], "second");
}

TEST_F(OperationsTest, DataIsEscapedAndInvalidUtf8Replaced) {
  mountBlob("/html", "<a&b>\xff\n");
  start();
  auto client = connect();
  ASSERT_FALSE(client->sendText(R"({"op":"read","path":"/html"})"));
  auto frame = client->read();
  ASSERT_TRUE(frame);
  EXPECT_EQ(
      frame->payload,
      "{\"op\":\"read\",\"path\":\"/html\",\"data\":\"\\u003ca\\u0026b\\u003e\\ufffd\\n\"}\n");
}

// With ReadOnly, write and write-binary are refused with 403 while reads still work; after a
// refused write-binary the server still drops one following binary frame.
TEST_F(OperationsTest, ReadOnlyRefusesWritesAndStillReads) {
  adapter::MountOptions opts;
  opts.ReadOnly = true;
  start(opts);
  auto client = connect();
  json::object refused = client->call(obj({{"op", "write"}, {"path", "/blob"}, {"data", "x"}}));
  EXPECT_EQ(refused["error"], "read-only filesystem");
  EXPECT_EQ(refused["code"], 403);
  EXPECT_EQ(client->call(obj({{"op", "read"}, {"path", "/blob"}}))["data"], "hello");

  // The refused binary write's frame is dropped, and the connection goes on.
  json::object binary = client->call(obj({{"op", "write-binary"}, {"path", "/blob"}}));
  EXPECT_EQ(binary["error"], "read-only filesystem");
  EXPECT_EQ(binary["code"], 403);
  ASSERT_FALSE(client->sendBinary("ignored"));
  EXPECT_EQ(client->call(obj({{"op", "ping"}, {"sub_id", "after"}}))["sub_id"], "after");
  // Without a binary frame, the next request is served as one.
  client->call(obj({{"op", "write-binary"}, {"path", "/blob"}}));
  // The read reply comes back normally, so the refused write-binary did not consume this text
  // frame, and the blob is unchanged.
  EXPECT_EQ(client->call(obj({{"op", "read"}, {"path", "/blob"}}))["data"], "hello");
  EXPECT_EQ(content("/blob"), "hello");
}

// Five bytes, including a NUL and 0xFF, come back untouched in a binary frame that follows a JSON
// header carrying op, path and sub_id but no data.
TEST_F(OperationsTest, ReadBinarySendsTheContentAsOneBinaryFrame) {
  // The explicit length keeps the embedded NUL, where a C string would end; the literal is split
  // so c is not taken as another hex digit after \xff.
  mountBlob("/five", std::string("a\0b\xff"
                                 "c",
                                 5));
  start();
  auto client = connect();
  ASSERT_FALSE(client->sendText(R"({"op":"read-binary","path":"/five","sub_id":"b"})"));
  auto head = client->read();
  ASSERT_TRUE(head);
  EXPECT_FALSE(head->binary);
  EXPECT_EQ(head->payload, "{\"op\":\"read-binary\",\"path\":\"/five\",\"sub_id\":\"b\"}\n");
  auto body = client->read();
  ASSERT_TRUE(body);
  EXPECT_TRUE(body->binary);
  EXPECT_EQ(body->payload, std::string("a\0b\xff"
                                       "c",
                                       5));

  // A missing path gives an error reply with code 404.
  json::object missing = client->call(obj({{"op", "read-binary"}, {"path", "/nope"}}));
  EXPECT_EQ(missing["code"], 404);
}

// write-binary takes its data from the next frame; a text frame there is refused with 400 and
// leaves the content as it was, and for a missing path the binary frame is still sent before the
// 404 is read.
TEST_F(OperationsTest, WriteBinaryTakesTheNextFrame) {
  start();
  auto client = connect();
  const std::string bytes("\x00\x01\xfe\xff", 4);
  ASSERT_FALSE(client->sendText(R"({"op":"write-binary","path":"/blob"})"));
  ASSERT_FALSE(client->sendBinary(bytes));
  json::object written = client->readJson();
  EXPECT_EQ(written["op"], "write-binary");
  EXPECT_FALSE(written.contains("error"));
  EXPECT_EQ(content("/blob"), bytes);

  ASSERT_FALSE(client->sendText(R"({"op":"write-binary","path":"/blob"})"));
  ASSERT_FALSE(client->sendText("not binary"));
  json::object refused = client->readJson();
  EXPECT_EQ(refused["error"], "expected binary message");
  EXPECT_EQ(refused["code"], 400);
  EXPECT_EQ(content("/blob"), bytes);

  ASSERT_FALSE(client->sendText(R"({"op":"write-binary","path":"/missing"})"));
  ASSERT_FALSE(client->sendBinary("x"));
  EXPECT_EQ(client->readJson()["code"], 404);
}

// A write-binary whose binary frame never comes ends the connection once the 200 ms binary timeout
// passes, so waitForEnd returns a set error code.
TEST_F(OperationsTest, WriteBinaryWaitsForItsFrameOnlyForTheBinaryTimeout) {
  Timings timings;
  timings.binaryTimeout = std::chrono::milliseconds(200);
  start({}, timings);
  auto client = connect();
  ASSERT_FALSE(client->sendText(R"({"op":"write-binary","path":"/blob"})"));
  EXPECT_TRUE(client->waitForEnd());
  EXPECT_TRUE(eventually([&] { return server->ActiveConnections() == 0; }));
}

// More entries than the limit are refused whole with none run, exactly the limit is served, an
// empty list replies with only the op, and mixed entries each get their own result in order.
TEST_F(OperationsTest, Batches) {
  adapter::MountOptions opts;
  start(opts);
  auto client = connect();
  auto batchOf = [](size_t n, const json::object& entry) {
    json::array ops;
    for (size_t i = 0; i < n; ++i) ops.push_back(entry);
    return json::object{{"op", "batch"}, {"sub_id", "b"}, {"ops", ops}};
  };

  // Thirty-three writes against a default limit of 32: the refusal carries no sub_id and /blob
  // still holds hello, so no entry ran.
  ASSERT_FALSE(
      client->sendJson(batchOf(33, obj({{"op", "write"}, {"path", "/blob"}, {"data", "x"}}))));
  auto refused = client->read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->payload,
            "{\"op\":\"batch\",\"error\":\"batch size exceeds 32\",\"code\":400}\n");
  EXPECT_EQ(content("/blob"), "hello");

  json::object full = client->call(batchOf(32, obj({{"op", "read"}, {"path", "/blob"}})));
  EXPECT_EQ(full["sub_id"], "b");
  ASSERT_EQ(full["results"].as_array().size(), 32u);
  EXPECT_EQ(full["results"].as_array()[31].as_object()["data"], "hello");

  // An empty ops array is within the limit and yields a batch reply with neither results nor
  // sub_id.
  ASSERT_FALSE(client->sendText(R"({"op":"batch","ops":[]})"));
  auto empty = client->read();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->payload, "{\"op\":\"batch\"}\n");

  // Inside a batch, write-binary takes its data from the data field rather than a binary frame,
  // read-binary returns data inline, a nested batch is an unknown op, and pong gets a result
  // echoing its sub_id.
  json::array mixed{
      obj({{"op", "write-binary"}, {"path", "/blob"}, {"data", "text"}}),
      obj({{"op", "read-binary"}, {"path", "/blob"}}),
      obj({{"op", "batch"}}),
      obj({{"op", "pong"}, {"sub_id", "p"}}),
      obj({{"op", "read"}, {"path", "/missing"}}),
      obj({{"op", "subscribe"}, {"sub_id", "s"}, {"prefix", "/blob"}}),
      obj({{"op", "write"}, {"path", "/blob"}, {"data", "last"}}),
  };
  json::object reply = client->call(json::object{{"op", "batch"}, {"ops", mixed}});
  json::array& results = reply["results"].as_array();
  ASSERT_EQ(results.size(), mixed.size());
  EXPECT_EQ(results[0].as_object()["op"], "write-binary");
  EXPECT_EQ(results[1].as_object()["data"], "text");
  EXPECT_EQ(results[2].as_object()["error"], "unknown op");
  EXPECT_EQ(results[2].as_object()["code"], 400);
  EXPECT_EQ(results[3].as_object()["op"], "pong");
  EXPECT_EQ(results[3].as_object()["sub_id"], "p");
  EXPECT_EQ(results[4].as_object()["code"], 404);
  EXPECT_EQ(results[5].as_object()["sub_id"], "s");
  EXPECT_FALSE(results[6].as_object().contains("error"));
  // The subscription made inside the batch saw the write after it.
  json::object event = client->readJson();
  EXPECT_EQ(event["op"], "event");
  EXPECT_EQ(event["sub_id"], "s");
}

// The limit named in the refusal comes from MaxBatchSize, here 2 against three pings.
TEST_F(OperationsTest, BatchLimitFollowsMaxBatchSize) {
  adapter::MountOptions opts;
  opts.MaxBatchSize = 2;
  start(opts);
  auto client = connect();
  json::array three{obj({{"op", "ping"}}), obj({{"op", "ping"}}), obj({{"op", "ping"}})};
  json::object reply = client->call(json::object{{"op", "batch"}, {"ops", three}});
  EXPECT_EQ(reply["error"], "batch size exceeds 2");
}

// Entries that finish at once must not nest one call per entry (a large
// limit would let one message exhaust the loop's stack); entries that go to
// a worker resume the batch in order.
TEST_F(OperationsTest, ALargeBatchWithProviderCalls) {
  // The gate opens before start, so provider reads return at once, yet they still go to a worker,
  // unlike the empty entries.
  mountGatedAPI();
  provider->release();
  adapter::MountOptions opts;
  opts.MaxBatchSize = 1 << 20;
  start(opts);
  auto client = connect();
  // The frame holds two provider reads at its ends with 19998 empty objects between, 20000 entries
  // that must fit in one message.
  constexpr size_t kEntries = 20000;  // "{}," each: within one message
  const std::string providerRead = R"({"op":"read","path":"/api"})";
  std::string frame = R"({"op":"batch","ops":[)" + providerRead;
  for (size_t i = 1; i + 1 < kEntries; ++i) frame += ",{}";
  frame += "," + providerRead + "]}";
  ASSERT_FALSE(client->sendText(frame));
  json::object reply = client->readJson();
  json::array& results = reply["results"].as_array();
  ASSERT_EQ(results.size(), kEntries);
  EXPECT_EQ(results.front().as_object()["data"], "from provider");
  // The middle entry is an empty request, answered with unknown op like any other.
  EXPECT_EQ(results[kEntries / 2].as_object()["error"], "unknown op");
  EXPECT_EQ(results.back().as_object()["data"], "from provider");
}

// A frame that does not decode as a request ends its connection without a reply, so each case gets
// a fresh connection.
TEST_F(OperationsTest, FramesThatAreNotRequestsEndTheConnection) {
  start();
  struct Case {
    std::string name;
    std::string frame;
  };
  const Case cases[] = {
      {"not JSON", "hello"},
      {"an array", "[1,2]"},
      {"a number for a string", R"({"op":5})"},
      {"ops not an array", R"({"op":"batch","ops":"x"})"},
      {"an ops entry not an object", R"({"op":"batch","ops":[1]})"},
      {"cut short", R"({"op":"ping")"},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = connect();
    ASSERT_FALSE(client->sendText(c.frame));
    boost::system::error_code ec;
    // The read must fail with an error other than its own kWait timing out, showing the server
    // closed rather than stayed silent.
    auto frame = client->read(kWait, &ec);
    EXPECT_FALSE(frame) << frame->payload;
    EXPECT_NE(ec, asio::error::timed_out);
  }
  EXPECT_TRUE(eventually([&] { return server->ActiveConnections() == 0; }));
}

// Eight connections each queue a provider read and then a blob read; another connection is served
// meanwhile, and after release every connection gets its two replies in order.
TEST_F(OperationsTest, ProviderCallsHoldUpNeitherTheLoopNorTheOrderOfReplies) {
  mountGatedAPI();
  start();
  std::vector<std::unique_ptr<WsClient>> waiting;
  // More connections than loops, each with a read hanging on the provider.
  for (int i = 0; i < 8; ++i) {
    waiting.push_back(connect());
    ASSERT_FALSE(waiting.back()->sendText(R"({"op":"read","path":"/api"})"));
    ASSERT_FALSE(waiting.back()->sendText(R"({"op":"read","path":"/blob"})"));
  }
  // All eight provider calls are pending at the same time, so none waits behind another.
  ASSERT_TRUE(eventually([&] { return provider->waiting() == 8; }));
  auto other = connect();
  // A fresh connection's blob read is answered while the provider calls hang, so the loops are not
  // blocked.
  EXPECT_EQ(other->call(obj({{"op", "read"}, {"path", "/blob"}}))["data"], "hello");
  provider->release();
  // Each connection's /blob reply comes only after its /api reply, although the blob read needs no
  // provider.
  for (auto& client : waiting) {
    json::object first = client->readJson();
    EXPECT_EQ(first["path"], "/api");
    EXPECT_EQ(first["data"], "from provider");
    EXPECT_EQ(client->readJson()["path"], "/blob");
  }
}

}  // namespace
}  // namespace orvane::websocket::testing
