/*
 * Tests Logger, which turns each call into one line of JSON: time, level and msg first, then the
 * attributes in call order, handed to a sink function. The time comes from an optional clock and
 * is shown in the local zone. Records below the logger's level are dropped. The file also tests
 * the helpers appendRfc3339 and appendJsonString, whole records from many threads through a
 * file-descriptor sink, and the replaceable process-wide default logger. ScopedTimeZone and
 * CapturedLogger pin the zone and the clock so records can be compared exactly.
 */
#include "core/log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace orvane::core {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// 2023-11-14T22:13:20Z
const system_clock::time_point kT0 = sys_seconds{1'700'000'000s};

// Sets the local time zone for the life of the object.
class ScopedTimeZone {
 public:
  // Keeps the previous TZ, if there was one, so the destructor can restore the environment; tzset
  // makes the C library reread TZ, which local-time conversion depends on.
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    // With nothing saved, TZ was unset before, so it is removed again rather than set.
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// A logger whose records land in `records`, stamped with a fixed time.
struct CapturedLogger {
  // The sink captures this, so records must exist before logger is built; members are built in
  // declaration order, which is why records comes first. Because of the captured this, the object
  // must stay where it was constructed. The clock always returns now, making every time field
  // predictable.
  explicit CapturedLogger(LogLevel level, system_clock::time_point now = kT0)
      : logger(
            level, [this](std::string_view r) { records.emplace_back(r); }, [now] { return now; }) {
  }
  std::vector<std::string> records;
  Logger logger;
};

TEST(LoggerTest, RecordHasTimeLevelMessageThenAttributesInCallOrder) {
  ScopedTimeZone utc("UTC");
  // 123456789ns past a whole second makes the time show all nine fraction digits.
  CapturedLogger log(LogLevel::Info, kT0 + 123456789ns);
  const Error cause("no such file");
  log.logger.info("webdav listening", {{"addr", ":8080"},
                                       {"count", 42},
                                       {"neg", int64_t{-7}},
                                       {"big", UINT64_MAX},
                                       {"ok", true},
                                       {"ratio", 0.25},
                                       {"timeout", 1500ms},
                                       {"err", Error::wrap("mount /a", cause)},
                                       {"owned", std::string("text")},
                                       {"z", "last"}});
  ASSERT_EQ(log.records.size(), 1u);
  // The 1500ms duration is written as nanoseconds, 1500000000, and UINT64_MAX keeps its unsigned
  // value rather than turning negative.
  EXPECT_EQ(log.records[0],
            "{\"time\":\"2023-11-14T22:13:20.123456789Z\",\"level\":\"INFO\","
            "\"msg\":\"webdav listening\",\"addr\":\":8080\",\"count\":42,\"neg\":-7,"
            "\"big\":18446744073709551615,\"ok\":true,\"ratio\":0.25,\"timeout\":1500000000,"
            "\"err\":\"mount /a: no such file\",\"owned\":\"text\",\"z\":\"last\"}\n");
}

TEST(LoggerTest, RecordWithoutAttributes) {
  ScopedTimeZone utc("UTC");
  CapturedLogger log(LogLevel::Debug);
  log.logger.error("stopped");
  ASSERT_EQ(log.records.size(), 1u);
  EXPECT_EQ(log.records[0],
            "{\"time\":\"2023-11-14T22:13:20Z\",\"level\":\"ERROR\",\"msg\":\"stopped\"}\n");
}

TEST(LoggerTest, TimeIsInTheLocalZone) {
  // POSIX TZ offsets count west of UTC, so XYZ-2 is two hours ahead and prints +02:00, while
  // XYZ+5:30 prints -05:30.
  const std::pair<const char*, std::string> cases[] = {
      {"UTC", "2023-11-14T22:13:20.5Z"},
      {"XYZ-2", "2023-11-15T00:13:20.5+02:00"},
      {"XYZ+5:30", "2023-11-14T16:43:20.5-05:30"},
  };
  for (const auto& [tz, want] : cases) {
    ScopedTimeZone zone(tz);
    CapturedLogger log(LogLevel::Info, kT0 + 500ms);
    log.logger.info("tick");
    ASSERT_EQ(log.records.size(), 1u);
    EXPECT_EQ(boost::json::parse(log.records[0]).as_object().at("time").as_string(), want) << tz;
  }
}

TEST(LoggerTest, Rfc3339Forms) {
  struct Case {
    system_clock::time_point t;
    seconds offset;
    std::string want;
  };
  // Trailing zeros are dropped from the fraction: 120ms prints .12, 1us prints .000001 and 10ns
  // .00000001. A whole second has no fraction at all. A time one nanosecond before the epoch
  // rounds down to the previous second with .999999999 rather than showing a negative fraction. An
  // offset moves the wall time and can cross midnight into a leap day, as the +02:00 case shows.
  const Case cases[] = {
      {kT0, 0s, "2023-11-14T22:13:20Z"},
      {kT0 + 123456789ns, 0s, "2023-11-14T22:13:20.123456789Z"},
      {kT0 + 120ms, 0s, "2023-11-14T22:13:20.12Z"},
      {kT0 + 1us, 0s, "2023-11-14T22:13:20.000001Z"},
      {kT0 + 10ns, 0s, "2023-11-14T22:13:20.00000001Z"},
      {kT0, 2h, "2023-11-15T00:13:20+02:00"},
      {kT0, -(5h + 30min), "2023-11-14T16:43:20-05:30"},
      {kT0, 45min, "2023-11-14T22:58:20+00:45"},
      {sys_days{2024y / 2 / 28} + 23h, 2h, "2024-02-29T01:00:00+02:00"},
      {sys_days{1970y / 1 / 1} - 1ns, 0s, "1969-12-31T23:59:59.999999999Z"},
      {sys_days{2000y / 1 / 1}, -1h, "1999-12-31T23:00:00-01:00"},
  };
  for (const Case& c : cases) {
    std::string out;
    appendRfc3339(out, c.t, c.offset);
    EXPECT_EQ(out, c.want);
  }
}

TEST(LoggerTest, JsonStringEscaping) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"he said \"hi\"", R"("he said \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {"\x01\x1f\b\f", R"("\u0001\u001f\b\f")"},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"\x7f <&> /", "\"\x7f <&> /\""},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"\xff", R"("\ufffd")"},
      {"ab\xE2\x82", R"("ab\ufffd\ufffd")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\x80x", R"("\ufffdx")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
  };
  for (const auto& [text, want] : cases) {
    std::string out;
    appendJsonString(out, text);
    EXPECT_EQ(out, want);
    EXPECT_NO_THROW(boost::json::parse(out)) << out;
  }
}

