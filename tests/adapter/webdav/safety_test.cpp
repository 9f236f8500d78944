// What a careful operator checks through real sockets: credentials are
// required once configured, every change of the tree is checked against the
// caller, the root and the system's own nodes stay, failures lose nothing,
// and limits answer 507.
#include <crypt.h>

#include "adapter/webdav/credentials.hpp"
#include "tests/adapter/webdav/webdav_test_support.hpp"
#include "tests/support/http_fetch.hpp"

namespace orvane::webdav::testing {
namespace {

using orvane::testing::fetch;
using orvane::testing::HttpReply;
using orvane::testing::RequestOptions;

// A bcrypt setting ("$2b$") at cost 4, the lowest bcrypt allows, hashed with crypt_rn. It returns
// "" if hashing fails, which then makes Credentials::Parse or the logins fail the test.
std::string hashOf(const std::string& password) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  EXPECT_NE(crypt_gensalt_rn("$2b$", 4, nullptr, 0, setting, sizeof setting), nullptr);
  auto data = std::make_unique<crypt_data>();
  const char* hash = crypt_rn(password.c_str(), setting, data.get(), sizeof(crypt_data));
  return hash ? hash : "";
}

const std::string kRootAuth = "root:pw";
const std::string kAliceAuth = "alice:pw";

class WebDAVSafetyTest : public LiveWebDAVFixture {
 protected:
  void SetUp() override { start(core::GlobalConfig{}); }

  // Builds a fresh filesystem each time, so a case that deletes or creates nodes does not affect
  // the next one. Both users get the same hash, so the password "pw" works for root and for uid
  // 1000.
  void start(core::GlobalConfig cfg, adapter::MountOptions opts = {}) {
    stop();
    fs = core::NewFS(cfg);
    ASSERT_TRUE(fs->RegisterProvider(provider));
    const std::string hash = hashOf("pw");
    // One user per line, as name:hash:uid:gid.
    auto creds = Credentials::Parse("root:" + hash + ":0:0\nalice:" + hash + ":1000:1000\n");
    ASSERT_TRUE(creds) << creds.error().message();
    creds_ = *creds;
    // Alice's directory, a read-only one of hers, and root's files.
    core::MountEntry home = dir();
    home.UID = home.GID = 1000;
    mount("/home", home);
    core::MountEntry ro = dir();
    ro.Mode = 0555;
    ro.UID = ro.GID = 1000;
    mount("/home/ro", ro);
    mount("/home/mine", owned(blob("mine", 0644), 1000));
    mount("/home/readonly", owned(blob("readonly", 0444), 1000));
    // Unlike the mounts above, these keep the MountEntry default owner, so they belong to neither
    // the uid-1000 user nor the home tree's owner.
    mount("/home/secret", blob("secret", 0600));
    mount("/private", blob("secret", 0600));
    mount("/public", blob("public", 0644));
    mount("/api", api());
    LiveWebDAVFixture::start(std::move(opts), creds_);
  }

  static core::MountEntry owned(core::MountEntry e, uint32_t id) {
    e.UID = e.GID = id;
    return e;
  }

  // With an empty auth string no Basic credentials are added, and only the headers in the list are
  // sent.
  HttpReply as(const std::string& auth, const std::string& method, const std::string& path,
               HeaderList headers = {}, std::string body = "") {
    return request(method, path, std::move(headers), std::move(body), auth);
  }

  // Reads around the server with an empty identity, so it sees what is stored whatever the HTTP
  // caller's rights.
  std::string content(const std::string& path) {
    auto data = fs->Read(core::Context::background(), path, core::CallerIdentity{});
    return data ? *data : "<" + data.error().message() + ">";
  }

