// PROPFIND, PROPPATCH, the property cache and the XML they send.
#include <thread>

#include "adapter/webdav/etag.hpp"
#include "adapter/webdav/prop_cache.hpp"
#include "adapter/webdav/xml_writer.hpp"
#include "tests/adapter/webdav/webdav_test_support.hpp"

namespace orvane::webdav::testing {
namespace {

// Every node in these tests shows the same creation and modification times and zero quotas, so one
// constant serves all expected responses.
constexpr std::string_view kDates =
    "<D:creationdate>2026-01-02T03:04:05Z</D:creationdate>"
    "<D:getlastmodified>Fri, 02 Jan 2026 03:04:05 GMT</D:getlastmodified>"
    "<D:quota-available-bytes>0</D:quota-available-bytes>"
    "<D:quota-used-bytes>0</D:quota-used-bytes>";

// Builds one expected file response in the exact element order the server writes; an empty `tag`
// leaves out getetag, as for an empty file.
std::string fileResponse(std::string href, std::string name, int size, std::string tag,
                         std::string type = "application/octet-stream") {
  std::string out = "<D:response><D:href>" + href + "</D:href><D:propstat><D:prop><D:displayname>" +
                    name + "</D:displayname><D:getcontentlength>" + std::to_string(size) +
                    "</D:getcontentlength><D:getcontenttype>" + type + "</D:getcontenttype>";
  if (!tag.empty()) out += "<D:getetag>" + tag + "</D:getetag>";
  return out + std::string(kDates) +
         "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
}

// A directory reports length 0, the httpd/unix-directory type, a collection resourcetype and no
// etag.
std::string dirResponse(std::string href, std::string name) {
  return "<D:response><D:href>" + href + "</D:href><D:propstat><D:prop><D:displayname>" + name +
         "</D:displayname><D:getcontentlength>0</D:getcontentlength>"
         "<D:getcontenttype>httpd/unix-directory</D:getcontenttype>"
         "<D:resourcetype><D:collection></D:collection></D:resourcetype>" +
         std::string(kDates) +
         "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
}

// The tag of `content` as written in XML, its quotes as references.
std::string xmlTag(std::string_view content) {
  return etag(content);
}

// Wraps the responses in the root element, binding the D prefix to the DAV: namespace.
std::string multistatus(std::string responses) {
  return "<D:multistatus xmlns:D=\"DAV:\">" + responses + "</D:multistatus>";
}

// The hrefs of a multistatus body, in order.
TEST(PropfindXmlTest, EscapingAndHrefEncoding) {
  struct Case {
    std::string in;
    std::string want;
  };
  // In text only &, < and > are escaped and quotes stay; tab, newline and CR become character
  // references; other control bytes and invalid UTF-8 become the UTF-8 bytes of U+FFFD, while
  // valid UTF-8 passes through.
  const Case text[] = {
      {"plain", "plain"},
      {"\"q\" & <a> 'b'", "\"q\" &amp; &lt;a&gt; 'b'"},
      {"t\tn\nr\r", "t&#x9;n&#xA;r&#xD;"},
      {"bad\x01"
       "ctl",
       "bad\xEF\xBF\xBD"
       "ctl"},
      {"bad\xFF", "bad\xEF\xBF\xBD"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const Case& c : text) {
    SCOPED_TRACE(c.in);
    std::string out;
    appendXmlText(out, c.in);
    EXPECT_EQ(out, c.want);
  }
  // Hrefs percent-encode space, %, ? and #, and each byte of non-ASCII UTF-8 as uppercase hex;
  // letters, digits and the listed punctuation stay as they are.
  const Case hrefCases[] = {
      {"/", "/"},
      {"/a/b.txt", "/a/b.txt"},
      {"/SKILL.md", "/SKILL.md"},
      {"/a b/c%d", "/a%20b/c%25d"},
      {"/q?#", "/q%3F%23"},
      {"/caf\xC3\xA9", "/caf%C3%A9"},
      {"/x:y@z!$&'()*+,;=-._~", "/x:y@z!$&'()*+,;=-._~"},
  };
  for (const Case& c : hrefCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(encodeHrefPath(c.in), c.want);
  }
}

class PropfindTest : public WebDAVFixture {};

TEST_F(PropfindTest, ExactXmlOfAFileAndADirectory) {
  mount("/docs", dir());
  mount("/docs/a&b.txt", blob("abc"));
  mount("/docs/empty", blob(""));

  // The "&" is escaped in both href and displayname; with no Depth header a file still yields only
  // its own response.
  Reply file = call("PROPFIND", "/docs/a&b.txt");
  EXPECT_EQ(file.status, 207);
  EXPECT_EQ(file.header("Content-Type"), "text/xml; charset=utf-8");
  EXPECT_EQ(file.body, multistatus(fileResponse("/docs/a&amp;b.txt", "a&amp;b.txt", 3,
                                                "\"ba7816bf8f01cfea\"")));

  // Depth 1 lists the directory first, then its children; the empty file has no getetag.
  Reply listing = call("PROPFIND", "/docs", {{"Depth", "1"}});
  EXPECT_EQ(listing.status, 207);
  EXPECT_EQ(listing.body, multistatus(dirResponse("/docs", "docs") +
                                      fileResponse("/docs/a&amp;b.txt", "a&amp;b.txt", 3,
                                                   "\"ba7816bf8f01cfea\"") +
                                      fileResponse("/docs/empty", "empty", 0, "")));

  Reply self = call("PROPFIND", "/docs", {{"Depth", "0"}});
  EXPECT_EQ(self.body, multistatus(dirResponse("/docs", "docs")));
}

TEST_F(PropfindTest, ProviderNodesAndHrefsThatNeedEncoding) {
  mount("/api", api());
  mount("/with space", blob("x"));
  EXPECT_EQ(
      call("PROPFIND", "/api").body,
      // The length is that of the content read for the tag, not the size 0
      // the filesystem reports for an "api" file.
      multistatus(fileResponse("/api", "api", 9, xmlTag(R"({"id":42})"), "application/json")));
  EXPECT_EQ(hrefs(call("PROPFIND", "/with space").body), std::vector<std::string>{"/with%20space"});
}

TEST_F(PropfindTest, DepthRules) {
  mount("/a", dir());
  mount("/a/b", dir());
  mount("/a/b/c", dir());
  mount("/a/b/c/d", dir());
  mount("/a/b/c/d/e", blob("deep"));
  mount("/a/f", blob("x"));
  struct Case {
    std::string name;
    std::optional<std::string> depth;
    int maxDepth;
    std::vector<std::string> want;
  };
  const std::vector<std::string> all = {"/a", "/a/b", "/a/b/c", "/a/b/c/d", "/a/b/c/d/e", "/a/f"};
  // MaxPropfindDepth 0 means the default: an absent Depth counts as infinity limited to three
  // levels below /a, which leaves out /a/b/c/d/e. -1 lifts the limit and 1 stops at direct
  // children. Any Depth other than "0", "1" or exactly "infinity" answers as Depth 0.
  const Case cases[] = {
      {"absent: infinity, 3 levels", std::nullopt, 0, {"/a", "/a/b", "/a/b/c", "/a/b/c/d", "/a/f"}},
      {"infinity unlimited", "infinity", -1, all},
      {"infinity bounded", "infinity", 1, {"/a", "/a/b", "/a/f"}},
      {"0", "0", -1, {"/a"}},
      {"1", "1", -1, {"/a", "/a/b", "/a/f"}},
      {"other case", "Infinity", -1, {"/a"}},
      {"junk", "2", -1, {"/a"}},
      {"empty", "", -1, {"/a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    adapter::MountOptions opts;
    opts.MaxPropfindDepth = c.maxDepth;
    // Each case rebuilds the server so its own MaxPropfindDepth applies; the mounts made above are
    // still seen by the new server.
    makeServer(opts);
    HeaderList headers;
    if (c.depth) headers.push_back({"Depth", *c.depth});
    Reply r = call("PROPFIND", "/a", headers);
    EXPECT_EQ(r.status, 207);
    EXPECT_EQ(hrefs(r.body), c.want);
  }
  // A file with Depth 1 is listed alone.
  EXPECT_EQ(hrefs(call("PROPFIND", "/a/f", {{"Depth", "1"}}).body),
            std::vector<std::string>{"/a/f"});
}

TEST_F(PropfindTest, RootListingAndFailures) {
  mount("/x", blob("1"));
  // The root lists itself first, with displayname "/".
  Reply root = call("PROPFIND", "/", {{"Depth", "1"}});
  EXPECT_EQ(root.status, 207);
  auto listed = hrefs(root.body);
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(listed.front(), "/");
  EXPECT_NE(std::find(listed.begin(), listed.end(), "/x"), listed.end());
  EXPECT_NE(root.body.find("<D:displayname>/</D:displayname>"), std::string::npos);

  // A directory implied by a deeper mount is listed as a directory.
  mount("/implied/deeper/leaf", blob("l"));
  Reply implied = call("PROPFIND", "/implied", {{"Depth", "infinity"}});
  EXPECT_EQ(implied.status, 207);
  EXPECT_EQ(hrefs(implied.body),
            (std::vector<std::string>{"/implied", "/implied/deeper", "/implied/deeper/leaf"}));
  EXPECT_NE(implied.body.find(dirResponse("/implied", "implied")), std::string::npos);

  Reply missing = call("PROPFIND", "/missing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "not found\n");
}

TEST_F(PropfindTest, StreamsKeepTheirData) {
  mount("/s", stream());
  // Queues data on the stream first, so the check below shows that a listing leaves it unread.
  ASSERT_TRUE(fs->Write(core::Context::background(), "/s", "queued", {}));
  Reply r = call("PROPFIND", "/", {{"Depth", "1"}});
  EXPECT_EQ(r.status, 207);
  EXPECT_NE(r.body.find("<D:href>/s</D:href>"), std::string::npos);
  EXPECT_EQ(blobData("/s"), "queued");
}

TEST_F(PropfindTest, CacheServesUntilChangedOrExpired) {
  adapter::MountOptions opts;
  // With a one-minute TTL, PUT and DELETE drop entries at once, while a provider change shows only
  // after expiry.
  opts.PropfindCacheTTL = std::chrono::minutes(1);
  makeServer(opts);
  mount("/f", blob("one"));
  mount("/api", api());
  auto tagIn = [&](const std::string& path) {
    std::string body = call("PROPFIND", path).body;
    size_t at = body.find("<D:getetag>");
    // 11 is the length of "<D:getetag>" and 18 that of a quoted 16-character tag.
    return at == std::string::npos ? std::string() : body.substr(at + 11, 18);
  };
  EXPECT_EQ(tagIn("/f"), xmlTag("one"));
  EXPECT_EQ(call("PUT", "/f", {}, "three").status, 204);
  Reply afterPut = call("PROPFIND", "/f");
  // The new length, 5, shows the PUT dropped the cached entry rather than waiting for it to
  // expire.
  EXPECT_NE(afterPut.body.find("<D:getcontentlength>5</D:getcontentlength>"), std::string::npos);
  EXPECT_EQ(tagIn("/f"), xmlTag("three"));

  EXPECT_EQ(tagIn("/api"), xmlTag(R"({"id":42})"));
  provider->setData(R"({"id":43})");
  // At 59 seconds the old tag is still served though the provider changed; at 61, past the minute,
  // the new one appears.
  wallNow += std::chrono::seconds(59);
  EXPECT_EQ(tagIn("/api"), xmlTag(R"({"id":42})"));
  wallNow += std::chrono::seconds(2);
  EXPECT_EQ(tagIn("/api"), xmlTag(R"({"id":43})"));

  // DELETE drops the entry: the path is gone, not served from the cache.
  EXPECT_EQ(call("DELETE", "/f").status, 204);
  EXPECT_EQ(call("PROPFIND", "/f").status, 404);
}

TEST(PropfindCacheTest, InvalidateDropsThePathAndBelow) {
  auto now = std::chrono::system_clock::now();
  // The clock is injected, so the test moves time by hand.
  auto cache = newPropCache(std::chrono::seconds(10), [&] { return now; });
  ASSERT_NE(cache, nullptr);
  // A zero TTL yields no cache at all.
  EXPECT_EQ(newPropCache(core::Duration::zero()), nullptr);
  for (std::string path : {"/a", "/a/b", "/a/b/c", "/ab", "/z"}) cache->set(path, "t", {});
  // Invalidation covers the path and everything below it by whole segment, so "/ab" survives
  // though it starts with "/a".
  cache->invalidate("/a");
  for (std::string path : {"/a", "/a/b", "/a/b/c"}) EXPECT_FALSE(cache->get(path)) << path;
  for (std::string path : {"/ab", "/z"}) EXPECT_TRUE(cache->get(path)) << path;
  now += std::chrono::seconds(10);
  // An entry is still valid at exactly its TTL and gone one second later.
  EXPECT_TRUE(cache->get("/z"));  // not after its expiry yet
  now += std::chrono::seconds(1);
  EXPECT_FALSE(cache->get("/z"));
}

// Four threads each list /d and rewrite their own file 50 times, so listings race with cache
// invalidation; the final length 2 comes from "49", the last value written to /d/f0.
TEST_F(PropfindTest, ConcurrentListingsAndWritesWithTheCache) {
  adapter::MountOptions opts;
  opts.PropfindCacheTTL = std::chrono::minutes(1);
  makeServer(opts);
  mount("/d", dir());
  for (int i = 0; i < 4; ++i) mount("/d/f" + std::to_string(i), blob("x"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(call("PROPFIND", "/d", {{"Depth", "1"}}).status, 207);
        EXPECT_EQ(call("PUT", "/d/f" + std::to_string(t), {}, std::to_string(i)).status, 204);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  Reply last = call("PROPFIND", "/d/f0");
  EXPECT_NE(last.body.find("<D:getcontentlength>2</D:getcontentlength>"), std::string::npos);
}

TEST_F(PropfindTest, ProppatchAnswersZeroProps) {
  // PROPPATCH changes nothing and answers 207 even for a path that does not exist, with empty
  // display name, type and dates.
  Reply r = call("PROPPATCH", "/nowhere", {}, "<propertyupdate/>");
  EXPECT_EQ(r.status, 207);
  EXPECT_EQ(r.body,
            multistatus("<D:response><D:href>/nowhere</D:href><D:propstat><D:prop>"
                        "<D:displayname></D:displayname><D:getcontentlength>0</D:getcontentlength>"
                        "<D:getcontenttype></D:getcontenttype><D:creationdate></D:creationdate>"
                        "<D:getlastmodified></D:getlastmodified>"
                        "<D:quota-available-bytes>0</D:quota-available-bytes>"
                        "<D:quota-used-bytes>0</D:quota-used-bytes></D:prop>"
                        "<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>"));
}

}  // namespace
}  // namespace orvane::webdav::testing
