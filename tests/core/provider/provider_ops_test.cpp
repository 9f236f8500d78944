// Reads, writes and listings of provider-backed nodes, against the HTTP
// provider talking to a real local HTTP server.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <thread>

#include "core/filesystem.hpp"
#include "core/filesystem_impl.hpp"
#include "core/posix_error.hpp"
#include "core/provider.hpp"
#include "provider/http/http_provider.hpp"
#include "tests/support/test_http_server.hpp"

namespace orvane::core {
namespace {

using namespace std::chrono_literals;
using testing::Reply;
using testing::TestHttpServer;

const CallerIdentity kRoot{};

template <typename T>
std::string codeOf(const Result<T>& r) {
  if (r) return "ok";
  const PosixError* p = asPosix(r.error());
  return p ? std::string(errnoName(p->Code)) : "not posix: " + r.error().message();
}

// A clock that moves only when told to.
class manualClock {
 public:
  // The time is a fixed start plus an atomic offset, so filesystem threads can read it while the
  // test advances it.
  FileSystem::Clock::time_point now() const { return start_ + offset_.load(); }
  void advance(Duration d) { offset_ = offset_.load() + d; }

 private:
  FileSystem::Clock::time_point start_ = FileSystem::Clock::now();
  std::atomic<Duration> offset_{Duration(0)};
};

std::shared_ptr<CapConfig> cap(std::string action, Duration timeout = 0s, Duration ttl = 0s) {
  auto c = std::make_shared<CapConfig>();
  // Every capability targets "crm", the only provider that build() registers.
  c->ProviderID = "crm";
  c->Action = std::move(action);
  c->Timeout = timeout;
  c->CacheTTL = ttl;
  return c;
}

MountEntry api(std::shared_ptr<CapConfig> read, std::shared_ptr<CapConfig> write = nullptr) {
  MountEntry e;
  e.Kind = KindAPI;
  e.Mode = 0666;
  // A null capability leaves that op absent; reads of such a mount fail with ENOSYS and send
  // nothing.
  if (read) e.Ops["read"] = std::move(read);
  if (write) e.Ops["write"] = std::move(write);
  return e;
}

class ProviderOpsTest : public ::testing::Test {
 protected:
  void SetUp() override { build(GlobalConfig{}); }

  void build(GlobalConfig cfg) {
    // Calling build again replaces the filesystem from SetUp; tests that need breaker settings do
    // this. The clock is installed before any call, so breaker and cache timing follow
    // manualClock.
    fs = NewFS(cfg);
    fs->setClock([this] { return clock.now(); });
    ASSERT_TRUE(fs->RegisterProvider(httpprovider::Provider::New("crm", server.url("/rpc"))));
  }

  void mount(const std::string& path, const MountEntry& e) {
    auto ok = fs->Mount(path, e);
    ASSERT_TRUE(ok) << path << ": " << ok.error().message();
  }
  Result<Bytes> read(std::string_view path, const Context& ctx = Context::background()) {
    return fs->Read(ctx, path, kRoot);
  }
  Status write(std::string_view path, std::string_view data) {
    return fs->Write(Context::background(), path, data, kRoot);
  }
  // Needs at least one recorded request.
  std::string lastBody() const { return server.requests().back().body; }

