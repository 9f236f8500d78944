// The `websocket` command as operators run it: the built binary serving a
// configuration to a WebSocket client, pushing the changes of a reload on
// SIGHUP, stopping on SIGTERM, and detaching with a PID file.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <regex>

#include "tests/adapter/websocket/ws_client.hpp"
#include "tests/cmd/orvane/cmd_test_support.hpp"
#include "tests/support/eventually.hpp"

namespace orvane::cmd::testing {
namespace {

using orvane::testing::eventually;
using websocket::testing::ClientOptions;
using websocket::testing::WsClient;

// The server picks its port, and the address is read from the "websocket listening" log line.
std::string listeningAddr(const std::string& log) {
  return loggedAddr(log, "websocket listening");
}

// One blob at /motd holding motd, spliced into the JSON unescaped.
std::string configWith(const TempDir& dir, const std::string& motd) {
  return R"({"skillsRoot": ")" + dir.at("skills") +
         R"(", "mounts": [{"path": "/motd", "kind": "blob", "data": ")" + motd + R"("}]})";
}

// A request naming an operation and a path, as read requests need.
boost::json::object request(std::string op, std::string path) {
  return {{"op", std::move(op)}, {"path", std::move(path)}};
}

TEST(WebSocketCommandTest, ServesPushesReloadsAndStopsOnTerm) {
  TempDir dir;
  writeFile(dir.at("orvane.json"), configWith(dir, "v1"));
  pid_t pid = startOrvane(dir, {"websocket", "-addr", "127.0.0.1:0", "-config",
                                dir.at("orvane.json"), "-log-file", dir.at("log")});
  std::string addr;
  ASSERT_TRUE(eventually([&] { return !(addr = listeningAddr(readFile(dir.at("log")))).empty(); }))
      << readFile(dir.at("stderr"));
  WsClient client(addr);
  ASSERT_FALSE(client.handshakeError());
  EXPECT_EQ(client.call(request("read", "/motd"))["data"], "v1");
  // Subscribes to changes under /motd. The reply echoes the subscription id.
  EXPECT_EQ(client.call({{"op", "subscribe"}, {"sub_id", "s"}, {"prefix", "/motd"}})["sub_id"],
            "s");

  writeFile(dir.at("orvane.json"), configWith(dir, "v2"));
  ASSERT_EQ(::kill(pid, SIGHUP), 0);
  // After the reload, the first message is expected to be an event for /motd, pushed without any
  // request.
  boost::json::object push = client.readJson();
  EXPECT_EQ(push["op"], "event") << client.lastRaw();
  EXPECT_EQ(push["event"].as_object()["path"], "/motd");
  EXPECT_TRUE(eventually([&] {
    return readFile(dir.at("log")).find(R"("msg":"config reloaded")") != std::string::npos;
  }));
  // Events of the reload may still come before the reply.
  ASSERT_FALSE(client.sendJson(request("read", "/motd")));
  boost::json::object reply;
  do {
    reply = client.readJson();
  } while (reply["op"] == "event");
  EXPECT_EQ(reply["data"], "v2");

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(waitExit(pid), 0);
  EXPECT_NE(readFile(dir.at("log")).find(R"("msg":"shutting down")"), std::string::npos);
}

TEST(WebSocketCommandTest, AllowedOriginsComeFromTheirFlag) {
  TempDir dir;
  pid_t pid =
      startOrvane(dir, {"websocket", "-addr", "127.0.0.1:0", "-allowed-origins",
                        " https://a.example , https://b.example ,", "-log-file", dir.at("log")});
  std::string addr;
  ASSERT_TRUE(eventually([&] { return !(addr = listeningAddr(readFile(dir.at("log")))).empty(); }))
      << readFile(dir.at("stderr"));
  for (const auto& [origin, allowed] :
       std::vector<std::pair<std::string, bool>>{{"https://a.example", true},
                                                 {"https://B.example", true},
                                                 {"https://c.example", false}}) {
    SCOPED_TRACE(origin);
    ClientOptions opts;
    opts.headers = {{"Origin", origin}};
    WsClient client(addr, opts);
    // The handshake must succeed exactly when the origin is allowed.
    EXPECT_EQ(!client.handshakeError(), allowed);
  }
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  EXPECT_EQ(waitExit(pid), 0);
}

TEST(WebSocketCommandTest, DaemonWritesPidFileAndStops) {
  TempDir dir;
  writeFile(dir.at("orvane.json"), configWith(dir, "hello"));
  startDaemon(dir, "websocket", {"-config", dir.at("orvane.json")});
  if (::testing::Test::HasFatalFailure()) return;

  std::string addr;
  ASSERT_TRUE(eventually([&] { return !(addr = listeningAddr(readFile(dir.at("log")))).empty(); }));
  {
    // The client lives in this block, so its connection is closed before the stop command runs.
    WsClient client(addr);
    EXPECT_EQ(client.call(request("read", "/motd"))["data"], "hello");
  }
  ProcessResult stop = runOrvane({"stop", "-pidfile", dir.at("pid")});
  EXPECT_EQ(stop.status, 0) << stop.out << stop.err;
  // After stop nothing listens on the address, so the handshake fails.
  WsClient after(addr);
  EXPECT_TRUE(after.handshakeError());
}

TEST(WebSocketCommandTest, FailuresAndFlagErrors) {
  TempDir dir;
  writeFile(dir.at("bad.json"), R"({"mounts": [{"path": "/x", "kind": "nope"}]})");
  ProcessResult build =
      runOrvane({"websocket", "-addr", "127.0.0.1:0", "-config", dir.at("bad.json")});
  EXPECT_EQ(build.status, 1);
  EXPECT_NE(build.err.find(R"("level":"ERROR","msg":"build fs")"), std::string::npos) << build.err;

  // 99999 is beyond the TCP port range, so listening fails, the error is logged as "mount", and
  // the exit status is 1.
  ProcessResult mount = runOrvane({"websocket", "-addr", "127.0.0.1:99999"});
  EXPECT_EQ(mount.status, 1);
  EXPECT_NE(mount.err.find(R"("level":"ERROR","msg":"mount")"), std::string::npos) << mount.err;

  // Flag errors exit with 2: an unknown flag, and a value that is not a number for
  // -max-connections.
  EXPECT_EQ(runOrvane({"websocket", "-no-such-flag"}).status, 2);
  EXPECT_EQ(runOrvane({"websocket", "-max-connections", "many"}).status, 2);
}

}  // namespace
}  // namespace orvane::cmd::testing