  std::shared_ptr<const Credentials> creds_;
};

TEST_F(WebDAVSafetyTest, CredentialsAreRequiredOnceConfigured) {
  struct Case {
    const char* name;
    HeaderList headers;
    std::string auth;
    long status;
  };
  const Case cases[] = {
      {"no header", {}, "", 401},
      {"not Basic", {{"Authorization", "Bearer abc"}}, "", 401},
      {"malformed Base64", {{"Authorization", "Basic %%%%"}}, "", 401},
      {"no colon", {{"Authorization", "Basic YWxpY2U="}}, "", 401},
      {"wrong password", {}, "alice:nope", 401},
      {"unknown user", {}, "mallory:pw", 401},
      {"alice", {}, kAliceAuth, 200},
  };
  // Each case also tries a PUT with the same credentials: only the valid login may write, and
  // every other case must stop at 401 before the write.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply r = as(c.auth, "GET", "/public", c.headers);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(r.header("WWW-Authenticate"), "Basic realm=\"orvane\"");
      EXPECT_EQ(r.body, "unauthorized\n");
    }
    // Nothing is written without credentials that verify.
    EXPECT_EQ(as(c.auth, "PUT", "/home/mine", c.headers, "changed").status,
              c.status == 200 ? 204 : 401);
    // Puts back the original text as uid 1000, so every case's PUT meets the same starting
    // content.
    ASSERT_TRUE(fs->Write(core::Context::background(), "/home/mine", "mine", {1000, 1000, ""}));
  }
  // The health endpoint stays open without credentials, while /metrics and ordinary files do not.
  EXPECT_EQ(as("", "GET", "/healthz").status, 200);
  EXPECT_EQ(as("", "GET", "/metrics").status, 401);
  EXPECT_EQ(as("", "GET", "/private").status, 401);
}