  TestHttpServer server;
  manualClock clock;
  std::shared_ptr<FileSystem> fs;
};

TEST_F(ProviderOpsTest, ReadPostsActionAndPathParameters) {
  server.setHandler([](const auto&) { return Reply::text(200, "user 42"); });
  // The ":id" segment captures "42", which is sent as params.id next to the action.
  mount("/crm/users/:id", api(cap("read")));
  EXPECT_EQ(read("/crm/users/42").value(), "user 42");
  EXPECT_EQ(lastBody(), R"({"action":"read","params":{"id":"42"}})");
  EXPECT_EQ(server.requests().back().target, "/rpc");
}

TEST_F(ProviderOpsTest, ErrorsOfTheCall) {
  mount("/writeonly", api(nullptr, cap("write")));
  mount("/slow", api(cap("read", 100ms)));
  mount("/plain", api(cap("read")));
  // Refused before any request reaches the server.
  EXPECT_EQ(codeOf(read("/writeonly")), "ENOSYS");
  EXPECT_EQ(server.requestCount(), 0u);

  server.setHandler([](const auto&) { return Reply::text(404, "no such item"); });
  auto notFound = read("/plain");
  // A non-2xx status maps to EIO, and the message carries the status and the response body.
  EXPECT_EQ(codeOf(notFound), "EIO");
  EXPECT_EQ(notFound.error().message(),
            "EIO read /plain: http provider crm returned 404: no such item");

  server.setHandler([](const auto&) { return Reply::neverAnswer(); });
  // The server never answers, so the 100ms capability timeout yields ETIMEDOUT.
  EXPECT_EQ(codeOf(read("/slow")), "ETIMEDOUT");

  auto scope = withCancel(Context::background());
  std::thread canceller([&] {
    // Cancels only once the request has reached the server, so the cancel interrupts a call that
    // is already in flight.
    server.waitForRequests(server.requestCount() + 1);
    scope.cancel();
  });
  auto cancelled = read("/plain", scope.ctx);
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(isCanceled(cancelled.error())) << cancelled.error().message();
}

TEST_F(ProviderOpsTest, BreakerOpensAfterFailuresAndRecovers) {
  GlobalConfig cfg;
  cfg.Breaker.Enabled = true;
  build(cfg);
  mount("/p", api(cap("read")));
  server.setHandler([](const auto&) { return Reply::text(500, "down"); });
  // Five consecutive failures reach the server; the sixth read is refused with ECOMM and sends
  // nothing, so the request count stays 5.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(codeOf(read("/p")), "EIO");
  auto refused = read("/p");
  EXPECT_EQ(refused.error().message(), "ECOMM read /p: circuit breaker open for provider crm");
  EXPECT_EQ(server.requestCount(), 5u);
  EXPECT_NE(fs->Prometheus().find("orvane_breaker_state{provider=\"crm\"} 1\n"), std::string::npos);

  // Advancing 31s lets a trial request through, and its success closes the breaker, so the gauge
  // returns to 0.
  clock.advance(31s);
  server.setHandler([](const auto&) { return Reply::text(200, "back"); });
  EXPECT_EQ(read("/p").value(), "back");
  EXPECT_NE(fs->Prometheus().find("orvane_breaker_state{provider=\"crm\"} 0\n"), std::string::npos);
}

TEST_F(ProviderOpsTest, SuccessResetsTheFailureCount) {
  GlobalConfig cfg;
  cfg.Breaker.Enabled = true;
  build(cfg);
  mount("/p", api(cap("read")));
  std::atomic<int> calls{0};
  // Four failures, one success, four failures: never five in a row.
  server.setHandler([&](const auto&) {
    int n = calls++;
    // The fifth call (n == 4) succeeds; it sits between two runs of four failures.
    return n == 4 ? Reply::text(200, "ok") : Reply::text(503, "busy");
  });
  for (int i = 0; i < 9; ++i) (void)read("/p");
  EXPECT_EQ(server.requestCount(), 9u);
  // The tenth read still reaches the server, which shows that the success reset the count.
  EXPECT_NE(codeOf(read("/p")), "ECOMM");
}

TEST_F(ProviderOpsTest, HalfOpenNeedsEnoughSuccesses) {
  GlobalConfig cfg;
  // Here one failure opens the breaker, and the 11s advance clears the 10s wait. The state stays
  // half-open after the first two successes and closes on the third.
  cfg.Breaker = CircuitBreakerConfig{true, 1, 10s, 3};
  build(cfg);
  mount("/p", api(cap("read")));
  server.setHandler([](const auto&) { return Reply::text(500, ""); });
  (void)read("/p");
  EXPECT_EQ(codeOf(read("/p")), "ECOMM");
  clock.advance(11s);
  server.setHandler([](const auto&) { return Reply::text(200, "ok"); });
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(read("/p"));
    EXPECT_EQ(impl(*fs).breakerStates().at(0).state, i < 2 ? cbHalfOpen : cbClosed);
  }
}

TEST_F(ProviderOpsTest, ResultCacheByParameters) {
  mount("/u/:id", api(cap("read", 0s, 10s)));
  std::atomic<int> calls{0};
  server.setHandler([&](const auto&) { return Reply::text(200, std::to_string(++calls)); });
  EXPECT_EQ(read("/u/1").value(), "1");
  // Same parameters within the 10s TTL: served from the cache, so the server counter stays at 1.
  EXPECT_EQ(read("/u/1").value(), "1");
  EXPECT_EQ(read("/u/2").value(), "2");
  std::string text = fs->Prometheus();
  EXPECT_NE(text.find("orvane_provider_cache_hits_total 1\n"), std::string::npos);
  // One hit (the second /u/1) and two misses (the first /u/1 and /u/2).
  EXPECT_NE(text.find("orvane_provider_cache_misses_total 2\n"), std::string::npos);
  clock.advance(11s);
  EXPECT_EQ(read("/u/1").value(), "3");  // expired entries are never served

  server.setHandler([&](const auto&) { return Reply::text(500, "err"); });
  mount("/e", api(cap("read", 0s, 10s)));
  (void)read("/e");
  (void)read("/e");
  // 3 requests so far plus 2 for /e, because each failed read goes to the server again.
  EXPECT_EQ(server.requestCount(), 5u);  // errors are not cached
}

TEST_F(ProviderOpsTest, WritesThroughJsonParamsFnAndSerialQueue) {
  auto w = cap("write");
  // The returned map becomes the request params; a failure here becomes EINVAL carrying this
  // function's message.
  w->ParamsFn = [](const PathParams& params, std::string_view payload,
                   const OpContext& op) -> Result<ParamMap> {
    if (payload == "bad") return fail("unusable payload");
    ParamMap out;
    for (const auto& [k, v] : params) out[k] = boost::json::string(v);
    out["body"] = boost::json::string(payload);
    out["op"] = boost::json::string(op.Op);
    return out;
  };
  MountEntry e = api(nullptr, w);
  e.Serial = true;
  mount("/t/:id", e);

  std::atomic<int> inFlight{0}, maxInFlight{0};
  server.setHandler([&](const auto&) {
    int now = ++inFlight;
    // Raises maxInFlight to the highest concurrent count seen; compare_exchange_weak refreshes
    // `seen` when it loses.
    for (int seen = maxInFlight; now > seen && !maxInFlight.compare_exchange_weak(seen, now);) {
    }
    Reply r = Reply::text(200, "");
    r.delay = 5ms;
    --inFlight;
    return r;
  });
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i) writers.emplace_back([&] { EXPECT_TRUE(write("/t/7", "<x>")); });
  for (auto& t : writers) t.join();
  // Serial makes the four concurrent writes reach the server one at a time.
  EXPECT_EQ(maxInFlight.load(), 1);
  EXPECT_EQ(lastBody(),
            R"({"action":"write","params":{"body":"\u003cx\u003e","id":"7","op":"write"}})");

