/*
 * Exercises FlagSet, the command-line flag parser, through one flag of each kind bound into a
 * Values struct. Each check builds a fresh FlagSet that writes to a string stream, so its usage or
 * error text can be compared exactly, then reads back the bound variables and the ParseResult.
 * Value cases compare the whole Values against the defaults with a single change and list the
 * words left unparsed. Error cases expect the message, then the complete usage text, then exit
 * status 2. Separate tests cover usage formatting, the built-in help flags and a help flag the
 * caller defines.
 */
#include "cmd/orvane/flags.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <sstream>

namespace orvane::cmd {
namespace {

using namespace std::chrono_literals;

// One variable per flag kind, bound by bindAll().
struct Values {
  // Plain zero values; the flag defaults that differ from them live in defaults().
  std::string addr;
  std::string config;
  bool daemon = false;
  bool gzip = false;
  int maxConnections = 0;
  int64_t maxRequestSize = 0;
  double rate = 0;
  core::Duration shutdownTimeout{};

  // Memberwise equality lets one EXPECT_EQ compare every bound field at once, including the
  // duration.
  bool operator==(const Values&) const = default;
};

// Registers flags in an arbitrary order; the usage test expects them listed sorted by name
// regardless.
void bindAll(FlagSet& fs, Values& v) {
  fs.String("addr", ":8080", "WebDAV listen address", &v.addr);
  fs.String("config", "", "Path to JSON config file", &v.config);
  fs.Bool("daemon", false, "Run as background daemon", &v.daemon);
  fs.Bool("gzip", true, "Enable gzip compression", &v.gzip);
  fs.Int("max-connections", 0, "Max concurrent connections (0 = unlimited)", &v.maxConnections);
  fs.Int64("max-request-size", 0, "Max request body bytes", &v.maxRequestSize);
  fs.Float("rate", 0, "Requests per second", &v.rate);
  fs.Duration("shutdown-timeout", 30s, "Graceful shutdown timeout", &v.shutdownTimeout);
}

// Mirrors only the non-zero defaults given in bindAll (addr, gzip, shutdown-timeout); changing a
// default there means changing it here too, or every value case fails.
Values defaults() {
  Values v;
  v.addr = ":8080";
  v.gzip = true;
  v.shutdownTimeout = 30s;
  return v;
}

// Copies the defaults and applies the lambda, so each table row states only the field it expects
// to differ.
template <typename Change>
Values defaultsWith(Change change) {
  Values v = defaults();
  change(v);
  return v;
}

// A default is printed only when it is non-zero: gzip shows "true" and addr its quoted text, while
// daemon, config, the ints and rate show none. A bool flag gets no type word after its name.
const std::string kUsage =
    "Usage of webdav:\n"
    "  -addr string\n"
    "    \tWebDAV listen address (default \":8080\")\n"
    "  -config string\n"
    "    \tPath to JSON config file\n"
    "  -daemon\n"
    "    \tRun as background daemon\n"
    "  -gzip\n"
    "    \tEnable gzip compression (default true)\n"
    "  -max-connections int\n"
    "    \tMax concurrent connections (0 = unlimited)\n"
    "  -max-request-size int\n"
    "    \tMax request body bytes\n"
    "  -rate float\n"
    "    \tRequests per second\n"
    "  -shutdown-timeout duration\n"
    "    \tGraceful shutdown timeout (default 30s)\n";

// Everything one parse leaves behind: the bound values, the status and remaining words, and
// whatever was printed.
struct Outcome {
  Values values;
  ParseResult result;
  std::string output;
};

// A new FlagSet per call keeps flags and output from leaking between cases; the bound pointers
// target outcome.values, so parsing fills the struct that is returned.
Outcome parse(std::vector<std::string> args) {
  std::ostringstream out;
  Outcome outcome;
  FlagSet fs("webdav", out);
  bindAll(fs, outcome.values);
  outcome.result = fs.parse(args);
  outcome.output = out.str();
  return outcome;
}

TEST(FlagSetTest, UsageListsFlagsInLexicalOrderWithNonZeroDefaults) {
  std::ostringstream out;
  Values v;
  FlagSet fs("webdav", out);
  bindAll(fs, v);
  fs.printUsage();
  EXPECT_EQ(out.str(), kUsage);
}

// Expected formatting: string defaults are quoted with their quotes and tab escaped; a multi-line
// usage puts the indent and tab before each line; 90s prints as 1m30s, 1e6 as 1e+06, and negative
// zero still shows as -0, while the false bool shows no default.
TEST(FlagSetTest, UsageShowsDefaultsOfEveryKind) {
  std::ostringstream out;
  FlagSet fs("demo", out);
  std::string s;
  bool b;
  int i;
  int64_t l;
  double f, g, zero;
  core::Duration d;
  fs.String("s", "say \"hi\"\tnow", "text", &s);
  fs.Bool("b", false, "two\nlines", &b);
  fs.Int("i", -7, "int", &i);
  fs.Int64("l", 1 << 20, "int64", &l);
  fs.Float("f", 2.5, "float", &f);
  fs.Float("g", 1e6, "big float", &g);
  fs.Float("z", -0.0, "negative zero", &zero);
  fs.Duration("d", 90s, "duration", &d);
  fs.printUsage();
  EXPECT_EQ(out.str(),
            "Usage of demo:\n"
            "  -b\n    \ttwo\n    \tlines\n"
            "  -d duration\n    \tduration (default 1m30s)\n"
            "  -f float\n    \tfloat (default 2.5)\n"
            "  -g float\n    \tbig float (default 1e+06)\n"
            "  -i int\n    \tint (default -7)\n"
            "  -l int\n    \tint64 (default 1048576)\n"
            "  -s string\n    \ttext (default \"say \\\"hi\\\"\\tnow\")\n"
            "  -z float\n    \tnegative zero (default -0)\n");
  // Registration alone has already stored each default into its variable; printing usage leaves
  // them as they are.
  EXPECT_EQ(s, "say \"hi\"\tnow");
  EXPECT_EQ(d, 90s);
}

// rest holds the words the parser stops at, empty unless a case sets it.
struct ValueCase {
  std::string name;
  std::vector<std::string> args;
  Values want;
  std::vector<std::string> rest = {};
};

// Printing only the name keeps gtest failure messages readable instead of dumping the struct's
// bytes.
void PrintTo(const ValueCase& c, std::ostream* os) {
  *os << c.name;
}

class FlagValueTest : public testing::TestWithParam<ValueCase> {};

// Success means no exit status, nothing printed, the exact Values expected and the expected
// leftover words.
TEST_P(FlagValueTest, SetsValues) {
  const ValueCase& c = GetParam();
  Outcome got = parse(c.args);
  EXPECT_EQ(got.result.exitStatus, std::nullopt) << got.output;
  EXPECT_EQ(got.output, "");
  EXPECT_EQ(got.values, c.want);
  EXPECT_EQ(got.result.rest, c.rest);
}

const ValueCase kValueCases[] = {
    {"NoArgs", {}, defaults()},
    {"OneHyphenEquals", {"-addr=:9000"}, defaultsWith([](Values& v) { v.addr = ":9000"; })},
    {"TwoHyphensSeparate", {"--addr", ":9000"}, defaultsWith([](Values& v) { v.addr = ":9000"; })},
    {"ValueMayHoldEquals", {"-config=a=b"}, defaultsWith([](Values& v) { v.config = "a=b"; })},
    {"SeparateValueMayStartWithHyphen", {"-addr", "-daemon"}, defaultsWith([](Values& v) {
       // A non-bool flag takes the next word as its value even when it looks like a flag, so
       // daemon stays false here.
       v.addr = "-daemon";
     })},
    {"EmptyTextValue", {"-addr="}, defaultsWith([](Values& v) { v.addr = ""; })},
    {"LaterFlagWins", {"-addr", "a", "-addr", "b"}, defaultsWith([](Values& v) { v.addr = "b"; })},
    {"BoolAlone", {"-daemon"}, defaultsWith([](Values& v) { v.daemon = true; })},
    {"BoolTwoHyphens", {"--daemon"}, defaultsWith([](Values& v) { v.daemon = true; })},
    {"BoolFalseClearsDefaultTrue", {"-gzip=false"}, defaultsWith([](Values& v) {
       // A bool only takes a value through "="; a following word like "false" is not consumed and
       // becomes the first leftover word, as BoolTakesNoSeparateValue shows.
       v.gzip = false;
     })},
    {"BoolOne", {"-daemon=1"}, defaultsWith([](Values& v) { v.daemon = true; })},
    {"BoolLowerT", {"-daemon=t"}, defaultsWith([](Values& v) { v.daemon = true; })},
    {"BoolUpperT", {"-daemon=T"}, defaultsWith([](Values& v) { v.daemon = true; })},
    {"BoolTRUE", {"-daemon=TRUE"}, defaultsWith([](Values& v) { v.daemon = true; })},
    {"BoolTitleTrue", {"-daemon=True"}, defaultsWith([](Values& v) { v.daemon = true; })},
    {"BoolZero", {"-gzip=0"}, defaultsWith([](Values& v) { v.gzip = false; })},
    {"BoolLowerF", {"-gzip=f"}, defaultsWith([](Values& v) { v.gzip = false; })},
    {"BoolUpperF", {"-gzip=F"}, defaultsWith([](Values& v) { v.gzip = false; })},
    {"BoolFALSE", {"-gzip=FALSE"}, defaultsWith([](Values& v) { v.gzip = false; })},
    {"BoolTitleFalse", {"-gzip=False"}, defaultsWith([](Values& v) { v.gzip = false; })},
    {"BoolTakesNoSeparateValue", {"-gzip", "false"}, defaults(), {"false"}},
    {"IntDecimal", {"-max-connections", "42"}, defaultsWith([](Values& v) {
       // Ints accept base prefixes and single underscores: 0x1F is 31, 010 is octal 8, 0b101 is 5,
       // 1_000 is 1000.
       v.maxConnections = 42;
     })},
    {"IntHex", {"-max-connections=0x1F"}, defaultsWith([](Values& v) { v.maxConnections = 31; })},
    {"IntOctal", {"-max-connections=010"}, defaultsWith([](Values& v) { v.maxConnections = 8; })},
    {"IntBinary", {"-max-connections=0b101"}, defaultsWith([](Values& v) {
       v.maxConnections = 5;
     })},
    {"IntNegative", {"-max-connections=-12"}, defaultsWith([](Values& v) {
       v.maxConnections = -12;
     })},
    {"IntPlus", {"-max-connections=+7"}, defaultsWith([](Values& v) { v.maxConnections = 7; })},
    {"IntZero", {"-max-connections=0"}, defaults()},
    {"IntMin", {"-max-connections=-2147483648"}, defaultsWith([](Values& v) {
       // The 32-bit limits parse exactly; one past either end is the out-of-range error in the
       // error table.
       v.maxConnections = -2147483648;
     })},
    {"IntMax", {"-max-connections=2147483647"}, defaultsWith([](Values& v) {
       v.maxConnections = 2147483647;
     })},
    {"IntUnderscores", {"-max-connections=1_000"}, defaultsWith([](Values& v) {
       v.maxConnections = 1000;
     })},
    {"Int64Max", {"-max-request-size=9223372036854775807"}, defaultsWith([](Values& v) {
       // The int64 flag holds the full 64-bit range, and its hex prefix may be upper case, as in
       // 0X7f for 127.
       v.maxRequestSize = INT64_MAX;
     })},
    {"Int64Min", {"-max-request-size=-9223372036854775808"}, defaultsWith([](Values& v) {
       v.maxRequestSize = INT64_MIN;
     })},
    {"Int64HexUpper", {"-max-request-size=0X7f"}, defaultsWith([](Values& v) {
       v.maxRequestSize = 127;
     })},
    {"FloatDecimal", {"-rate=1.5"}, defaultsWith([](Values& v) { v.rate = 1.5; })},
    {"FloatExponent", {"-rate", "-2e3"}, defaultsWith([](Values& v) { v.rate = -2000; })},
    {"FloatUpperExponent", {"-rate=1E-2"}, defaultsWith([](Values& v) { v.rate = 0.01; })},
    {"FloatLeadingPoint", {"-rate=.5"}, defaultsWith([](Values& v) { v.rate = 0.5; })},
    {"FloatTrailingPoint", {"-rate=5."}, defaultsWith([](Values& v) { v.rate = 5; })},
    {"FloatInteger", {"-rate=12"}, defaultsWith([](Values& v) { v.rate = 12; })},
    {"FloatHex", {"-rate=0x1p-2"}, defaultsWith([](Values& v) { v.rate = 0.25; })},
    {"FloatInfinity", {"-rate=+Inf"}, defaultsWith([](Values& v) { v.rate = INFINITY; })},
    {"FloatUnderflowIsZero", {"-rate=1e-400"}, defaults()},
    {"DurationCompound", {"-shutdown-timeout=1m30s"}, defaultsWith([](Values& v) {
       // Durations need a unit, except for a bare 0: 1m30s is 90s and 1.5h is 90 minutes, while
       // "10" alone is a parse error.
       v.shutdownTimeout = 90s;
     })},
    {"DurationFraction", {"-shutdown-timeout", "1.5h"}, defaultsWith([](Values& v) {
       v.shutdownTimeout = 90min;
     })},
    {"DurationBareZero", {"-shutdown-timeout=0"}, defaultsWith([](Values& v) {
       v.shutdownTimeout = 0s;
     })},
    {"DurationNegative", {"-shutdown-timeout=-300ms"}, defaultsWith([](Values& v) {
       // A leading minus gives a negative duration. The cases below show parsing stops at the
       // first non-flag word, at a lone "-" or an empty word, and after "--", which is itself
       // dropped.
       v.shutdownTimeout = -300ms;
     })},
    {"StopsAtFirstNonFlag",
     {"-daemon", "file", "-addr", ":1"},
     defaultsWith([](Values& v) { v.daemon = true; }),
     {"file", "-addr", ":1"}},
    {"StopsAtLoneHyphen", {"-", "-daemon"}, defaults(), {"-", "-daemon"}},
    {"StopsAfterDoubleHyphen", {"--", "-daemon"}, defaults(), {"-daemon"}},
    {"DoubleHyphenAfterFlags",
     {"-daemon", "--", "x"},
     defaultsWith([](Values& v) { v.daemon = true; }),
     {"x"}},
    {"EmptyWordStops", {"", "-daemon"}, defaults(), {"", "-daemon"}},
};

// Case names become test names, so each must be a valid gtest name.
INSTANTIATE_TEST_SUITE_P(FlagParse, FlagValueTest, testing::ValuesIn(kValueCases),
                         [](const auto& info) { return info.param.name; });

struct ErrorCase {
  std::string name;
  std::vector<std::string> args;
  std::string wantError;
};

void PrintTo(const ErrorCase& c, std::ostream* os) {
  *os << c.name;
}

class FlagErrorTest : public testing::TestWithParam<ErrorCase> {};

// Every failure prints one message line, then the full usage, and sets exit status 2.
TEST_P(FlagErrorTest, ReportsErrorAndUsageWithStatus2) {
  const ErrorCase& c = GetParam();
  Outcome got = parse(c.args);
  EXPECT_EQ(got.result.exitStatus, 2);
  EXPECT_EQ(got.output, c.wantError + "\n" + kUsage);
}

// Undefined names are reported with one hyphen and without their "=value", and are case sensitive.
// Bools accept only the forms in the value table, so "yes" and "" fail. Ints separate a parse
// error such as "08", "0x" or "1__0" from a range error. Floats need a p exponent in hex and
// overflow on 1e400, while 1e-400 quietly becomes zero. The offending value is quoted with its
// quotes escaped.
const ErrorCase kErrorCases[] = {
    {"Undefined", {"-nope"}, "flag provided but not defined: -nope"},
    {"UndefinedWithValue", {"--nope=1"}, "flag provided but not defined: -nope"},
    {"UndefinedAfterGoodFlag", {"-daemon", "-x"}, "flag provided but not defined: -x"},
    {"FlagNamesAreCaseSensitive", {"-Addr=x"}, "flag provided but not defined: -Addr"},
    {"MissingValue", {"-addr"}, "flag needs an argument: -addr"},
    {"MissingDurationValue", {"--shutdown-timeout"}, "flag needs an argument: -shutdown-timeout"},
    {"ThreeHyphens", {"---x"}, "bad flag syntax: ---x"},
    {"EqualsFirst", {"-=x"}, "bad flag syntax: -=x"},
    {"TwoHyphensEqualsFirst", {"--=x"}, "bad flag syntax: --=x"},
    {"BadBool", {"-daemon=x"}, "invalid boolean value \"x\" for -daemon: parse error"},
    {"BadBoolYes", {"-daemon=yes"}, "invalid boolean value \"yes\" for -daemon: parse error"},
    {"EmptyBool", {"-daemon="}, "invalid boolean value \"\" for -daemon: parse error"},
    {"IntText",
     {"-max-connections=abc"},
     "invalid value \"abc\" for flag -max-connections: parse error"},
    {"IntFraction",
     {"-max-connections=1.5"},
     "invalid value \"1.5\" for flag -max-connections: parse error"},
    {"IntEmpty",
     {"-max-connections="},
     "invalid value \"\" for flag -max-connections: parse error"},
    {"IntBadOctal",
     {"-max-connections=08"},
     "invalid value \"08\" for flag -max-connections: parse error"},
    {"IntBarePrefix",
     {"-max-connections=0x"},
     "invalid value \"0x\" for flag -max-connections: parse error"},
    {"IntLoneSign",
     {"-max-connections=-"},
     "invalid value \"-\" for flag -max-connections: parse error"},
    {"IntDoubleUnderscore",
     {"-max-connections=1__0"},
     "invalid value \"1__0\" for flag -max-connections: parse error"},
    {"IntAboveRange",
     {"-max-connections", "2147483648"},
     "invalid value \"2147483648\" for flag -max-connections: value out of range"},
    {"IntBelowRange",
     {"-max-connections=-2147483649"},
     "invalid value \"-2147483649\" for flag -max-connections: value out of range"},
    {"Int64AboveRange",
     {"-max-request-size=9223372036854775808"},
     "invalid value \"9223372036854775808\" for flag -max-request-size: value out of range"},
    {"Int64BeyondUnsigned",
     {"-max-request-size=99999999999999999999"},
     "invalid value \"99999999999999999999\" for flag -max-request-size: value out of range"},
    {"FloatText", {"-rate=abc"}, "invalid value \"abc\" for flag -rate: parse error"},
    {"FloatTrailingText", {"-rate=1.5x"}, "invalid value \"1.5x\" for flag -rate: parse error"},
    {"FloatBareExponent", {"-rate=1e"}, "invalid value \"1e\" for flag -rate: parse error"},
    {"FloatHexWithoutExponent",
     {"-rate=0x10"},
     "invalid value \"0x10\" for flag -rate: parse error"},
    {"FloatOverflow",
     {"-rate=1e400"},
     "invalid value \"1e400\" for flag -rate: value out of range"},
    {"DurationWithoutUnit",
     {"-shutdown-timeout=10"},
     "invalid value \"10\" for flag -shutdown-timeout: parse error"},
    {"DurationUnknownUnit",
     {"-shutdown-timeout=5d"},
     "invalid value \"5d\" for flag -shutdown-timeout: parse error"},
    {"QuotesValueInError",
     {"-max-connections=a\"b"},
     "invalid value \"a\\\"b\" for flag -max-connections: parse error"},
};

INSTANTIATE_TEST_SUITE_P(FlagParse, FlagErrorTest, testing::ValuesIn(kErrorCases),
                         [](const auto& info) { return info.param.name; });

// A help word stops parsing where it appears: the -daemon before it is parsed, the undefined -nope
// after it is never reported, only usage is printed, and the status is 0, even for -help=1.
TEST(FlagSetTest, HelpPrintsUsageOnlyAndExitsZero) {
  for (const char* help : {"-h", "-help", "--h", "--help", "-help=1"}) {
    Outcome got = parse({"-daemon", help, "-nope"});
    EXPECT_EQ(got.result.exitStatus, 0) << help;
    EXPECT_EQ(got.output, kUsage) << help;
  }
}

// Once the caller defines "help" itself, it is an ordinary bool that prints nothing and leaves no
// exit status.
TEST(FlagSetTest, DefinedHelpFlagIsAnOrdinaryFlag) {
  std::ostringstream out;
  bool help = false;
  FlagSet fs("tool", out);
  fs.Bool("help", false, "Show help", &help);
  ParseResult result = fs.parse(std::vector<std::string>{"-help"});
  EXPECT_EQ(result.exitStatus, std::nullopt);
  EXPECT_TRUE(help);
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace orvane::cmd