TEST(LoggerTest, KeysAndMessageAreEscapedToo) {
  CapturedLogger log(LogLevel::Info);
  log.logger.warn("quote \" and \xff", {{"we\"ird\nkey", "v"}});
  ASSERT_EQ(log.records.size(), 1u);
  boost::json::object record = boost::json::parse(log.records[0]).as_object();
  // The invalid byte in the message comes back from the parser as the replacement character.
  EXPECT_EQ(record.at("msg").as_string(), "quote \" and \xEF\xBF\xBD");
  EXPECT_EQ(record.at("we\"ird\nkey").as_string(), "v");
}

TEST(LoggerTest, NonFiniteAndSmallFloatsStayValidJson) {
  CapturedLogger log(LogLevel::Info);
  // JSON has no literals for NaN or the infinities, so these become the strings NaN, +Inf and
  // -Inf. Finite values stay numbers, however small or large.
  log.logger.info("floats", {{"nan", std::nan("")},
                             {"inf", HUGE_VAL},
                             {"ninf", -HUGE_VAL},
                             {"tiny", 1e-7},
                             {"huge", 1e300},
                             {"f", 0.5f}});
  ASSERT_EQ(log.records.size(), 1u);
  boost::json::object record = boost::json::parse(log.records[0]).as_object();
  EXPECT_EQ(record.at("nan").as_string(), "NaN");
  EXPECT_EQ(record.at("inf").as_string(), "+Inf");
  EXPECT_EQ(record.at("ninf").as_string(), "-Inf");
  EXPECT_DOUBLE_EQ(record.at("tiny").as_double(), 1e-7);
  EXPECT_DOUBLE_EQ(record.at("huge").as_double(), 1e300);
  EXPECT_DOUBLE_EQ(record.at("f").as_double(), 0.5);
}