  auto bad = write("/t/7", "bad");
  EXPECT_EQ(codeOf(bad), "EINVAL");
  EXPECT_EQ(bad.error().message(), "EINVAL write /t/7: unusable payload");
}

TEST_F(ProviderOpsTest, WritebackKeepsLastOutcome) {
  MountEntry e = api(cap("read"), cap("write"));
  e.Writeback = true;
  e.Schema = R"({"type": "object"})";
  mount("/wb", e);
  server.setHandler([](const auto&) { return Reply::text(200, "fresh"); });
  EXPECT_EQ(read("/wb").value(), "fresh");  // nothing written yet: the provider answers

  server.setHandler([](const auto&) { return Reply::text(422, "bad <input>"); });
  // With Writeback the write reports success even though the provider rejected it with 422.
  EXPECT_TRUE(write("/wb", "{}"));
  size_t calls = server.requestCount();
  // The read now serves the stored failure as JSON: the error, the parsed schema and a hint naming
  // the .schema path. It does not call the server, so the request count is unchanged.
  EXPECT_EQ(read("/wb").value(),
            R"({"error":"EIO write /wb: http provider crm returned 422: bad \u003cinput\u003e",)"
            R"("expected_schema":{"type":"object"},)"
            R"("hint":"write valid JSON matching expected_schema; see /wb.schema"})");
  EXPECT_EQ(server.requestCount(), calls);

  server.setHandler([](const auto&) { return Reply::text(200, "stored"); });
  EXPECT_TRUE(write("/wb", "{}"));
  // A later successful write's provider response is what reads return.
  EXPECT_EQ(read("/wb").value(), "stored");
}

