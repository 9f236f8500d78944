#pragma once

#include <cstdint>
#include <iostream>
#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"

namespace orvane::cmd {

struct ParseResult {
  // Set when the command must end at once with this exit status: 0 after
  // -h or -help, 2 after a flag error.
  std::optional<int> exitStatus;
  // The arguments after the flags.
  std::vector<std::string> rest;
};

// The variable a flag is bound to.
using FlagTarget = std::variant<std::string*, bool*, int*, int64_t*, double*, core::Duration*>;

// The flags of one command. Each flag is bound to a variable of the caller,
// which receives the default when the flag is defined and the given value
// when parse() meets the flag; the variable must outlive parse().
class FlagSet {
 public:
  // `name` is the command word shown in the usage listing; errors, the
  // listing and help go to `out`.
  explicit FlagSet(std::string name, std::ostream& out = std::cerr)
      : name_(std::move(name)), out_(&out) {}

  void String(std::string name, std::string value, std::string help, std::string* target);
  void Bool(std::string name, bool value, std::string help, bool* target);
  void Int(std::string name, int value, std::string help, int* target);
  void Int64(std::string name, int64_t value, std::string help, int64_t* target);
  void Float(std::string name, double value, std::string help, double* target);
  void Duration(std::string name, core::Duration value, std::string help, core::Duration* target);

  // Reads flags from `args` (the words after the command word) up to the
  // first non-flag word, a lone "-" or "--".
  [[nodiscard]] ParseResult parse(std::span<const std::string> args);

  // "Usage of <name>:" and one entry per flag, in lexical order.
  void printUsage() const;
  const std::string& name() const { return name_; }

 private:
  using Target = FlagTarget;
  struct Flag {
    std::string help;
    // Shown as "(default ...)" unless it is the zero value of the type.
    std::optional<std::string> shownDefault;
    Target target;
  };

  void define(std::string name, std::string help, std::optional<std::string> shownDefault,
              Target target);
  // One flag from the front of `args`. Returns false when the flags end;
  // sets `status` when parsing must stop with that exit status.
  bool parseOne(std::span<const std::string>& args, std::optional<int>& status);
  // Writes `message` and the usage listing; returns the exit status 2.
  int reportError(const std::string& message);

  std::string name_;
  std::ostream* out_;
  std::map<std::string, Flag, std::less<>> flags_;
};

// Value parsers of the flag kinds; errors read "parse error" or "value out of
// range". Integers take an optional sign and a 0x, 0o, 0b or 0 (octal) prefix.
core::Result<bool> parseBoolValue(std::string_view text);
core::Result<int64_t> parseIntValue(std::string_view text, int bits);
core::Result<double> parseFloatValue(std::string_view text);

// Shortest text that reads back as `value`, in %g layout: "0.5", "1e+06".
std::string formatFloatValue(double value);

}  // namespace orvane::cmd
