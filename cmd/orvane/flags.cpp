/*
 * Parses command-line flags in the style of Go's flag package. Each registration stores the
 * variable's pointer in flags_, together with the help text and the default shown in usage. parse
 * then walks the words, writing values through those pointers. Integers accept 0b, 0o, 0x and
 * leading-zero octal, with underscores between digits. Floats follow Go's literal syntax and are
 * read by strtod, and durations go to core::parseDuration. An error, or -help or -h, prints the
 * usage to out_ and ends parsing with exit status 2 or 0, leaving rest empty; otherwise rest holds
 * the words after the flags.
 */
#include "cmd/orvane/flags.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/duration.hpp"
#include "core/text.hpp"

namespace orvane::cmd {

namespace {

core::Error parseError() {
  return core::Error("parse error");
}
core::Error rangeError() {
  return core::Error("value out of range");
}

// ASCII only and independent of the locale.
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
bool isDecimal(char c) {
  return c >= '0' && c <= '9';
}
bool isHex(char c) {
  return isDecimal(c) || (lower(c) >= 'a' && lower(c) <= 'f');
}

// Letters map to 10 through 35 and anything else to 99, so every base check rejects them; '_'
// never reaches here from parseMagnitude.
int digitValue(char c) {
  if (isDecimal(c)) return c - '0';
  if (lower(c) >= 'a' && lower(c) <= 'z') return lower(c) - 'a' + 10;
  return 99;
}

bool startsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    // Only `text` is folded, so `prefix` must already be lower case.
    if (lower(text[i]) != prefix[i]) return false;
  }
  return true;
}

// Underscores may only separate digits, or follow a base prefix, as in 1_000
// or 0x_ff.
bool underscoresWellPlaced(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' other
  size_t i = 0;
  bool hex = false;
  // A base prefix counts as a digit, so "0x_ff" passes. A plain leading zero is also a digit, so
  // "0_7" passes.
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    // Outside hex, letters fall to the last branch, so the underscore in "1_e5" is rejected.
    if (isDecimal(s[i]) || (hex && isHex(s[i]))) {
      saw = '0';
    } else if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  // A trailing underscore, as in "1_", is rejected.
  return saw != '_';
}

core::Result<uint64_t> parseMagnitude(std::string_view s) {
  if (s.empty()) return core::fail(parseError());
  const std::string_view original = s;
  int base = 10;
  if (s[0] == '0') {
    // A marker needs at least one digit after it. "0x" alone takes the plain-zero branch, leaves
    // "x" as an octal digit, and fails there.
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2, s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16, s.remove_prefix(2);
    } else {
      // Any other leading zero means octal, so "017" is 15; "0" alone leaves nothing to read and
      // gives 0.
      base = 8, s.remove_prefix(1);
    }
  }
  uint64_t value = 0;
  bool underscores = false;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    int digit = digitValue(c);
    if (digit >= base) return core::fail(parseError());
    // Tests value*base+digit <= max before computing it. In base 10, value 1844674407370955161
    // with digit 6 exceeds (max-6)/10 = 1844674407370955160 and gives a range error; digit 5 still
    // fits, giving max exactly.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / base) {
      return core::fail(rangeError());
    }
    value = value * base + digit;
  }
  // The loop skips underscores anywhere, so their placement is checked afterwards on the whole
  // text, prefix included.
  if (underscores && !underscoresWellPlaced(original)) return core::fail(parseError());
  return value;
}

// Go's floating-point literal syntax: decimal digits with an optional point
// and e exponent, or 0x hex digits with a mandatory p exponent; underscores
// between digits; or inf, infinity, nan in any case.
bool isFloatSyntax(std::string_view s) {
  bool signed_ = !s.empty() && (s[0] == '+' || s[0] == '-');
  if (signed_) s.remove_prefix(1);
  // After "inf", only exactly "inf" or "infinity" pass, in any case and with or without a sign.
  if (startsWithIgnoreCase(s, "inf"))
    return s.size() == 3 || (s.size() == 8 && startsWithIgnoreCase(s, "infinity"));
  // NaN is accepted only without a sign.
  if (!signed_ && s.size() == 3 && startsWithIgnoreCase(s, "nan")) return true;

  bool hex = s.size() >= 2 && s[0] == '0' && lower(s[1]) == 'x';
  size_t i = hex ? 2 : 0;
  bool digits = false;
  bool point = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') continue;
    // Only the first point belongs to the mantissa; in "1.2.3", the second one stops the loop and
    // then fails as not an exponent mark.
    if (c == '.' && !point) {
      point = true;
    } else if (hex ? isHex(c) : isDecimal(c)) {
      digits = true;
    } else {
      break;
    }
  }
  if (!digits) return false;
  const char exponentMark = hex ? 'p' : 'e';
  // A decimal number may end here, but a hex mantissa such as "0x1.8" must have a p exponent.
  if (i == s.size()) return !hex;
  if (lower(s[i]) != exponentMark) return false;
  ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool expDigits = false;
  for (; i < s.size(); ++i) {
    if (s[i] == '_') continue;
    if (!isDecimal(s[i])) return false;
    expDigits = true;
  }
  return expDigits;
}