TEST(LoggerTest, RecordsBelowTheLevelAreDropped) {
  // Each threshold keeps its own level and those above it.
  const std::pair<LogLevel, std::vector<std::string>> cases[] = {
      {LogLevel::Debug, {"DEBUG", "INFO", "WARN", "ERROR"}},
      {LogLevel::Info, {"INFO", "WARN", "ERROR"}},
      {LogLevel::Warn, {"WARN", "ERROR"}},
      {LogLevel::Error, {"ERROR"}},
  };
  for (const auto& [level, want] : cases) {
    CapturedLogger log(level);
    log.logger.debug("d");
    log.logger.info("i");
    log.logger.warn("w");
    log.logger.error("e");
    std::vector<std::string> got;
    for (const std::string& r : log.records) {
      got.emplace_back(boost::json::parse(r).as_object().at("level").as_string());
    }
    EXPECT_EQ(got, want) << levelName(level);
  }
}

TEST(LoggerTest, LevelsBetweenTheNamedOnes) {
  // The named levels are Debug -4, Info 0, Warn 4 and Error 8. Other values print relative to the
  // named level below them, or to DEBUG when they are under it. So 7 is WARN+3, and -6 is DEBUG-2.
  EXPECT_EQ(levelName(LogLevel(2)), "INFO+2");
  EXPECT_EQ(levelName(LogLevel(-6)), "DEBUG-2");
  EXPECT_EQ(levelName(LogLevel(7)), "WARN+3");
  EXPECT_EQ(levelName(LogLevel(12)), "ERROR+4");

  CapturedLogger log(LogLevel::Warn);
  // With the threshold at Warn (4), level 3 is dropped and level 5 prints as WARN+1.
  log.logger.log(LogLevel(3), "below warn");
  log.logger.log(LogLevel(5), "above warn");
  ASSERT_EQ(log.records.size(), 1u);
  EXPECT_EQ(boost::json::parse(log.records[0]).as_object().at("level").as_string(), "WARN+1");
}

TEST(LoggerTest, ConcurrentRecordsNeverInterleave) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string text;
  // read returns 0 only after every write end is closed, which happens when the logger is
  // destroyed, so the reader stops after the last record.
  std::jthread reader([&text, in = fds[0]] {
    char buf[65536];
    for (ssize_t n; (n = ::read(in, buf, sizeof buf)) > 0;) text.append(buf, n);
    ::close(in);
  });
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  // Larger than a pipe's atomic write size, so only the logger keeps them whole.
  const std::string payload(6000, 'x');
  {
    // The logger takes ownership of fds[1]; the test never closes that end itself.
    Logger logger(LogLevel::Info, ownedFdSink(fds[1]));
    // threads is declared after logger, so it is destroyed first: every jthread joins before the
    // logger closes the pipe.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          logger.info("concurrent", {{"thread", t}, {"i", i}, {"payload", payload}});
        }
      });
    }
  }  // Joins the writers, then closes the pipe, which ends the reader.
  reader.join();

  // Each line must parse on its own, so an interleaved write fails here. The set of thread and i
  // pairs then shows that no record was lost.
  std::set<std::pair<int64_t, int64_t>> seen;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(line, ec);
    ASSERT_FALSE(ec) << line.substr(0, 200);
    const boost::json::object& record = v.as_object();
    EXPECT_EQ(record.at("payload").as_string(), payload);
    seen.emplace(record.at("thread").as_int64(), record.at("i").as_int64());
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kPerThread));
}

TEST(LoggerTest, DefaultLoggerCanBeReplacedAndRestored) {
  // The default logger starts at Info.
  const std::shared_ptr<Logger> initial = defaultLogger();
  ASSERT_NE(initial, nullptr);
  EXPECT_EQ(initial->level(), LogLevel::Info);

  std::vector<std::string> records;
  auto custom = std::make_shared<Logger>(LogLevel::Debug,
                                         [&](std::string_view r) { records.emplace_back(r); });
  setDefaultLogger(custom);
  defaultLogger()->debug("from anywhere");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(boost::json::parse(records[0]).as_object().at("msg").as_string(), "from anywhere");

  // Passing nullptr installs a fresh Info-level logger rather than leaving custom in place. This
  // matters because custom writes into this test's local records.
  setDefaultLogger(nullptr);
  EXPECT_NE(defaultLogger(), custom);
  EXPECT_EQ(defaultLogger()->level(), LogLevel::Info);
}

}  // namespace
}  // namespace orvane::core
