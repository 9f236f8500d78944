// The common front of WebDAV requests: routing, read-only refusal, path
// check, method dispatch, error replies, service endpoints and gzip.
#include "adapter/webdav/errors.hpp"
#include "adapter/webdav/paths.hpp"
#include "core/posix_error.hpp"
#include "tests/adapter/webdav/webdav_test_support.hpp"

namespace orvane::webdav::testing {
namespace {

// Empty and "/" map to the root and one trailing slash is dropped; relative paths, doubled slashes
// and "." or ".." segments are refused; spaces and "%" pass through unchanged, with no percent
// decoding.
TEST(WebDAVPathTest, SanitizePath) {
  struct Case {
    std::string in;
    std::string want;  // empty: refused
  };
  const Case cases[] = {
      {"", "/"},         {"/", "/"},        {"/a", "/a"}, {"/a/b.txt", "/a/b.txt"},
      {"/sub/", "/sub"}, {"/a/b/", "/a/b"}, {"a", ""},    {"//", ""},
      {"/a//b", ""},     {"/a//", ""},      {"/./a", ""}, {"/a/..", ""},
      {"/a/../b", ""},   {"/a/./", ""},     {"/..", ""},  {"/a b/%c", "/a b/%c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sanitizePath(c.in), c.want);
  }
}

// PosixError codes map to HTTP statuses; NotDir, IsDir and any error that is not a PosixError all
// give 500.
TEST(WebDAVErrorTest, StatusByCode) {
  struct Case {
    std::optional<core::Errno> code;  // nothing: not a PosixError
    int status;
    std::string body;
  };
  const Case cases[] = {
      {core::Errno::Invalid, 400, "bad request\n"},
      {core::Errno::NoEntry, 404, "not found\n"},
      {core::Errno::Access, 403, "forbidden\n"},
      {core::Errno::Exists, 409, "conflict\n"},
      {core::Errno::NotDir, 500, "internal error\n"},
      {core::Errno::IsDir, 500, "internal error\n"},
      {core::Errno::NoSpace, 507, "insufficient storage\n"},
      {std::nullopt, 500, "internal error\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body + std::to_string(c.status));
    core::Error err = c.code ? core::posix(*c.code, "read", "/x") : core::Error("boom");
    // A wrapped PosixError is still seen.
    RecordingWriter w;
    // A Content-Length set earlier must be removed, because the error body replaces whatever
    // length was planned.
    w.headers.set("Content-Length", "99");
    writeError(w, core::Error::wrap("outer", err));
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(w.headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.headers.get("X-Content-Type-Options"), "nosniff");
    EXPECT_FALSE(w.headers.has("Content-Length"));
  }
}

class WebDAVFrontTest : public WebDAVFixture {};

// With ReadOnly set, every modifying method gets 403 before its path is checked, while GET and
// PROPFIND still work and the stored data is left untouched.
TEST_F(WebDAVFrontTest, ReadOnlyRefusesEveryModifyingMethodBeforeThePath) {
  adapter::MountOptions opts;
  opts.ReadOnly = true;
  makeServer(opts);
  mount("/f", blob("data"));
  for (std::string method :
       {"PUT", "POST", "PATCH", "DELETE", "MKCOL", "COPY", "MOVE", "LOCK", "UNLOCK", "PROPPATCH"}) {
    SCOPED_TRACE(method);
    // A path that would be refused shows the refusal comes first.
    Reply r = call(method, "/bad//path", {{"Destination", "/g"}});
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "read-only filesystem\n");
  }
  EXPECT_EQ(call("GET", "/f").status, 200);
  EXPECT_EQ(call("PROPFIND", "/f").status, 207);
  EXPECT_EQ(blobData("/f"), "data");
}

TEST_F(WebDAVFrontTest, UnknownMethodGets405WithTheFullAllowList) {
  // Method names match case-sensitively, so "get" is as unknown as TRACE; POST and PATCH get 405
  // even without ReadOnly.
  for (std::string method : {"POST", "PATCH", "get", "TRACE"}) {
    SCOPED_TRACE(method);
    Reply r = call(method, "/");
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.body, "method not allowed\n");
    // The 405 list names every handled method, LOCK, UNLOCK and SEARCH included.
    EXPECT_EQ(r.header("Allow"),
              "GET, HEAD, PUT, DELETE, MKCOL, COPY, MOVE, PROPFIND, PROPPATCH, OPTIONS, LOCK, "
              "UNLOCK, SEARCH");
  }
}

// OPTIONS answers for any path, even one not mounted, and its Allow list leaves out LOCK, UNLOCK
// and SEARCH; DAV class 1 advertises no locking.
TEST_F(WebDAVFrontTest, OptionsAnswersTheShortAllowListAndDavClass) {
  Reply r = call("OPTIONS", "/anything");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.header("Allow"),
            "GET, HEAD, PUT, DELETE, MKCOL, COPY, MOVE, PROPFIND, PROPPATCH, OPTIONS");
  EXPECT_EQ(r.header("DAV"), "1");
}

TEST_F(WebDAVFrontTest, BadPathsAre400AndATrailingSlashNamesTheNode) {
  mount("/sub", dir());
  mount("/sub/f", blob("0123"));
  // Malformed forms get 400, while one trailing slash on a file still reaches that file.
  for (std::string path : {"/sub//f", "/sub/../f", "/sub/f//", "relative"}) {
    SCOPED_TRACE(path);
    Reply r = call("GET", path);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "bad request\n");
  }
  EXPECT_EQ(call("GET", "/sub/f/").body, "0123");
  Reply listing = call("PROPFIND", "/sub/", {{"Depth", "1"}});
  EXPECT_EQ(listing.status, 207);
  // Hrefs in the listing carry no trailing slash.
  EXPECT_NE(listing.body.find("<D:href>/sub/f</D:href>"), std::string::npos);
}

