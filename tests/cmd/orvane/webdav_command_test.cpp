// The `webdav` command as operators run it: the built binary serving a
// configuration, reloading it on SIGHUP, stopping on SIGTERM, and detaching
// with a PID file.
#include <curl/curl.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <regex>
#include <thread>

#include "cmd/orvane/daemon_unix.hpp"
#include "cmd/orvane/server_command.hpp"
#include "tests/cmd/orvane/cmd_test_support.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/http_fetch.hpp"

namespace orvane::cmd::testing {
namespace {

using namespace std::chrono_literals;

// A libcurl write callback: it appends each chunk to the std::string given as WRITEDATA. It
// returns the full byte count, since curl aborts the transfer when a callback reports fewer bytes
// than it was given.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// GET of `url`: the status and body, or nothing when the server is not there.
std::optional<std::pair<long, std::string>> httpGet(const std::string& url) {
  CURL* curl = curl_easy_init();
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  // The 5-second limit bounds each probe, so a polling loop cannot hang on one request.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
  // Stops libcurl from using signals for its timeouts. This matters because the test also sends
  // signals to the server process.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  // An HTTP error such as 404 still counts as a response. Only a failed transfer, such as a
  // refused connection, gives nullopt.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) return std::nullopt;
  return std::make_pair(status, body);
}

using orvane::testing::eventually;

// Port 0 lets the server pick a free port, so the test learns the real address from the "webdav
// listening" log line. The result is empty until that line appears.
std::string listeningAddr(const std::string& log) {
  return loggedAddr(log, "webdav listening");
}

// One blob at /motd holding motd. motd is spliced into the JSON unescaped.
std::string configWith(const TempDir& dir, const std::string& motd) {
  return R"({"skillsRoot": ")" + dir.at("skills") +
         R"(", "mounts": [{"path": "/motd", "kind": "blob", "data": ")" + motd + R"("}]})";
}

TEST(WebDAVCommandTest, ServesReloadsOnHangupAndStopsOnTerm) {
  TempDir dir;
  writeFile(dir.at("orvane.json"), configWith(dir, "v1"));
  pid_t pid = startOrvane(dir, {"webdav", "-addr", "127.0.0.1:0", "-config", dir.at("orvane.json"),
                                "-log-file", dir.at("log")});
  std::string addr;
  // The lambda stores the address as it polls. On timeout, the server's stderr is printed.
  ASSERT_TRUE(eventually([&] { return !(addr = listeningAddr(readFile(dir.at("log")))).empty(); }))
      << readFile(dir.at("stderr"));
  auto first = httpGet("http://" + addr + "/motd");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->second, "v1");

  // Rewriting the file changes nothing until the server gets SIGHUP.
  writeFile(dir.at("orvane.json"), configWith(dir, "v2"));
  ASSERT_EQ(::kill(pid, SIGHUP), 0);
  EXPECT_TRUE(eventually([&] {
    auto got = httpGet("http://" + addr + "/motd");
    return got && got->second == "v2";
  }));
  EXPECT_TRUE(eventually([&] {
    return readFile(dir.at("log")).find(R"("msg":"config reloaded")") != std::string::npos;
  }));

  // A file with one bad mount: the reload fails, is logged, and the running
  // tree stays exactly as it was (the old /motd is not removed first).
  writeFile(dir.at("orvane.json"),
            R"({"mounts": [{"path": "/other", "kind": "blob", "data": "x"},
                           {"path": "/bad", "kind": "api", "provider": "nobody", "read": "r"}]})");
  // This reload fails because the /bad mount names an unknown provider. The logged error starts
  // with "mount /bad: ".
  ASSERT_EQ(::kill(pid, SIGHUP), 0);
  EXPECT_TRUE(eventually([&] {
    return readFile(dir.at("log")).find(R"("level":"ERROR","msg":"reload","err":"mount /bad: )") !=
           std::string::npos;
  })) << readFile(dir.at("log"));
  auto kept = httpGet("http://" + addr + "/motd");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->second, "v2");
  // The 404 shows that /other, the valid mount of the failed file, was not added either.
  auto notAdded = httpGet("http://" + addr + "/other");
  ASSERT_TRUE(notAdded);
  EXPECT_EQ(notAdded->first, 404);

  // SIGTERM ends the server with exit status 0 after it logs "shutting down".
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(waitExit(pid), 0);
  EXPECT_NE(readFile(dir.at("log")).find(R"("msg":"shutting down")"), std::string::npos);
}