// Continuation lines of a help text keep its indentation.
void appendHelp(std::string& out, std::string_view help) {
  for (size_t nl; (nl = help.find('\n')) != std::string_view::npos; help.remove_prefix(nl + 1)) {
    out.append(help.substr(0, nl)).append("\n    \t");
  }
  out.append(help);
}

}  // namespace

core::Result<bool> parseBoolValue(std::string_view text) {
  for (std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == no) return false;
  }
  return core::fail(parseError());
}

core::Result<int64_t> parseIntValue(std::string_view text, int bits) {
  bool negative = false;
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  core::Result<uint64_t> magnitude = parseMagnitude(digits);
  if (!magnitude) return core::fail(magnitude.error());
  // For 32 bits, the limit is 2147483648: a negative magnitude may reach it (-2147483648), but a
  // positive one must stay below it.
  const uint64_t limit = uint64_t{1} << (bits - 1);
  if (negative ? *magnitude > limit : *magnitude >= limit) return core::fail(rangeError());
  // Negating in unsigned arithmetic wraps, so the cast gives the right value even for the minimum,
  // where negating a signed value would overflow.
  return negative ? static_cast<int64_t>(0 - *magnitude) : static_cast<int64_t>(*magnitude);
}

core::Result<double> parseFloatValue(std::string_view text) {
  if (!isFloatSyntax(text)) return core::fail(parseError());
  if (text.find('_') != std::string_view::npos && !underscoresWellPlaced(text)) {
    return core::fail(parseError());
  }
  std::string clean;
  for (char c : text) {
    if (c != '_') clean.push_back(c);
  }
  // strtod covers every form the syntax check lets through (the program never
  // changes its C locale), and tells overflow from underflow.
  errno = 0;
  char* end = nullptr;
  double value = std::strtod(clean.c_str(), &end);
  if (end != clean.c_str() + clean.size()) return core::fail(parseError());
  // ERANGE with a finite result is underflow, and the small value strtod returns is kept. Only an
  // infinite result is out of range; a literal "inf" sets no ERANGE and passes.
  if (errno == ERANGE && std::isinf(value)) return core::fail(rangeError());
  return value;
}

std::string formatFloatValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // With no precision given, to_chars gives the shortest digits that read back to the same double.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view scientific(buf, static_cast<size_t>(end - buf));
  int exponent = 0;
  std::string_view expText = scientific.substr(scientific.find('e') + 1);
  // The exponent text looks like "+06" or "-05"; from_chars accepts '-' but not '+', so a leading
  // '+' is skipped.
  std::from_chars(expText.data() + (expText[0] == '+' ? 1 : 0), expText.data() + expText.size(),
                  exponent);
  // Exponent form outside [1e-4, 1e6), as %g does for the shortest digits.
  if (exponent < -4 || exponent >= 6) return std::string(scientific);
  auto [fixedEnd, fixedEc] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, fixedEnd);
}

namespace {

// Stores `text` in a non-boolean flag's variable, parsed for its kind.
core::Status assignValue(const FlagTarget& target, std::string_view text) {
  // parseOne handles bool flags before calling this; for bool* no branch matches and nothing is
  // stored.
  return std::visit(
      [&](auto* variable) -> core::Status {
        using T = std::remove_pointer_t<decltype(variable)>;
        if constexpr (std::is_same_v<T, std::string>) {
          *variable = std::string(text);
        } else if constexpr (std::is_same_v<T, int> || std::is_same_v<T, int64_t>) {
          // The width in bits of T sets the range that parseIntValue enforces.
          core::Result<int64_t> parsed = parseIntValue(text, sizeof(T) * 8);
          if (!parsed) return core::fail(parsed.error());
          *variable = static_cast<T>(*parsed);
        } else if constexpr (std::is_same_v<T, double>) {
          core::Result<double> parsed = parseFloatValue(text);
          if (!parsed) return core::fail(parsed.error());
          *variable = *parsed;
        } else if constexpr (std::is_same_v<T, core::Duration>) {
          // Whatever the duration parser objects to reads as a parse error.
          core::Result<core::Duration> parsed = core::parseDuration(text);
          if (!parsed) return core::fail(core::Error("parse error"));
          *variable = *parsed;
        }
        return {};
      },
      target);
}

}  // namespace

void FlagSet::String(std::string name, std::string value, std::string help, std::string* target) {
  std::optional<std::string> shown;
  // An empty default shows no "(default ...)" in usage; any other default is shown quoted.
  if (!value.empty()) shown = core::quote(value);
  *target = std::move(value);
  define(std::move(name), std::move(help), std::move(shown), target);
}

void FlagSet::Bool(std::string name, bool value, std::string help, bool* target) {
  *target = value;
  // Each kind shows its default only when it differs from the zero value: true, nonzero,
  // non-empty, or a float formatted other than "0".
  define(std::move(name), std::move(help),
         value ? std::optional<std::string>("true") : std::nullopt, target);
}

