/*
 * Tests the JSON text helpers. appendJsonString quotes a string, with optional HTML-safe escaping.
 * compactJson strips whitespace from a JSON document, keeps its number text and key order as
 * written, and yields nullopt for input that is not exactly one JSON value.
 */
#include "core/json_text.hpp"

#include <gtest/gtest.h>

namespace orvane::core {
namespace {

TEST(JsonTextTest, StringEscapes) {
  struct Case {
    std::string text;
    bool html;
    std::string want;
  };
  const Case cases[] = {
      {"plain", false, R"("plain")"},
      {"q\"b\\", false, R"("q\"b\\")"},
      {"\n\t\x01", false, R"("\n\t\u0001")"},
      {"<a&b>", false, R"("<a&b>")"},
      {"<a&b>", true, R"("\u003ca\u0026b\u003e")"},
      {"bad\xff", false, R"("bad\ufffd")"},
      {"\xE2\x80\xA8", false, R"("\u2028")"},
      {"caf\xC3\xA9", true, "\"caf\xC3\xA9\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    appendJsonString(out, c.text, c.html);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonTextTest, CompactKeepsNumbersAndOrder) {
  EXPECT_EQ(compactJson(" { \"b\" : 1.50 ,\n \"a\" : [ 1 , \"x y\" ] } "),
            R"({"b":1.50,"a":[1,"x y"]})");
  EXPECT_EQ(compactJson(R"({"t":"<b>\"&"})", true), R"({"t":"\u003cb\u003e\"\u0026"})");
  EXPECT_EQ(compactJson("not json"), std::nullopt);
  EXPECT_EQ(compactJson("{\"a\":1} trailing"), std::nullopt);
}

}  // namespace
}  // namespace orvane::core
