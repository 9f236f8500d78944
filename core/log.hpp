#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/json_text.hpp"

namespace orvane::core {

// Severities; other values print relative to the level below them ("INFO+2").
enum class LogLevel : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// "DEBUG", "INFO", "WARN", "ERROR", or e.g. "WARN-1" for values in between.
std::string levelName(LogLevel level);

// One key and value of a record. It views its key and text, so build it in the
// logging call itself, where every temporary outlives the write.
class LogAttr {
 public:
  enum class Kind { Text, Int, Uint, Bool, Float };

  LogAttr(std::string_view key, std::string_view text)
      : key_(key), kind_(Kind::Text), text_(text) {}
  LogAttr(std::string_view key, const std::string& text) : LogAttr(key, std::string_view(text)) {}
  LogAttr(std::string_view key, const char* text)
      : LogAttr(key, text == nullptr ? std::string_view() : std::string_view(text)) {}
  LogAttr(std::string_view key, bool value) : key_(key), kind_(Kind::Bool), bool_(value) {}
  template <std::signed_integral T>
  LogAttr(std::string_view key, T value) : key_(key), kind_(Kind::Int), int_(value) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) LogAttr(std::string_view key, T value)
      : key_(key), kind_(Kind::Uint), uint_(value) {}
  LogAttr(std::string_view key, double value) : key_(key), kind_(Kind::Float), float_(value) {}
  // Whole nanoseconds.
  LogAttr(std::string_view key, Duration value) : LogAttr(key, int64_t{value.count()}) {}
  // The error's message text.
  LogAttr(std::string_view key, const Error& err) : LogAttr(key, std::string_view(err.message())) {}

  std::string_view key() const { return key_; }
  Kind kind() const { return kind_; }
  std::string_view text() const { return text_; }
  int64_t intValue() const { return int_; }
  uint64_t uintValue() const { return uint_; }
  bool boolValue() const { return bool_; }
  double floatValue() const { return float_; }

 private:
  std::string_view key_;
  Kind kind_;
  std::string_view text_;
  union {
    int64_t int_ = 0;
    uint64_t uint_;
    bool bool_;
    double float_;
  };
};

// Receives each complete record: one JSON object and its newline.
using LogSink = std::function<void(std::string_view record)>;
using LogClock = std::function<std::chrono::system_clock::time_point()>;

// Writes to `fd`, which the caller keeps open (standard error, for one).
LogSink fdSink(int fd);
// Writes to `fd` and closes it when the last copy of the sink is gone.
LogSink ownedFdSink(int fd);

// Writes one JSON object per line: "time", "level", "msg", then the attributes
// in the order given. Records below the logger's level are dropped unformatted.
class Logger {
 public:
  // A null clock reads the system clock.
  Logger(LogLevel level, LogSink sink, LogClock clock = nullptr);

  LogLevel level() const { return level_; }
  bool enabled(LogLevel level) const { return level >= level_; }

  void log(LogLevel level, std::string_view msg, std::span<const LogAttr> attrs);
  void log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs = {}) {
    log(level, msg, std::span<const LogAttr>(attrs.begin(), attrs.size()));
  }
  void debug(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) {
    log(LogLevel::Debug, msg, attrs);
  }
  void info(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) {
    log(LogLevel::Info, msg, attrs);
  }
  void warn(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) {
    log(LogLevel::Warn, msg, attrs);
  }
  void error(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) {
    log(LogLevel::Error, msg, attrs);
  }

 private:
  const LogLevel level_;
  const LogClock clock_;
  // Guards calls of sink_, so that records from several threads never interleave.
  std::mutex writeMu_;
  LogSink sink_;
};

// The process-wide logger; until replaced, INFO to standard error. Passing
// nullptr restores that initial logger.
std::shared_ptr<Logger> defaultLogger();
void setDefaultLogger(std::shared_ptr<Logger> logger);

// Appends `t` as RFC 3339 with nanoseconds, trailing zeros of the fraction
// dropped, at the given offset east of UTC ("Z" for zero).
void appendRfc3339(std::string& out, std::chrono::system_clock::time_point t,
                   std::chrono::seconds utcOffset);

}  // namespace orvane::core