void FlagSet::Int(std::string name, int value, std::string help, int* target) {
  *target = value;
  define(std::move(name), std::move(help),
         value != 0 ? std::optional(fmt::format("{}", value)) : std::nullopt, target);
}

void FlagSet::Int64(std::string name, int64_t value, std::string help, int64_t* target) {
  *target = value;
  define(std::move(name), std::move(help),
         value != 0 ? std::optional(fmt::format("{}", value)) : std::nullopt, target);
}

void FlagSet::Float(std::string name, double value, std::string help, double* target) {
  *target = value;
  std::string text = formatFloatValue(value);
  define(std::move(name), std::move(help),
         text != "0" ? std::optional(std::move(text)) : std::nullopt, target);
}

void FlagSet::Duration(std::string name, core::Duration value, std::string help,
                       core::Duration* target) {
  *target = value;
  define(std::move(name), std::move(help),
         value.count() != 0 ? std::optional(core::formatDuration(value)) : std::nullopt, target);
}

void FlagSet::define(std::string name, std::string help, std::optional<std::string> shownDefault,
                     Target target) {
  // Defining the same name again replaces the earlier flag.
  flags_.insert_or_assign(std::move(name), Flag{std::move(help), std::move(shownDefault), target});
}

ParseResult FlagSet::parse(std::span<const std::string> args) {
  ParseResult result;
  while (parseOne(args, result.exitStatus)) {
  }
  // After an error or help, rest stays empty, since the caller is expected to exit.
  if (!result.exitStatus) result.rest.assign(args.begin(), args.end());
  return result;
}

bool FlagSet::parseOne(std::span<const std::string>& args, std::optional<int>& status) {
  if (args.empty()) return false;
  const std::string& word = args.front();
  // A word that is "-" alone, or that does not start with '-', ends the flags and stays in rest.
  if (word.size() < 2 || word[0] != '-') return false;
  size_t hyphens = word[1] == '-' ? 2 : 1;
  if (word == "--") {
    args = args.subspan(1);
    return false;
  }
  std::string_view name = std::string_view(word).substr(hyphens);
  // Rejects forms such as "---x", "-=x" and "--=x".
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    status = reportError("bad flag syntax: " + word);
    return false;
  }
  args = args.subspan(1);

  std::optional<std::string_view> value;
  if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
    // The name ends at the first '='; "-n=" gives an empty value, which differs from having no
    // value.
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
  }

  auto flag = flags_.find(name);
  if (flag == flags_.end()) {
    // "help" and "h" are built in only while no flag of that name is defined.
    if (name == "help" || name == "h") {
      printUsage();
      status = 0;
      return false;
    }
    status = reportError(fmt::format("flag provided but not defined: -{}", name));
    return false;
  }

  if (bool** target = std::get_if<bool*>(&flag->second.target)) {
    // A bool flag never takes the next word: "-v false" sets v to true and leaves "false" as the
    // first word of rest.
    core::Result<bool> parsed = value ? parseBoolValue(*value) : core::Result<bool>(true);
    if (!parsed) {
      status = reportError(fmt::format("invalid boolean value {} for -{}: {}", core::quote(*value),
                                       name, parsed.error().message()));
      return false;
    }
    **target = *parsed;
    return true;
  }

  // Other flags take the next word whatever it looks like, so "-n -5" sets n to -5.
  if (!value && !args.empty()) {
    value = args.front();
    args = args.subspan(1);
  }
  if (!value) {
    status = reportError(fmt::format("flag needs an argument: -{}", name));
    return false;
  }

  core::Status set = assignValue(flag->second.target, *value);
  if (!set) {
    status = reportError(fmt::format("invalid value {} for flag -{}: {}", core::quote(*value), name,
                                     set.error().message()));
    return false;
  }
  return true;
}

int FlagSet::reportError(const std::string& message) {
  *out_ << message << '\n';
  printUsage();
  // 2 becomes the exit status in ParseResult.
  return 2;
}

void FlagSet::printUsage() const {
  std::string text = fmt::format("Usage of {}:\n", name_);
  for (const auto& [name, flag] : flags_) {
    // Bool flags show no type, since they take no argument word.
    std::string_view type = std::visit(
        [](auto* target) -> std::string_view {
          using T = std::remove_pointer_t<decltype(target)>;
          if constexpr (std::is_same_v<T, std::string>) return " string";
          if constexpr (std::is_same_v<T, bool>) return "";
          if constexpr (std::is_same_v<T, int> || std::is_same_v<T, int64_t>) return " int";
          if constexpr (std::is_same_v<T, double>) return " float";
          return " duration";
        },
        flag.target);
    // The four spaces and tab set the indent that appendHelp repeats on each continuation line.
    text += fmt::format("  -{}{}\n    \t", name, type);
    appendHelp(text, flag.help);
    // shownDefault is set only when the registration method chose to display one.
    if (flag.shownDefault) text += fmt::format(" (default {})", *flag.shownDefault);
    text += '\n';
  }
  *out_ << text << std::flush;
}

}  // namespace orvane::cmd
