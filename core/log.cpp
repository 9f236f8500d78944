/*
 * Formats log records as one-line JSON objects, hands them to a sink that writes to a file
 * descriptor, and keeps a process-wide default logger. Logger::log checks the level, then builds
 * the record in a thread-local buffer: time in RFC 3339 with the local offset, the level name, the
 * message, and then each attribute as a key and a typed value. The record is passed to the sink
 * under writeMu_. The default logger lives in a function-local static guarded by a mutex.
 * setDefaultLogger swaps it and uses a stderr logger at Info level when given null.
 */
#include "core/log.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <ctime>
#include <utility>

#include "core/json_text.hpp"

namespace orvane::core {

namespace {

using SysClock = std::chrono::system_clock;

// Large records are written once, but the buffer kept for reuse stays small.
constexpr size_t kKeptBufferCapacity = 16 * 1024;

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // write may take only part of the data; the loop goes on with the rest.
    ssize_t n = ::write(fd, data.data(), data.size());
    // A write interrupted by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // Nothing sensible to do about a failing log output.
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Closes its descriptor once on destruction; copies are deleted, and a negative descriptor is left
// alone.
struct OwnedFd {
  explicit OwnedFd(int fd) : fd(fd) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

// Pads with zeros on the left to `width`, e.g. 7 at width 2 gives "07"; 24 bytes fit any int64.
void appendDigits(std::string& out, int64_t value, int width) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  for (int pad = width - static_cast<int>(end - buf); pad > 0; --pad) out.push_back('0');
  out.append(buf, end);
}

void appendNumber(std::string& out, auto value) {
  char buf[32];
  // For a double, to_chars writes the shortest form that reads back to the same value.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

void appendFloat(std::string& out, double value) {
  // JSON has no NaN or infinities; they are written as text.
  if (std::isnan(value)) return out.append("\"NaN\""), void();
  if (std::isinf(value)) return out.append(value > 0 ? "\"+Inf\"" : "\"-Inf\""), void();
  appendNumber(out, value);
}

void appendLevel(std::string& out, LogLevel level) {
  switch (level) {
    case LogLevel::Debug:
      out.append("DEBUG");
      return;
    case LogLevel::Info:
      out.append("INFO");
      return;
    case LogLevel::Warn:
      out.append("WARN");
      return;
    case LogLevel::Error:
      out.append("ERROR");
      return;
  }
  // Levels between the named ones are written with their relative names.
  out.append(levelName(level));
}

void appendAttrValue(std::string& out, const LogAttr& attr) {
  switch (attr.kind()) {
    case LogAttr::Kind::Text:
      appendJsonString(out, attr.text());
      return;
    case LogAttr::Kind::Int:
      appendNumber(out, attr.intValue());
      return;
    case LogAttr::Kind::Uint:
      appendNumber(out, attr.uintValue());
      return;
    case LogAttr::Kind::Bool:
      out.append(attr.boolValue() ? "true" : "false");
      return;
    case LogAttr::Kind::Float:
      appendFloat(out, attr.floatValue());
      return;
  }
}

std::chrono::seconds localOffset(SysClock::time_point t) {
  std::time_t secs = SysClock::to_time_t(t);
  std::tm local{};
  // If localtime_r fails the offset is 0, and the time is written with Z.
  if (::localtime_r(&secs, &local) == nullptr) return std::chrono::seconds(0);
  // tm_gmtoff is in seconds east of UTC.
  return std::chrono::seconds(local.tm_gmtoff);
}

std::shared_ptr<Logger> initialLogger() {
  return std::make_shared<Logger>(LogLevel::Info, fdSink(STDERR_FILENO));
}

// The process-wide logger; `mu` guards `logger`.
struct DefaultLogger {
  std::mutex mu;
  std::shared_ptr<Logger> logger = initialLogger();
};

DefaultLogger& defaultSlot() {
  // A function-local static is initialised once, even when several threads reach it first.
  static DefaultLogger slot;
  return slot;
}

}  // namespace

std::string levelName(LogLevel level) {
  auto relative = [](std::string_view base, int delta) {
    // {:+d} always writes a sign, e.g. base INFO and delta 2 give "INFO+2".
    return delta == 0 ? std::string(base) : fmt::format("{}{:+d}", base, delta);
  };
  int v = static_cast<int>(level);
  // Each band names its distance from the base subtracted here (-4, 0, 4, 8); e.g. v = -2, below
  // Info, gives DEBUG+2.
  if (v < static_cast<int>(LogLevel::Info)) return relative("DEBUG", v - -4);
  if (v < static_cast<int>(LogLevel::Warn)) return relative("INFO", v);
  if (v < static_cast<int>(LogLevel::Error)) return relative("WARN", v - 4);
  return relative("ERROR", v - 8);
}

LogSink fdSink(int fd) {
  // The sink does not own the descriptor; it stays open after the sink is gone.
  return [fd](std::string_view record) { writeAll(fd, record); };
}

LogSink ownedFdSink(int fd) {
  // Shared ownership: every copy of the sink writes to one descriptor, which closes with the last
  // copy.
  auto owned = std::make_shared<OwnedFd>(fd);
  return [owned](std::string_view record) { writeAll(owned->fd, record); };
}

void appendRfc3339(std::string& out, SysClock::time_point t, std::chrono::seconds utcOffset) {
  using namespace std::chrono;
  // The offset is added to the UTC instant so the calendar fields read as local wall-clock time.
  const auto local = time_point_cast<nanoseconds>(t) + utcOffset;
  // floor rounds toward earlier times, so instants before 1970 still fall on the right day.
  const auto day = floor<days>(local);
  const year_month_day date{day};
  const hh_mm_ss clock{floor<nanoseconds>(local - day)};

  appendDigits(out, static_cast<int>(date.year()), 4);
  out.push_back('-');
  appendDigits(out, static_cast<unsigned>(date.month()), 2);
  out.push_back('-');
  appendDigits(out, static_cast<unsigned>(date.day()), 2);
  out.push_back('T');
  appendDigits(out, clock.hours().count(), 2);
  out.push_back(':');
  appendDigits(out, clock.minutes().count(), 2);
  out.push_back(':');
  appendDigits(out, clock.seconds().count(), 2);

  int64_t nanos = clock.subseconds().count();
  if (nanos != 0) {
    // Trailing zeros are stripped: 120000000 ns ends as nanos 12 at width 2, giving ".12". The
    // loop ends because nanos is not zero.
    int width = 9;
    while (nanos % 10 == 0) nanos /= 10, --width;
    out.push_back('.');
    appendDigits(out, nanos, width);
  }

  // The offset is cut to whole minutes; zero is written as Z.
  const int64_t offsetMinutes = duration_cast<minutes>(utcOffset).count();
  if (offsetMinutes == 0) {
    out.push_back('Z');
    return;
  }
  out.push_back(offsetMinutes < 0 ? '-' : '+');
  // Example: -330 minutes gives "-05:30".
  const int64_t absMinutes = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
  appendDigits(out, absMinutes / 60, 2);
  out.push_back(':');
  appendDigits(out, absMinutes % 60, 2);
}

Logger::Logger(LogLevel level, LogSink sink, LogClock clock)
    : level_(level), clock_(std::move(clock)), sink_(std::move(sink)) {}

void Logger::log(LogLevel level, std::string_view msg, std::span<const LogAttr> attrs) {
  if (!enabled(level)) return;
  // clock_, when set, stands in for the system clock.
  const SysClock::time_point now = clock_ ? clock_() : SysClock::now();

  // Reused on each call by the same thread to avoid allocating a buffer per record; cleared first.
  thread_local std::string record;
  record.clear();
  record.append("{\"time\":\"");
  appendRfc3339(record, now, localOffset(now));
  record.append("\",\"level\":\"");
  appendLevel(record, level);
  record.append("\",\"msg\":");
  appendJsonString(record, msg);
  for (const LogAttr& attr : attrs) {
    record.push_back(',');
    appendJsonString(record, attr.key());
    record.push_back(':');
    appendAttrValue(record, attr);
  }
  record.append("}\n");

  {
    // This logger never enters its sink from two threads at once, so records do not interleave.
    std::lock_guard lock(writeMu_);
    if (sink_) sink_(record);
  }
  // A buffer grown by a large record is let go instead of being kept by the thread.
  if (record.capacity() > kKeptBufferCapacity) std::string().swap(record);
}

std::shared_ptr<Logger> defaultLogger() {
  DefaultLogger& slot = defaultSlot();
  std::lock_guard lock(slot.mu);
  // The copy keeps the logger alive for the caller even if it is replaced meanwhile.
  return slot.logger;
}

void setDefaultLogger(std::shared_ptr<Logger> logger) {
  // Null resets to a new stderr logger at Info level.
  if (!logger) logger = initialLogger();
  DefaultLogger& slot = defaultSlot();
  std::shared_ptr<Logger> previous;
  {
    std::lock_guard lock(slot.mu);
    previous = std::exchange(slot.logger, std::move(logger));
  }
  // `previous` may own the last handle of a log file; it closes outside the lock.
}

}  // namespace orvane::core
