/*
 * Parses signed sequences of number-and-unit pairs into a Duration and formats a Duration back as
 * hours, minutes and seconds or as one sub-second unit. Parsing accumulates each component as
 * unsigned nanoseconds bounded by the int64 maximum and applies the sign only at the end. kUnits
 * gives each accepted unit its size in nanoseconds. Formatting uses appendFraction to split the
 * low decimal digits off as a fraction.
 */
#include "core/duration.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <limits>

namespace orvane::core {

namespace {

struct Unit {
  std::string_view name;
  uint64_t nanos;
};

constexpr std::array<Unit, 8> kUnits{{
    {"ns", 1},
    {"us", 1'000},
    {"\xC2\xB5s", 1'000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1'000},  // U+03BC Greek mu
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
}};

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

Error invalid(std::string_view text) {
  return Error(fmt::format("time: invalid duration \"{}\"", text));
}

// Writes the fraction of v / 10^prec into the tail of buf (trailing zeros
// dropped) and returns v / 10^prec.
uint64_t appendFraction(std::string& out, uint64_t v, int prec) {
  std::string digits;
  bool significant = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    significant = significant || digit != 0;
    if (significant) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (significant) out = "." + digits + out;
  return v;
}

}  // namespace

Result<Duration> parseDuration(std::string_view text) {
  const std::string_view original = text;
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Only the exact text "0", after an optional sign, may omit the unit; "00" or "0.0" still need
  // one.
  if (text == "0") return Duration(0);
  if (text.empty()) return fail(invalid(original));

  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t total = 0;
  while (!text.empty()) {
    // Each component must open with a digit or '.', so a unit with no number, as in "h", is
    // rejected.
    if (!isDigit(text[0]) && text[0] != '.') return fail(invalid(original));
    // Integer part; overflow of the integer part is an error.
    uint64_t whole = 0;
    size_t i = 0;
    bool sawDigits = false;
    for (; i < text.size() && isDigit(text[i]); ++i) {
      // Rejects before multiplying: whole * 10 + digit would exceed kMax exactly when whole >
      // (kMax - digit) / 10.
      if (whole > (kMax - (text[i] - '0')) / 10) return fail(invalid(original));
      whole = whole * 10 + (text[i] - '0');
      sawDigits = true;
    }
    // Fraction: keep as many digits as fit, scale tracks the denominator.
    uint64_t fraction = 0;
    double scale = 1;
    if (i < text.size() && text[i] == '.') {
      ++i;
      bool overflow = false;
      for (; i < text.size() && isDigit(text[i]); ++i) {
        sawDigits = true;
        // Digits past what fits are still consumed, so they cost precision but never fail the
        // parse.
        if (overflow) continue;
        if (fraction > (kMax - (text[i] - '0')) / 10) {
          overflow = true;
          continue;
        }
        fraction = fraction * 10 + (text[i] - '0');
        scale *= 10;
      }
    }
    // A lone "." is rejected, while ".5s" and "5.s" are accepted.
    if (!sawDigits) return fail(invalid(original));
    text.remove_prefix(i);

    size_t unitLen = 0;
    while (unitLen < text.size() && text[unitLen] != '.' && !isDigit(text[unitLen])) ++unitLen;
    if (unitLen == 0) {
      return fail(Error(fmt::format("time: missing unit in duration \"{}\"", original)));
    }
    std::string_view unitName = text.substr(0, unitLen);
    text.remove_prefix(unitLen);
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      if (u.name == unitName) unit = &u;
    }
    if (unit == nullptr) {
      return fail(
          Error(fmt::format("time: unknown unit \"{}\" in duration \"{}\"", unitName, original)));
    }
    if (whole > kMax / unit->nanos) return fail(invalid(original));
    uint64_t value = whole * unit->nanos;
    if (fraction > 0) {
      // The fraction is scaled through a double, so for "1.5h": whole 1, fraction 5, scale 10,
      // value = 3600000000000 + 5 * 360000000000 = 5400000000000.
      value += static_cast<uint64_t>(static_cast<double>(fraction) *
                                     (static_cast<double>(unit->nanos) / scale));
      if (value > kMax) return fail(invalid(original));
    }
    total += value;
    // Both total and value are at most kMax before this addition, so their sum cannot wrap a
    // uint64 ahead of this check.
    if (total > kMax) return fail(invalid(original));
  }
  int64_t signedTotal = static_cast<int64_t>(total);
  // total is at most the int64 maximum, so negating it cannot overflow; the int64 minimum itself
  // is therefore not parseable.
  return Duration(negative ? -signedTotal : signedTotal);
}

std::string formatDuration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool negative = n < 0;
  // Negating in unsigned arithmetic also gives the right magnitude for the int64 minimum.
  uint64_t u = negative ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);

  std::string out;
  if (u < 1'000'000'000) {
    // Below one second a single unit is used, with a fraction.
    if (u < 1'000) {
      out = fmt::format("{}ns", u);
    } else if (u < 1'000'000) {
      std::string frac;
      // For 1500ns: the three low digits 0, 0, 5 give the fraction ".5" and leave 1 as the whole
      // part.
      uint64_t whole = appendFraction(frac, u, 3);
      out = fmt::format("{}{}\xC2\xB5s", whole, frac);
    } else {
      std::string frac;
      uint64_t whole = appendFraction(frac, u, 6);
      out = fmt::format("{}{}ms", whole, frac);
    }
  } else {
    std::string frac;
    uint64_t secs = appendFraction(frac, u, 9);
    // For 90s, secs is 90: this writes "30s", and mins 1 prepends "1m", giving "1m30s"; hours
    // appear only from 3600s on.
    out = fmt::format("{}{}s", secs % 60, frac);
    uint64_t mins = secs / 60;
    if (mins > 0) {
      out = fmt::format("{}m", mins % 60) + out;
      uint64_t hours = mins / 60;
      if (hours > 0) out = fmt::format("{}h", hours) + out;
    }
  }
  return negative ? "-" + out : out;
}

}  // namespace orvane::core