TEST_F(WebDAVFrontTest, ServiceEndpointsWinOverWebDAVWhateverTheMethod) {
  // /healthz answers even to PROPFIND, so service paths are matched before WebDAV method dispatch.
  Reply health = call("PROPFIND", "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.header("Content-Type"), "application/json; charset=utf-8");
  // The test provider has no health check of its own.
  EXPECT_EQ(health.body, "{\"providers\":{\"p\":\"unknown\"},\"status\":\"ok\"}\n");

  Reply metrics = call("GET", "/metrics");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_EQ(metrics.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  // The metrics body is exactly the filesystem's Prometheus text.
  EXPECT_EQ(metrics.body, fs->Prometheus());
}

// Without Debug, /debug/pprof/ is just a missing WebDAV path; with it, an index, a status page and
// a thread listing are served, and any other page there is 404.
TEST_F(WebDAVFrontTest, DebugPagesOnlyWhenDebugIsSet) {
  EXPECT_EQ(call("GET", "/debug/pprof/").status, 404);  // an ordinary WebDAV path
  adapter::MountOptions opts;
  opts.Debug = true;
  makeServer(opts);
  Reply index = call("GET", "/debug/pprof/");
  EXPECT_EQ(index.status, 200);
  EXPECT_NE(index.body.find("threads"), std::string::npos);
  Reply status = call("GET", "/debug/pprof/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_NE(status.body.find("VmRSS"), std::string::npos);
  Reply threads = call("GET", "/debug/pprof/threads");
  EXPECT_EQ(threads.status, 200);
  EXPECT_FALSE(threads.body.empty());
  EXPECT_EQ(call("GET", "/debug/pprof/nope").status, 404);
}

TEST_F(WebDAVFrontTest, GzipCompressesGetPropfindAndSearchOnly) {
  adapter::MountOptions opts;
  opts.EnableGzip = true;
  makeServer(opts);
  std::string content(5000, 'x');
  mount("/f", blob(content));
  const HeaderList accept = {{"Accept-Encoding", "gzip, deflate"}};

  Reply get = call("GET", "/f", accept);
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.header("Content-Encoding"), "gzip");
  // The compressed size is not known beforehand, so no Content-Length is sent.
  EXPECT_FALSE(get.has("Content-Length"));
  EXPECT_EQ(gunzip(get.body), content);

  // Vary tells caches that the body depends on Accept-Encoding.
  EXPECT_EQ(get.header("Vary"), "Accept-Encoding");

  // A range counts the bytes of the content as it is: never compressed.
  Reply range = call("GET", "/f", {{"Accept-Encoding", "gzip"}, {"Range", "bytes=10-19"}});
  EXPECT_EQ(range.status, 206);
  // Range bytes 10-19 are counted in the 5000 uncompressed bytes, so 10 bytes are sent with
  // Content-Length 10.
  EXPECT_EQ(range.header("Content-Range"), "bytes 10-19/5000");
  EXPECT_FALSE(range.has("Content-Encoding"));
  EXPECT_EQ(range.header("Content-Length"), "10");
  EXPECT_EQ(range.body, content.substr(10, 10));
  EXPECT_EQ(range.header("Vary"), "Accept-Encoding");

  Reply propfind = call("PROPFIND", "/f", accept);
  EXPECT_EQ(propfind.status, 207);
  auto xml = gunzip(propfind.body);
  ASSERT_TRUE(xml);
  EXPECT_TRUE(xml->starts_with("<D:multistatus"));

  Reply missing = call("GET", "/missing", accept);
  EXPECT_EQ(missing.status, 404);
  // Error bodies are compressed as well.
  EXPECT_EQ(gunzip(missing.body), "not found\n");

  Reply head = call("HEAD", "/f", accept);
  // HEAD gets no encoding and keeps the uncompressed length, 5000.
  EXPECT_FALSE(head.has("Content-Encoding"));
  EXPECT_EQ(head.header("Content-Length"), "5000");

  // The test is a plain substring test, letter case as written.
  EXPECT_FALSE(call("GET", "/f", {{"Accept-Encoding", "GZIP"}}).has("Content-Encoding"));
  // Without Accept-Encoding the body is sent as is.
  EXPECT_EQ(call("GET", "/f").body, content);
}

TEST_F(WebDAVFrontTest, GzipSendsNoBodyWithNotModified) {
  adapter::MountOptions opts;
  opts.EnableGzip = true;
  makeServer(opts);
  mount("/f", blob("abc"));
  // If-None-Match "*" matches the existing file, so the reply is 304, which must stay empty with
  // gzip on, since even an empty gzip stream has bytes.
  Reply r = call("GET", "/f", {{"Accept-Encoding", "gzip"}, {"If-None-Match", "*"}});
  EXPECT_EQ(r.status, 304);
  EXPECT_EQ(r.body, "");
}

}  // namespace
}  // namespace orvane::webdav::testing