TEST_F(WebDAVSafetyTest, EveryChangeIsCheckedAgainstTheCaller) {
  struct Case {
    const char* name;
    std::string auth;
    std::string method;
    std::string path;
    HeaderList headers;
    long status;
  };
  // Deleting is judged by the parent directory: the 0444 file in the user's own /home may be
  // removed, but a 0644 file under the root may not. COPY needs read access to the source and
  // write access to the destination.
  const Case cases[] = {
      {"delete a 0600 file at the root", kAliceAuth, "DELETE", "/private", {}, 403},
      {"delete a 0644 file at the root", kAliceAuth, "DELETE", "/public", {}, 403},
      {"delete a 0444 file in her own directory", kAliceAuth, "DELETE", "/home/readonly", {}, 204},
      {"mkcol in a 0555 directory", kAliceAuth, "MKCOL", "/home/ro/x", {}, 403},
      {"mkcol at the root", kAliceAuth, "MKCOL", "/x", {}, 403},
      {"mkcol in her own directory", kAliceAuth, "MKCOL", "/home/x", {}, 201},
      {"copy over another's 0600 file",
       kAliceAuth,
       "COPY",
       "/home/mine",
       {{"Destination", "/home/secret"}},
       403},
      {"copy a 0600 file out",
       kAliceAuth,
       "COPY",
       "/private",
       {{"Destination", "/home/copy"}},
       403},
      {"move one mount over another",
       kAliceAuth,
       "MOVE",
       "/home/mine",
       {{"Destination", "/public"}},
       403},
      {"put to a 0444 file", kAliceAuth, "PUT", "/home/readonly", {}, 403},
      {"put to another's 0600 file", kAliceAuth, "PUT", "/private", {}, 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restarted per case because the allowed DELETE and MKCOL change the tree.
    start(core::GlobalConfig{});
    EXPECT_EQ(as(c.auth, c.method, c.path, c.headers, c.method == "PUT" ? "x" : "").status,
              c.status);
    // A refusal must leave every file untouched, including the ones the request did not name.
    if (c.status == 403) {
      EXPECT_EQ(content("/private"), "secret");
      EXPECT_EQ(content("/home/secret"), "secret");
      EXPECT_EQ(content("/public"), "public");
      EXPECT_EQ(content("/home/readonly"), "readonly");
      EXPECT_EQ(content("/home/mine"), "mine");
    }
  }
}

TEST_F(WebDAVSafetyTest, RootAndSystemNodesStay) {
  // A generated skill file, as the mount table marks it.
  auto snapshot = fs->Snapshot();
  // Restore replaces the mount table with the snapshot plus this entry, marked generated.
  core::MountEntry agents = blob("be careful", 0644);
  agents.Path = "/AGENTS.md";
  agents.generated = true;
  snapshot.push_back(agents);
  ASSERT_TRUE(fs->Restore(snapshot));

  struct Case {
    const char* name;
    std::string method;
    std::string path;
    HeaderList headers;
  };
  // Every case is sent as root, so these refusals come from protecting the root, generated entries
  // and /sys, not from file modes.
  const Case cases[] = {
      {"delete the root", "DELETE", "/", {}},
      {"copy onto the root", "COPY", "/public", {{"Destination", "/"}}},
      {"move onto the root", "MOVE", "/public", {{"Destination", "/"}}},
      {"destination without a path", "MOVE", "/public", {{"Destination", "http://elsewhere"}}},
      {"copy over AGENTS.md", "COPY", "/public", {{"Destination", "/AGENTS.md"}}},
      {"move AGENTS.md away", "MOVE", "/AGENTS.md", {{"Destination", "/gone.md"}}},
      {"delete AGENTS.md", "DELETE", "/AGENTS.md", {}},
      {"delete /sys", "DELETE", "/sys", {}},
      {"copy over /sys/metrics", "COPY", "/public", {{"Destination", "/sys/metrics"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(as(kRootAuth, c.method, c.path, c.headers).status, 403);
  }
  EXPECT_EQ(content("/AGENTS.md"), "be careful");
  EXPECT_EQ(content("/public"), "public");
  // After all the refused changes the root still lists normally.
  EXPECT_EQ(as(kRootAuth, "PROPFIND", "/", {{"Depth", "1"}}).status, 207);
}

TEST_F(WebDAVSafetyTest, FailedCopyKeepsTheDestination) {
  // An "api" node cannot be copied: the existing destination must survive.
  EXPECT_EQ(as(kRootAuth, "COPY", "/api", {{"Destination", "/public"}}).status, 400);
  EXPECT_EQ(content("/public"), "public");
  // A failed MOVE must keep both ends: the destination's text and the source, which the GET below
  // still reads.
  EXPECT_EQ(as(kRootAuth, "MOVE", "/api", {{"Destination", "/public"}}).status, 400);
  EXPECT_EQ(content("/public"), "public");
  EXPECT_EQ(as(kRootAuth, "GET", "/api").status, 200);
}

TEST_F(WebDAVSafetyTest, LimitsAnswerInsufficientStorage) {
  core::GlobalConfig cfg;
  cfg.MaxTotalBlobBytes = 48;
  cfg.MaxMounts = 13;
  // The numbers: a copy of /private adds 6 bytes (36). A 40-byte PUT over /c1 would make 70 > 48,
  // so 507. A copy of /home/readonly adds 8 (44), and a second one would make 52, so 507.
  start(cfg);  // 8 mounts, 30 bytes
  EXPECT_EQ(as(kRootAuth, "COPY", "/private", {{"Destination", "/c1"}}).status, 201);
  EXPECT_EQ(as(kRootAuth, "PUT", "/c1", {}, std::string(40, 'x')).status, 507);
  EXPECT_EQ(as(kRootAuth, "COPY", "/home/readonly", {{"Destination", "/c2"}}).status, 201);
  HttpReply over = as(kRootAuth, "COPY", "/home/readonly", {{"Destination", "/c3"}});
  EXPECT_EQ(over.status, 507);
  EXPECT_EQ(over.body, "insufficient storage\n");
  // With /c1 and /c2 there are 10 mounts; d0 to d2 bring the count to 13, the limit, so a 14th
  // gets 507.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(as(kRootAuth, "MKCOL", "/d" + std::to_string(i)).status, 201);
  }
  EXPECT_EQ(as(kRootAuth, "MKCOL", "/one-too-many").status, 507);
}

TEST_F(WebDAVSafetyTest, RefusedUploadIsNeverAskedFor) {
  // 1 MiB, sent with Expect: 100-continue, so the server can answer before the client uploads
  // anything.
  RequestOptions opts{.method = "PUT", .body = std::string(1 << 20, 'x')};
  opts.basicAuth = kAliceAuth;
  opts.expectContinue = true;
  HttpReply r = fetch("http://" + server->Addr() + "/private", opts);
  // 403 with nothing uploaded shows that the permission check ran before the server asked for the
  // body.
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.uploaded, 0);
  // A body over the limit, announced by its length, is refused up front too.
  start(core::GlobalConfig{}, adapter::MountOptions{.MaxRequestSize = 1000});
  opts.basicAuth = kRootAuth;
  // The Content-Length of 1 MiB is already over the 1000-byte limit, so 413 comes back before any
  // body byte.
  r = fetch("http://" + server->Addr() + "/public", opts);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.uploaded, 0);
  EXPECT_EQ(content("/public"), "public");
}

TEST_F(WebDAVSafetyTest, ProviderThatNeverAnswersIsCutOff) {
  core::GlobalConfig cfg;
  cfg.ProviderTimeout = std::chrono::milliseconds(200);  // the binding sets none
  start(cfg);
  // Invoke now waits until its context ends, so only the 200 ms provider timeout can finish the
  // request.
  provider->block = true;
  HttpReply r = as(kRootAuth, "GET", "/api");
  EXPECT_EQ(r.status, 500);
  // entered shows the request reached the provider, so the 500 comes from the timeout and not from
  // an earlier refusal.
  EXPECT_TRUE(provider->entered);
}

}  // namespace
}  // namespace orvane::webdav::testing