TEST_F(ProviderOpsTest, AsyncReadReturnsAtOnceAndStillCalls) {
  auto r = cap("read");
  r->Async = true;
  mount("/async", api(r));
  server.setHandler([](const auto&) {
    Reply reply = Reply::text(200, "late");
    reply.delay = 20ms;
    return reply;
  });
  // An async read returns empty at once, while the provider call still happens in the background.
  EXPECT_EQ(read("/async").value(), "");
  EXPECT_TRUE(server.waitForRequests(1));
}

TEST_F(ProviderOpsTest, DynamicDirectoryListings) {
  MountEntry dir;
  dir.Kind = KindDynamicDir;
  dir.Mode = 0755;
  dir.Ops["read"] = cap("list");
  mount("/dyn", dir);
  MountEntry child;
  child.Kind = KindBlob;
  child.Mode = 0600;
  mount("/dyn/a", child);

  auto list = [&]() {
    std::vector<std::string> out;
    auto entries = fs->Readdir("/dyn", kRoot);
    EXPECT_TRUE(entries) << entries.error().message();
    for (const DirEntry& e : *entries)
      out.push_back(fmt::format("{} {} {:o}", e.Name, e.Kind, e.Mode));
    return out;
  };
  server.setHandler([](const auto&) { return Reply::text(200, R"(["b","a",":x"])"); });
  // A static child mount ("a", blob 600) wins over a listed name of the same name. Listed names
  // default to dir 555, and ":x" is dropped.
  EXPECT_EQ(list(), (std::vector<std::string>{"a blob 600", "b dir 555"}));
  EXPECT_EQ(lastBody(), R"({"action":"list","params":{}})");

  server.setHandler([](const auto&) {
    return Reply::text(
        200,
        R"({"Entries":[{"name":"f","kind":"blob","mode":"640"},{"name":"g","kind":"api","mode":"9z"}]})");
  });
  // The object form gives each entry's kind and octal mode; the unparsable mode "9z" becomes 0.
  EXPECT_EQ(list(), (std::vector<std::string>{"a blob 600", "f blob 640", "g api 0"}));

  for (const char* body : {"{\"entries\":null}", "[1]", "not json"}) {
    server.setHandler([body](const auto&) { return Reply::text(200, body); });
    // Malformed bodies, and server errors below, leave only the static children, and Readdir still
    // succeeds.
    EXPECT_EQ(list(), (std::vector<std::string>{"a blob 600"})) << body;
  }
  server.setHandler([](const auto&) { return Reply::text(500, "down"); });
  EXPECT_EQ(list(), (std::vector<std::string>{"a blob 600"}));
}

TEST(DynamicEntriesTest, FormsAndErrors) {
  // "null" and an empty lowercase "entries" array both give an empty list; any other object key is
  // an error.
  EXPECT_TRUE(parseDynamicEntries("null").value().empty());
  EXPECT_TRUE(parseDynamicEntries(R"({"entries":[]})").value().empty());
  auto err = parseDynamicEntries(R"({"items":[]})");
  ASSERT_FALSE(err);
  EXPECT_EQ(
      err.error().message(),
      R"(dynamic directory entries must be a JSON array of names or {"entries": [{"name":"..."}]})");
}

TEST(SchemaErrJSONTest, SchemaForms) {
  Error e("boom & <bust>");
  // An empty schema becomes null, and &, < and > in the error are escaped.
  EXPECT_EQ(
      schemaErrJSON("", e, "/p"),
      R"({"error":"boom \u0026 \u003cbust\u003e","expected_schema":null,"hint":"write valid JSON matching expected_schema; see /p.schema"})");
  // Schema text that is not JSON is embedded as a JSON string.
  EXPECT_NE(schemaErrJSON("free text", e, "/p").find(R"(,"expected_schema":"free text",)"),
            std::string::npos);
}

}  // namespace
}  // namespace orvane::core
