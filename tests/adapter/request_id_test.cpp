/*
 * Tests RequestID, which gives each request an ID, either the client's X-Request-ID or one from
 * generateID, and AccessLog, which writes one JSON record per request. CapturedLog keeps every
 * record the logger emits so tests can parse them with Boost.JSON. loggedChain puts the log
 * outside RequestID, so the record it writes after the inner handler returns carries the ID set
 * inside. The tests cover ID format and uniqueness across threads, field order, which status gets
 * logged, and bodies passing through the log's recorder without a copy.
 */
#include "adapter/middleware/request_id.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <mutex>
#include <regex>
#include <thread>
#include <unordered_set>

#include "adapter/buffered_response.hpp"
#include "adapter/middleware/access_log.hpp"
#include "core/shared_bytes.hpp"

namespace orvane::middleware {
namespace {

// A logger whose records are kept for the test to read.
class CapturedLog {
 public:
  // The sink lambda captures this, so a CapturedLog must outlive every use of its logger. The
  // mutex serialises appends from handlers running on other threads.
  CapturedLog()
      : logger_(
            std::make_shared<core::Logger>(core::LogLevel::Info, [this](std::string_view record) {
              std::lock_guard lock(mu_);
              records_.emplace_back(record);
            })) {}

  std::shared_ptr<core::Logger> logger() const { return logger_; }
  std::vector<boost::json::object> records() {
    std::lock_guard lock(mu_);
    std::vector<boost::json::object> out;
    // parse and as_object throw when a record is not a JSON object, which fails the calling test.
    for (const std::string& r : records_) out.push_back(boost::json::parse(r).as_object());
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> records_;
  // Declared last, so it is built after the mutex and record list its sink touches and destroyed
  // before them.
  std::shared_ptr<core::Logger> logger_;
};

adapter::Request get(std::string path, std::vector<adapter::Headers::Field> headers = {}) {
  adapter::Request req;
  req.method = "GET";
  req.path = std::move(path);
  for (auto& h : headers) req.headers.add(h.name, h.value);
  return req;
}

// The WebDAV order: access log outside, request IDs inside.
adapter::Handler loggedChain(CapturedLog& log, adapter::Handler inner) {
  return AccessLog(log.logger())(RequestID(std::move(inner)));
}

TEST(RequestIdTest, GeneratedIDsAreSixteenLowercaseHexDigitsAndLogged) {
  CapturedLog log;
  std::string seen;
  // The inner handler answers 404 itself. The generated ID must still be in the reply header, on
  // the request the handler saw, and in the log record.
  adapter::Handler handler = loggedChain(log, [&](adapter::ResponseWriter& w, adapter::Request& r) {
    seen = r.requestID;
    adapter::writeTextError(w, 404, "not found");
  });
  adapter::BufferedResponse w;
  adapter::Request req = get("/a b");
  handler(w, req);

  std::string id(w.headers().get("X-Request-ID"));
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{16}"))) << id;
  EXPECT_EQ(seen, id);
  std::vector<boost::json::object> records = log.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].at("request_id").as_string(), id);
  // Two calls in a row must differ; IDsAreUniqueAcrossThreads checks the same thing at scale.
  EXPECT_NE(generateID(), generateID());
}

TEST(RequestIdTest, IDsAreUniqueAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kEach = 20000;
  // Each thread appends only to its own vector, so the vectors need no lock, and joining every
  // thread before reading makes their writes visible.
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (auto& ids : made) {
    threads.emplace_back([&ids] {
      for (int i = 0; i < kEach; ++i) ids.push_back(generateID());
    });
  }
  for (std::thread& t : threads) t.join();
  std::unordered_set<std::string> all;
  for (const auto& ids : made) all.insert(ids.begin(), ids.end());
  // 4 threads × 20000 = 80000 IDs, and the set must keep every one of them, so no two are equal.
  EXPECT_EQ(all.size(), size_t{kThreads * kEach});
  const std::regex hex("[0-9a-f]{16}");
  // Only the first thread's IDs are matched against the pattern.
  for (const std::string& id : made[0]) ASSERT_TRUE(std::regex_match(id, hex)) << id;
}

TEST(RequestIdTest, AClientsIDIsEchoedUnchanged) {
  CapturedLog log;
  adapter::Handler handler = loggedChain(log, [](adapter::ResponseWriter&, adapter::Request&) {});
  adapter::BufferedResponse w;
  // A client's ID with capitals and a space is neither validated nor rewritten, in the reply or in
  // the log.
  adapter::Request req = get("/", {{"X-Request-ID", "Client-Chosen ID"}});
  handler(w, req);
  EXPECT_EQ(w.headers().get("X-Request-ID"), "Client-Chosen ID");
  EXPECT_EQ(log.records().at(0).at("request_id").as_string(), "Client-Chosen ID");
}

TEST(AccessLogTest, LogsOneRecordWithItsFieldsInOrder) {
  CapturedLog log;
  adapter::Handler handler = loggedChain(log, [](adapter::ResponseWriter& w, adapter::Request&) {
    w.writeHeader(207);
    w.writeHeader(500);  // ignored by the writer, so not logged either
    (void)w.write("x");
  });
  adapter::BufferedResponse w;
  adapter::Request req = get("/dir/file name");
  req.method = "PROPFIND";
  handler(w, req);

  std::vector<boost::json::object> records = log.records();
  ASSERT_EQ(records.size(), 1u);
  const boost::json::object& r = records[0];
  std::vector<std::string> keys;
  // boost::json::object keeps the order in which keys were inserted, so this collects the order
  // AccessLog wrote the fields, not just which ones appear.
  for (const auto& kv : r) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "method", "path", "status",
                                            "duration", "request_id"}));
  EXPECT_EQ(r.at("level").as_string(), "INFO");
  EXPECT_EQ(r.at("msg").as_string(), "http_request");
  EXPECT_EQ(r.at("method").as_string(), "PROPFIND");
  EXPECT_EQ(r.at("path").as_string(), "/dir/file name");
  EXPECT_EQ(r.at("status").as_int64(), 207);
  // Duration is logged as a whole number that is never negative.
  EXPECT_TRUE(r.at("duration").is_int64());
  EXPECT_GE(r.at("duration").as_int64(), 0);
  EXPECT_EQ(w.status(), 207);
}

