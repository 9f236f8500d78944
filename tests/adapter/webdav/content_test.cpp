// GET, HEAD, PUT, DELETE, MKCOL, COPY and MOVE.
#include <thread>

#include "adapter/webdav/copy_move.hpp"
#include "adapter/webdav/etag.hpp"
#include "tests/adapter/webdav/webdav_test_support.hpp"
#include "tests/support/eventually.hpp"

namespace orvane::webdav::testing {
namespace {

// Tags are quoted hex strings. matchETag accepts the exact strong tag or *, and refuses a weak W/
// tag and a comma-separated list, even one that contains the tag.
TEST(EtagTest, FirstEightBytesOfSha256InQuotes) {
  EXPECT_EQ(etag(""), "\"e3b0c44298fc1c14\"");
  EXPECT_EQ(etag("abc"), "\"ba7816bf8f01cfea\"");
  EXPECT_TRUE(matchETag("\"ba7816bf8f01cfea\"", etag("abc")));
  EXPECT_TRUE(matchETag("*", etag("abc")));
  EXPECT_FALSE(matchETag("W/\"ba7816bf8f01cfea\"", etag("abc")));
  EXPECT_FALSE(matchETag("\"x\", \"ba7816bf8f01cfea\"", etag("abc")));
}

TEST(RangeTest, ParseRange) {
  struct Case {
    std::string header;
    int64_t total;
    std::optional<std::pair<int64_t, int64_t>> want;
  };
  // Ends are inclusive and clamped to total−1: for 10 bytes, "-3" gives 7–9 and "8-100" gives 8–9.
  // Only the first of several ranges is used, a space after "=" is allowed, and the unit must be
  // lowercase bytes. A start at or past the total, a reversed range, "-0", an empty body, and
  // unparseable or overflowing numbers all give nullopt. A huge suffix covers the whole body.
  const Case cases[] = {
      {"bytes=0-3", 10, {{0, 3}}},
      {"bytes=-3", 10, {{7, 9}}},
      {"bytes=8-100", 10, {{8, 9}}},
      {"bytes=5-", 10, {{5, 9}}},
      {"bytes=-100", 10, {{0, 9}}},
      {"bytes=0-1,5-6", 10, {{0, 1}}},
      {"bytes= 2-3", 10, {{2, 3}}},
      {"bytes=10-", 10, std::nullopt},
      {"bytes=3-2", 10, std::nullopt},
      {"bytes=-", 10, std::nullopt},
      {"bytes=-0", 10, std::nullopt},
      {"bytes=x-3", 10, std::nullopt},
      {"bytes=3-x", 10, std::nullopt},
      {"bytes=3", 10, std::nullopt},
      {"Bytes=0-3", 10, std::nullopt},
      {"items=0-3", 10, std::nullopt},
      {"bytes=0-0", 0, std::nullopt},
      {"bytes=-1", 0, std::nullopt},
      {"bytes=--3", 10, std::nullopt},
      {"bytes=-9223372036854775807", 10, {{0, 9}}},
      {"bytes=99999999999999999999-", 10, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header + " of " + std::to_string(c.total));
    auto got = parseRange(c.header, c.total);
    // ASSERT stops the case on a mismatch, so want is only dereferenced when both sides have a
    // value.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->start, c.want->first);
      EXPECT_EQ(got->end, c.want->second);
    }
  }
}

class WebDAVContentTest : public WebDAVFixture {};

TEST_F(WebDAVContentTest, GetAnswersContentTagTypeAndRanges) {
  mount("/ten", blob("0123456789"));
  mount("/d", dir());
  // The directory shows what GET does on a collection; the API entry's body comes from the
  // fixture's provider.
  mount("/api", api());

  Reply whole = call("GET", "/ten");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "0123456789");
  EXPECT_EQ(whole.header("ETag"), etag("0123456789"));
  EXPECT_EQ(whole.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(whole.header("Content-Length"), "10");
  EXPECT_EQ(whole.header("Accept-Ranges"), "bytes");

  struct Case {
    std::string range;
    int status;
    std::string contentRange;
    std::string body;
  };
  const Case cases[] = {
      {"bytes=-3", 206, "bytes 7-9/10", "789"},
      {"bytes=8-100", 206, "bytes 8-9/10", "89"},
      {"bytes=0-0", 206, "bytes 0-0/10", "0"},
      {"bytes=10-", 416, "bytes */10", "range not satisfiable\n"},
      {"bytes=3-2", 416, "bytes */10", "range not satisfiable\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    Reply r = call("GET", "/ten", {{"Range", c.range}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("Content-Range"), c.contentRange);
    // Content-Length is checked only on partial replies, where it must equal the slice's length.
    if (c.status == 206) {
      EXPECT_EQ(r.header("Content-Length"), std::to_string(c.body.size()));
    }
  }

  Reply json = call("GET", "/api");
  EXPECT_EQ(json.status, 200);
  EXPECT_EQ(json.body, R"({"id":42})");
  EXPECT_EQ(json.header("Content-Type"), "application/json");

  EXPECT_EQ(call("GET", "/d").status, 500);  // EISDIR
  EXPECT_EQ(call("GET", "/missing").status, 404);
}

TEST_F(WebDAVContentTest, GetConditionalAndSizeLimit) {
  mount("/f", blob("hello"));
  const std::string tag = etag("hello");
  // Both the current tag and * count as a match, giving 304 with no body but still the tag.
  for (std::string ifNoneMatch : {tag, std::string("*")}) {
    SCOPED_TRACE(ifNoneMatch);
    Reply r = call("GET", "/f", {{"If-None-Match", ifNoneMatch}});
    EXPECT_EQ(r.status, 304);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("ETag"), tag);
  }
  EXPECT_EQ(call("GET", "/f", {{"If-None-Match", "\"other\""}}).status, 200);

  adapter::MountOptions opts;
  opts.MaxResponseSize = 4;
  // makeServer rebuilds the server with these options. The limit is inclusive: the 5-byte body
  // fails with 500 at a limit of 4 and passes at 5.
  makeServer(opts);
  Reply big = call("GET", "/f");
  EXPECT_EQ(big.status, 500);
  EXPECT_EQ(big.body, "response too large\n");
  opts.MaxResponseSize = 5;
  makeServer(opts);
  EXPECT_EQ(call("GET", "/f").status, 200);
}

TEST_F(WebDAVContentTest, GetEndsWhenTheClientGoesAway) {
  mount("/api", api());
  provider->block = true;
  // provider->block makes the API read wait. The helper thread waits until that read has been
  // entered, then cancels the request's context, and the GET must end with 500 instead of hanging.
  auto [ctx, cancel] = core::withCancel(core::Context::background());
  std::thread client([&] {
    ASSERT_TRUE(orvane::testing::eventually([&] { return provider->entered.load(); }));
    cancel();
  });
  Reply r = call("GET", "/api", {}, "", ctx);
  client.join();
  EXPECT_EQ(r.status, 500);
}

TEST_F(WebDAVContentTest, HeadReadsLocalContentOnly) {
  mount("/f", blob("hello"));
  mount("/l", link("/f"));
  mount("/api", api());
  mount("/d", dir());
  struct Case {
    std::string path;
    std::string type;
    std::string length;
    std::string etag;
  };
  const Case cases[] = {
      {"/f", "application/octet-stream", "5", etag("hello")},
      {"/l", "application/octet-stream", "2", etag("/f")},
      {"/api", "application/json", "0", ""},
      {"/d", "httpd/unix-directory", "0", ""},
  };
  // Conditional and Range headers are ignored on HEAD, which always answers 200. A link reports
  // its target text ("/f", 2 bytes) and that text's tag, and API and directory entries report
  // length 0 and no tag.
  provider->block = true;  // a provider call would hang the test
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Reply r = call("HEAD", c.path, {{"If-None-Match", "*"}, {"Range", "bytes=0-0"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("Content-Type"), c.type);
    EXPECT_EQ(r.header("Content-Length"), c.length);
    EXPECT_EQ(r.header("ETag"), c.etag);
    // has tells a missing ETag header apart from an empty one, which header alone cannot.
    EXPECT_EQ(r.has("ETag"), !c.etag.empty());
  }
  EXPECT_EQ(call("HEAD", "/missing").status, 404);
}

TEST_F(WebDAVContentTest, PutWritesAndHonoursIfMatch) {
  mount("/f", blob("old"));
  Reply plain = call("PUT", "/f", {}, "new");
  EXPECT_EQ(plain.status, 204);
  EXPECT_FALSE(plain.has("ETag"));
  EXPECT_EQ(blobData("/f"), "new");

  // "old" no longer matches the content, so the write is refused with 412 and the stored "new" is
  // left as it was.
  Reply stale = call("PUT", "/f", {{"If-Match", etag("old")}}, "x");
  EXPECT_EQ(stale.status, 412);
  EXPECT_EQ(stale.body, "precondition failed\n");
  EXPECT_EQ(blobData("/f"), "new");

  EXPECT_EQ(call("PUT", "/f", {{"If-Match", etag("new")}}, "newer").status, 204);
  EXPECT_EQ(call("PUT", "/f", {{"If-Match", "*"}}, "newest").status, 204);
  EXPECT_EQ(blobData("/f"), "newest");

  // If-Match * fails on a resource that does not exist, and the reply then carries an ETag header
  // that is present but empty.
  Reply missing = call("PUT", "/missing", {{"If-Match", "*"}}, "x");
  EXPECT_EQ(missing.status, 412);
  EXPECT_TRUE(missing.has("ETag"));
  EXPECT_EQ(missing.header("ETag"), "");

  // Writing a path that is not mounted is the filesystem's call: not found.
  EXPECT_EQ(call("PUT", "/missing", {}, "x").status, 404);
}

TEST_F(WebDAVContentTest, PutBodyLimit) {
  adapter::MountOptions opts;
  opts.MaxRequestSize = 8;
  // The limit is inclusive: a 9-byte body over a limit of 8 gives 413 and leaves the blob alone,
  // while exactly 8 bytes is written.
  makeServer(opts);
  mount("/f", blob("old"));
  Reply over = call("PUT", "/f", {}, std::string(9, 'x'));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, "request body too large\n");
  EXPECT_EQ(blobData("/f"), "old");
  EXPECT_EQ(call("PUT", "/f", {}, std::string(8, 'x')).status, 204);
}

TEST_F(WebDAVContentTest, DeleteAndMkcol) {
  mount("/f", blob("x"));
  EXPECT_EQ(call("DELETE", "/f").status, 204);
  EXPECT_EQ(call("GET", "/f").status, 404);
  EXPECT_EQ(call("DELETE", "/f").status, 404);

  // The trailing slash is dropped and the request body ignored; the new directory gets mode 0755.
  Reply created = call("MKCOL", "/newdir/", {}, "ignored body");
  EXPECT_EQ(created.status, 201);
  EXPECT_EQ(created.body, "");
  auto stat = fs->Stat("/newdir", {});
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->Kind, core::KindDir);
  EXPECT_EQ(stat->Mode, 0755u);
  EXPECT_EQ(call("MKCOL", "/newdir").status, 409);  // EEXIST
  EXPECT_EQ(call("MKCOL", "/sys").status, 403);     // the system's own
  EXPECT_EQ(call("MKCOL", "/debug").status, 400);   // reserved
}