// With -propfind-cache-ttl, properties are served from the cache for its
// lifetime: a change the server did not make itself (here a reload) shows in
// GET at once and in PROPFIND only later. Without it, at once in both.
TEST(WebDAVCommandTest, PropfindCacheTTLSwitchesOnThePropertyCache) {
  // The same scenario runs with and without the cache. "v1" is 2 bytes and "longer" is 6. Only the
  // cached server still reports 2 after the reload.
  for (bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "cached" : "not cached");
    TempDir dir;
    writeFile(dir.at("orvane.json"), configWith(dir, "v1"));
    std::vector<std::string> args{
        "webdav",    "-addr",      "127.0.0.1:0", "-config", dir.at("orvane.json"),
        "-log-file", dir.at("log")};
    if (cached) args.insert(args.end(), {"-propfind-cache-ttl", "1h"});
    pid_t pid = startOrvane(dir, args);
    std::string addr;
    ASSERT_TRUE(eventually([&] {
      return !(addr = listeningAddr(readFile(dir.at("log")))).empty();
    })) << readFile(dir.at("stderr"));
    orvane::testing::RequestOptions propfind;
    propfind.method = "PROPFIND";
    // Depth 0 asks for the properties of /motd alone.
    propfind.headers = {{"Depth", "0"}};
    // Extracts getcontentlength from the PROPFIND reply. If the element is missing, it returns the
    // whole body so a failed comparison shows it.
    auto length = [&] {
      std::smatch m;
      std::string body = orvane::testing::fetch("http://" + addr + "/motd", propfind).body;
      static const std::regex pattern("<D:getcontentlength>([0-9]+)<");
      return std::regex_search(body, m, pattern) ? m[1].str() : body;
    };
    EXPECT_EQ(length(), "2");

    writeFile(dir.at("orvane.json"), configWith(dir, "longer"));
    ASSERT_EQ(::kill(pid, SIGHUP), 0);
    // Waiting until GET shows the new content ensures a stale PROPFIND comes from the cache and
    // not from a reload still in progress.
    ASSERT_TRUE(eventually([&] {
      auto got = httpGet("http://" + addr + "/motd");
      return got && got->second == "longer";
    }));
    EXPECT_EQ(length(), cached ? "2" : "6");

    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(waitExit(pid), 0);
  }
}

// An unknown kind stops the server before it listens, with exit status 1. With no -log-file, the
// error log line appears on stderr.
TEST(WebDAVCommandTest, BuildFailureIsLoggedAndExitsOne) {
  TempDir dir;
  writeFile(dir.at("bad.json"), R"({"mounts": [{"path": "/x", "kind": "nope"}]})");
  ProcessResult run = runOrvane({"webdav", "-addr", "127.0.0.1:0", "-config", dir.at("bad.json")});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find(R"("level":"ERROR","msg":"build fs")"), std::string::npos) << run.err;
}

TEST(WebDAVCommandTest, DaemonWritesPidFileAndAnswersHealthAndStop) {
  TempDir dir;
  writeFile(dir.at("orvane.json"), configWith(dir, "hello"));
  startDaemon(dir, "webdav", {"-config", dir.at("orvane.json")});
  // startDaemon can only return from itself on a fatal assertion, so the test has to check and
  // stop here.
  if (::testing::Test::HasFatalFailure()) return;

  std::string addr;
  ASSERT_TRUE(eventually([&] { return !(addr = listeningAddr(readFile(dir.at("log")))).empty(); }));
  EXPECT_EQ(runOrvane({"health", "-addr", "http://" + addr}).status, 0);
  // Stop finds the daemon through its PID file. Afterwards nothing answers on the address, so GET
  // gives nullopt.
  ProcessResult stop = runOrvane({"stop", "-pidfile", dir.at("pid")});
  EXPECT_EQ(stop.status, 0) << stop.out << stop.err;
  EXPECT_FALSE(httpGet("http://" + addr + "/motd"));
}

TEST(WebDAVCommandTest, BareProgramNameCannotDetach) {
  // runOrvane starts the binary as "orvane", which is no path here.
  ProcessResult run = runOrvane({"webdav", "-daemon", "-addr", "127.0.0.1:0"});
  // Detaching fails with status 1 and a message on stderr starting with "daemonize: ".
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.err.starts_with("daemonize: ")) << run.err;
}

// Removes -daemon and --daemon, bare or with a value after "=". It keeps -daemonx and every other
// argument, including -pidfile with its value.
TEST(ServerCommandTest, DaemonFlagIsDroppedInEveryForm) {
  EXPECT_EQ(
      withoutDaemonFlag({"/bin/orvane", "webdav", "-daemon", "--daemon=true", "-daemon=1",
                         "--daemon", "-pidfile", "/run/x.pid", "-daemonx"}),
      (std::vector<std::string>{"/bin/orvane", "webdav", "-pidfile", "/run/x.pid", "-daemonx"}));
}

// Items are split on commas and trimmed. A trailing comma leaves one empty item, while empty input
// gives no items at all.
TEST(ServerCommandTest, OriginListsSplitAndTrim) {
  EXPECT_EQ(splitList(" a , b ,"), (std::vector<std::string>{"a", "b", ""}));
  EXPECT_TRUE(splitList("").empty());
  EXPECT_EQ(splitList("x"), (std::vector<std::string>{"x"}));
}

}  // namespace
}  // namespace orvane::cmd::testing
