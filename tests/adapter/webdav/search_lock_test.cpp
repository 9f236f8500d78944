// SEARCH, LOCK and UNLOCK.
#include "adapter/webdav/search.hpp"
#include "tests/adapter/webdav/webdav_test_support.hpp"

namespace orvane::webdav::testing {
namespace {

// A basicsearch over the whole tree from "/" whose where clause is a LIKE on displayname with the
// given literal, inserted unescaped.
std::string searchBody(std::string literal) {
  return R"(<?xml version="1.0"?><d:searchrequest xmlns:d="DAV:"><d:basicsearch>)"
         R"(<d:select><d:prop><d:displayname/></d:prop></d:select>)"
         R"(<d:from><d:scope><d:href>/</d:href><d:depth>infinity</d:depth></d:scope></d:from>)"
         R"(<d:where><d:like><d:prop><d:displayname/></d:prop><d:literal>)" +
         literal + "</d:literal></d:like></d:where></d:basicsearch></d:searchrequest>";
}

TEST(SearchTest, ParseSearchRequest) {
  struct Case {
    std::string name;
    std::string body;
    std::optional<std::string> want;
  };
  // The parser returns the literal's text with XML entities decoded and namespace prefixes
  // ignored. A searchrequest without a literal gives "", while an empty, malformed or other root
  // element gives nullopt.
  const Case cases[] = {
      {"prefixed", searchBody("%.md"), "%.md"},
      {"no namespace",
       "<searchrequest><basicsearch><where><like><literal>a_c</literal></like></where>"
       "</basicsearch></searchrequest>",
       "a_c"},
      {"escaped text", searchBody("a&amp;b"), "a&b"},
      {"no literal", "<searchrequest><basicsearch/></searchrequest>", ""},
      {"empty", "", std::nullopt},
      {"not xml", "searchrequest", std::nullopt},
      {"unclosed", "<searchrequest><basicsearch>", std::nullopt},
      {"other element", R"(<D:propfind xmlns:D="DAV:"><D:allprop/></D:propfind>)", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseSearchRequest(c.body), c.want);
  }
}

TEST(SearchTest, GlobMatching) {
  struct Case {
    std::string like;
    std::string name;
    bool want;
  };
  // LIKE patterns are turned into globs: % matches any run of characters (names starting with a
  // dot too), _ matches one character, and bracket sets keep their ranges and ^ negation. A
  // backslash before * gives a literal star, but the cases pin that a backslash before % does not
  // match "%", and that an unclosed bracket or a trailing backslash never matches.
  const Case cases[] = {
      {"%.md", "SKILL.md", true},
      {"%.md", "a.mdx", false},
      {"a_c", "abc", true},
      {"a_c", "ac", false},
      {"[ab]x", "bx", true},
      {"[^ab]x", "bx", false},
      {"[a-c]%", "cat", true},
      {"\\%", "%", false},
      {"\\*", "*", true},
      {"[abc", "[abc", false},
      {"abc\\", "abc\\", false},
      {"%", ".hidden", true},
      {"", "", true},
      {"", "x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.like + " ~ " + c.name);
    EXPECT_EQ(globMatch(likeToGlob(c.like), c.name), c.want);
  }
}

class SearchServerTest : public WebDAVFixture {};

TEST_F(SearchServerTest, ListsMatchingMountsAnywhere) {
  mount("/README.md", blob("top"));
  mount("/docs", dir());
  mount("/docs/guide.md", blob(""));
  mount("/docs/guide.txt", blob("no"));
  mount("/abc", blob("x"));
  mount("/ac", blob("y"));

  // The request path is a file, yet the results cover the whole tree, because the scope comes from
  // the body's href "/".
  Reply md = call("SEARCH", "/docs/guide.txt", {}, searchBody("%.md"));
  EXPECT_EQ(md.status, 207);
  EXPECT_EQ(md.header("Content-Type"), "text/xml; charset=utf-8");
  auto found = hrefs(md.body);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"/README.md", "/docs/guide.md"}));
  // Sizes are those of the content read; empty content has no tag.
  EXPECT_NE(md.body.find("<D:getcontentlength>3</D:getcontentlength>"), std::string::npos);
  // Cuts out the single response for /docs/guide.md, so the checks below cannot match another
  // entry's tags.
  std::string guide = md.body.substr(md.body.find("<D:href>/docs/guide.md"));
  guide = guide.substr(0, guide.find("</D:response>"));
  EXPECT_NE(guide.find("<D:getcontentlength>0</D:getcontentlength>"), std::string::npos);
  EXPECT_EQ(guide.find("<D:getetag>"), std::string::npos);

  // "_" needs exactly one character, so "/abc" matches and "/ac" does not.
  EXPECT_EQ(hrefs(call("SEARCH", "/", {}, searchBody("a_c")).body),
            std::vector<std::string>{"/abc"});
  // No match is still a 207 multistatus, with no responses inside.
  EXPECT_EQ(call("SEARCH", "/", {}, searchBody("nothing")).body,
            "<D:multistatus xmlns:D=\"DAV:\"></D:multistatus>");
}

TEST_F(SearchServerTest, BadBodies) {
  for (std::string body :
       {std::string(""), std::string("<D:propfind xmlns:D=\"DAV:\"/>"), std::string("<<<")}) {
    SCOPED_TRACE(body);
    Reply r = call("SEARCH", "/", {}, body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "invalid search body\n");
  }
  adapter::MountOptions opts;
  // The search body is far longer than 16 bytes, so the size limit applies before the body is
  // parsed.
  opts.MaxRequestSize = 16;
  makeServer(opts);
  EXPECT_EQ(call("SEARCH", "/", {}, searchBody("%")).status, 413);
}

class LockTest : public WebDAVFixture {};

TEST_F(LockTest, LockAnswersATokenAndRecordsNothing) {
  // The path need not exist and the Timeout asked for is ignored: the reply always offers
  // Second-3600.
  Reply first = call("LOCK", "/not/mounted", {{"Timeout", "Second-1"}}, "<lockinfo/>");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.header("Content-Type"), "text/xml; charset=utf-8");
  // The token is the server clock in nanoseconds since the epoch: wallNow's 1767323045 s × 10^9.
  const std::string token = "opaquelocktoken:1767323045000000000";
  EXPECT_EQ(first.header("Lock-Token"), "<" + token + ">");
  EXPECT_EQ(first.body,
            "<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery><D:activelock>"
            "<D:locktype><D:write></D:write></D:locktype>"
            "<D:lockscope><D:exclusive></D:exclusive></D:lockscope>"
            "<D:depth>infinity</D:depth><D:owner>orvane</D:owner>"
            "<D:timeout>Second-3600</D:timeout>"
            "<D:locktoken><D:href>" +
                token + "</D:href></D:locktoken></D:activelock></D:lockdiscovery></D:prop>");

  // One nanosecond later gives a token one higher, so tokens follow the clock alone.
  wallNow += std::chrono::nanoseconds(1);
  Reply second = call("LOCK", "/not/mounted");
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.header("Lock-Token"), "<opaquelocktoken:1767323045000000001>");

  // Any token is accepted, since LOCK keeps no record to check it against.
  Reply unlock = call("UNLOCK", "/anything", {{"Lock-Token", "<nonsense>"}});
  EXPECT_EQ(unlock.status, 204);
  EXPECT_EQ(unlock.body, "");
}

}  // namespace
}  // namespace orvane::webdav::testing