TEST(WebDAVDestinationTest, DestinationPath) {
  struct Case {
    std::optional<std::string> header;
    std::optional<std::string> want;
  };
  // Absolute URLs lose scheme, host, port, query and fragment, percent escapes are decoded, and a
  // bare host gives "/". One trailing slash is removed, but only one. A missing header, a
  // malformed URL or a raw space gives an error.
  const Case cases[] = {
      {"/b", "/b"},
      {"http://other.example:9000/x/y", "/x/y"},
      {"https://h/a%20b", "/a b"},
      {"http://h", "/"},
      {"/dir/", "/dir"},
      {"/dir//", "/dir/"},
      {"http://h/a?q=1#frag", "/a"},
      {std::nullopt, std::nullopt},
      {"http://[bad", std::nullopt},
      {"/a b", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header.value_or("(none)"));
    adapter::Request r;
    if (c.header) r.headers.add("Destination", *c.header);
    auto got = destinationPath(r);
    // On a mismatch the parsed path or the error message is printed.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << (got ? *got : got.error().message());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

TEST_F(WebDAVContentTest, CopyByKind) {
  mount("/f", blob("data", 0640));
  mount("/l", link("/f"));
  mount("/d", dir());
  mount("/d/child", blob("c"));
  mount("/api", api());
  mount("/s", stream());

  // A new destination answers 201, a replaced one 204.
  EXPECT_EQ(call("COPY", "/f", {{"Destination", "http://elsewhere:1/g"}}).status, 201);
  EXPECT_EQ(blobData("/g"), "data");
  EXPECT_EQ(fs->Stat("/g", {})->Mode, 0640u);
  EXPECT_EQ(blobData("/f"), "data");

  EXPECT_EQ(call("COPY", "/l", {{"Destination", "/l2"}}).status, 201);
  // A link is copied as a link pointing at the same target.
  EXPECT_EQ(fs->ReadLink("/l2").value_or(""), "/f");

  EXPECT_EQ(call("COPY", "/d", {{"Destination", "/d2/"}}).status, 201);
  EXPECT_EQ(fs->Stat("/d2", {})->Kind, core::KindDir);
  EXPECT_FALSE(fs->Stat("/d2/child", {}));  // children are not copied

  // API and stream entries cannot be copied; they get 400 and nothing is created at the
  // destination.
  for (std::string src : {"/api", "/s"}) {
    SCOPED_TRACE(src);
    Reply r = call("COPY", src, {{"Destination", "/copy"}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "bad request\n");
    EXPECT_FALSE(fs->Stat("/copy", {}));
  }
  EXPECT_EQ(call("COPY", "/missing", {{"Destination", "/copy"}}).status, 404);
}

TEST_F(WebDAVContentTest, CopyOverwriteAndPreconditions) {
  mount("/f", blob("new"));
  mount("/g", blob("old"));
  struct Case {
    std::string name;
    HeaderList headers;
    int status;
  };
  // If-Match is checked against the source, so the destination's tag ("old") is refused.
  // If-None-Match is checked against the destination, so its tag or * is refused. Overwrite F
  // refuses because /g exists.
  const Case refused[] = {
      {"Overwrite F", {{"Overwrite", "F"}}, 412},
      {"If-Match stale", {{"If-Match", etag("old")}}, 412},
      {"If-None-Match * on existing", {{"If-None-Match", "*"}}, 412},
      {"If-None-Match of destination", {{"If-None-Match", etag("old")}}, 412},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    HeaderList headers = c.headers;
    headers.push_back({"Destination", "/g"});
    Reply r = call("COPY", "/f", headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, "precondition failed\n");
    EXPECT_EQ(blobData("/g"), "old");
  }
  EXPECT_EQ(call("COPY", "/f",
                 {{"Destination", "/g"},
                  {"If-Match", etag("new")},
                  {"If-None-Match", etag("other")},
                  {"Overwrite", "T"}})
                .status,
            204);
  EXPECT_EQ(blobData("/g"), "new");
  // Overwrite F is allowed when the destination does not exist yet.
  EXPECT_EQ(call("COPY", "/f", {{"Destination", "/h"}, {"Overwrite", "F"}}).status, 201);
  EXPECT_EQ(blobData("/h"), "new");
}

TEST_F(WebDAVContentTest, CopyMoveDestinationErrors) {
  mount("/f", blob("x"));
  for (std::string method : {"COPY", "MOVE"}) {
    SCOPED_TRACE(method);
    // A missing or unparsable Destination is refused before the filesystem is asked.
    Reply none = call(method, "/f");
    EXPECT_EQ(none.status, 400);
    EXPECT_EQ(none.body, "bad destination\n");
    EXPECT_EQ(call(method, "/f", {{"Destination", "http://[x"}}).body, "bad destination\n");
    // Left to the filesystem, which refuses it.
    EXPECT_EQ(call(method, "/f", {{"Destination", "/a//b"}}).body, "bad request\n");
    // Onto itself would first remove the source.
    EXPECT_EQ(call(method, "/f", {{"Destination", "/f/"}}).status, 403);
    EXPECT_EQ(blobData("/f"), "x");
  }
}

TEST_F(WebDAVContentTest, MoveReplacesTheSource) {
  mount("/f", blob("data"));
  mount("/d", dir());
  mount("/d/child", blob("c"));
  EXPECT_EQ(call("MOVE", "/f", {{"Destination", "/g"}}).status, 201);
  EXPECT_EQ(blobData("/g"), "data");
  EXPECT_FALSE(fs->Stat("/f", {}));

  // Moving a directory, like copying one, does not carry its children; the new /e is listed empty.
  EXPECT_EQ(call("MOVE", "/d", {{"Destination", "/e"}}).status, 201);
  EXPECT_EQ(fs->Stat("/e", {})->Kind, core::KindDir);
  auto listed = fs->Readdir("/e", {});
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

}  // namespace
}  // namespace orvane::webdav::testing