// Large bodies pass through the log's recorder without a copy.
TEST(AccessLogTest, SharedAndOwnedBodiesReachTheWriterUncopied) {
  CapturedLog log;
  // Both bodies are 100000 bytes. The shared one is written as a 500-byte slice starting at offset
  // 10.
  const core::SharedBytes shared(std::string(100000, 's'));
  std::string owned(100000, 'o');
  // The address is taken before the string is moved into the writer, so it can be compared with
  // where the body ends up.
  const char* ownedBytes = owned.data();
  for (bool useShared : {true, false}) {
    adapter::Handler handler =
        AccessLog(log.logger())([&](adapter::ResponseWriter& w, adapter::Request&) {
          if (useShared) {
            (void)w.writeShared(shared, 10, 500);
          } else {
            (void)w.writeOwned(std::move(owned));
          }
        });
    adapter::BufferedResponse w;
    adapter::Request req = get("/");
    handler(w, req);
    // Equal pointers show the body was not copied: it starts at the shared buffer plus 10, or at
    // the moved-in string's own bytes.
    EXPECT_EQ(w.body().data(), useShared ? shared.view().data() + 10 : ownedBytes);
    EXPECT_EQ(w.body().size(), useShared ? 500u : 100000u);
  }
}

TEST(AccessLogTest, AHandlerThatWritesNoStatusIsLoggedAs200) {
  CapturedLog log;
  adapter::Handler handler =
      AccessLog(log.logger())([](adapter::ResponseWriter& w, adapter::Request&) {
        (void)w.write("body first");
        // The body was already written, so this status comes too late; the writer keeps 200 and
        // the log records 200.
        w.writeHeader(404);
      });
  adapter::BufferedResponse w;
  adapter::Request req = get("/");
  handler(w, req);
  std::vector<boost::json::object> records = log.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].at("status").as_int64(), 200);
  // Without RequestID in this chain, the record still has a request_id field, but it is empty.
  EXPECT_EQ(records[0].at("request_id").as_string(), "");
}

}  // namespace
}  // namespace orvane::middleware
