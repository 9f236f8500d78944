// The auth file and Basic credentials.
#include "adapter/webdav/credentials.hpp"

#include <crypt.h>
#include <unistd.h>

#include <fstream>

#include "adapter/webdav/basic_auth.hpp"
#include "tests/adapter/webdav/webdav_test_support.hpp"

namespace orvane::webdav::testing {
namespace {

// A fresh hash of `password` with the cheapest settings of `prefix`.
std::string hashOf(const std::string& prefix, const std::string& password) {
  // Each scheme gets its cheapest work factor so the tests stay fast: 1000 rounds for "$6$", cost
  // 1 for "$y$", and 4 for the bcrypt prefixes "$2b$" and "$2y$".
  unsigned long cost = prefix == "$6$" ? 1000 : prefix == "$y$" ? 1 : 4;
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // With no random bytes passed, crypt_gensalt_rn draws the salt itself, so every call yields a
  // new setting string and so a new hash for the same password.
  EXPECT_NE(crypt_gensalt_rn(prefix.c_str(), cost, nullptr, 0, setting, sizeof setting), nullptr);
  // crypt_data is large, so it goes on the heap instead of the stack; crypt_rn keeps its working
  // state there rather than in shared static storage.
  auto data = std::make_unique<crypt_data>();
  const char* hash = crypt_rn(password.c_str(), setting, data.get(), sizeof(crypt_data));
  EXPECT_NE(hash, nullptr);
  // On failure the EXPECT above has already failed the test; the empty string only lets the caller
  // carry on.
  return hash ? hash : "";
}

// Base64-encodes `userAndPassword` by hand and prefixes the "Basic " scheme, so tests build
// Authorization headers without a library. For "1000:pw" (7 bytes) the loop turns two full 3-byte
// groups into 8 characters, and the one leftover byte gives 2 characters plus "==", 12 in all.
std::string basic(std::string_view userAndPassword) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<unsigned char>(userAndPassword[k]); };
  // The `i + 2 < size` bound stops before any group shorter than 3 bytes, which is left to the
  // padding step below.
  for (; i + 2 < userAndPassword.size(); i += 3) {
    uint32_t g = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    // Splits the 24-bit group into four 6-bit alphabet indexes, highest bits first.
    for (int s : {18, 12, 6, 0}) out += alphabet[(g >> s) & 63];
  }
  // One leftover byte gives two characters and "=="; two leftover bytes give three characters and
  // one "=".
  if (size_t rest = userAndPassword.size() - i; rest > 0) {
    uint32_t g = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out += alphabet[(g >> 18) & 63];
    out += alphabet[(g >> 12) & 63];
    out += rest == 2 ? alphabet[(g >> 6) & 63] : '=';
    out += '=';
  }
  return "Basic " + out;
}

TEST(CredentialsTest, VerifiesEachSupportedHash) {
  for (std::string prefix : {"$2b$", "$2y$", "$6$", "$y$"}) {
    SCOPED_TRACE(prefix);
    std::string hash = hashOf(prefix, "s3cret");
    // Comment lines, blank lines and a CRLF line end are all accepted around the single user line.
    auto creds = Credentials::Parse("# users\n\n1000:" + hash + "\r\n");
    ASSERT_TRUE(creds) << creds.error().message();
    EXPECT_EQ((*creds)->size(), 1u);
    EXPECT_TRUE((*creds)->Verify("1000", "s3cret"));
    EXPECT_FALSE((*creds)->Verify("1000", "s3cret "));
    EXPECT_FALSE((*creds)->Verify("1000", ""));
    EXPECT_FALSE((*creds)->Verify("1001", "s3cret"));
    // Eight bytes with an embedded NUL: the right password followed by more bytes must not verify.
    EXPECT_FALSE((*creds)->Verify("1000", std::string("s3cret\0x", 8)));
  }
}

// Any malformed line refuses the whole file, and the message names the first bad line; the cases
// cover plaintext, unsupported or incomplete hash schemes, a missing colon or name, a duplicate
// user, a non-numeric name without uid and gid, a bad or overflowing id and too many fields.
TEST(CredentialsTest, RefusesUnhashedOrMalformedLinesNamingTheLine) {
  const std::string hash = hashOf("$6$", "pw");
  std::string good = "alice:" + hash + ":1000:1000\n";
  struct Case {
    std::string text;
    std::string wantPrefix;
  };
  const Case cases[] = {
      {good + "bob:plaintext\n", "line 2: "},
      {"# c\nbob:{SHA}W6ph5Mm5Pz8GgiULbPgzG37mj9g=\n", "line 2: "},
      {"bob:$apr1$abc$def\n", "line 1: "},
      {"bob:$1$abc$def\n", "line 1: "},
      {"bob:$6$\n", "line 1: "},
      {good + "\n\nno-colon\n", "line 4: "},
      {":$6$abc$def\n", "line 1: "},
      {good + good, "line 2: "},
      // A name that is no number needs its identity written out.
      {good + "bob:" + hash + "\n", "line 2: "},
      {"1000x:" + hash + "\n", "line 1: "},
      {"bob:" + hash + ":1000\n", "line 1: "},
      {"bob:" + hash + ":x:1000\n", "line 1: "},
      {"bob:" + hash + ":1000:4294967296\n", "line 1: "},
      {"bob:" + hash + ":1:2:ns:extra\n", "line 1: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto creds = Credentials::Parse(c.text);
    ASSERT_FALSE(creds);
    EXPECT_TRUE(creds.error().message().starts_with(c.wantPrefix)) << creds.error().message();
    // No secret ever reaches a message.
    EXPECT_EQ(creds.error().message().find("plaintext"), std::string::npos);
    // Every hash here begins with "$", so finding none shows no hash text is echoed back.
    EXPECT_EQ(creds.error().message().find("$"), std::string::npos);
  }
}

TEST(CredentialsTest, LoadReadsAFileAndNamesIt) {
  // mkstemp replaces the XXXXXX with a unique suffix and creates the file; only the name is
  // needed, so the descriptor is closed and the file is written through ofstream.
  char path[] = "/tmp/orvane-auth-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::ofstream(path) << "7:" << hashOf("$2b$", "pw") << "\n";
  auto creds = Credentials::Load(path);
  ASSERT_TRUE(creds) << creds.error().message();
  EXPECT_TRUE((*creds)->Verify("7", "pw"));
  auto fs = core::NewFS(core::GlobalConfig{});
  EXPECT_TRUE(NewWithAuthFile(fs, ":0", {}, path));
  // An empty auth-file path is not taken as a missing file and is accepted.
  EXPECT_TRUE(NewWithAuthFile(fs, ":0", {}, ""));

  // Overwrites the file with a plaintext password, which both NewWithAuthFile and Load must
  // refuse.
  std::ofstream(path) << "7:pw\n";
  EXPECT_FALSE(NewWithAuthFile(fs, ":0", {}, path));
  auto bad = Credentials::Load(path);
  ASSERT_FALSE(bad);
  // Position 0 means the message starts with the file's path, followed by the line number.
  EXPECT_EQ(bad.error().message().find("auth file " + std::string(path) + ": line 1: "), 0u)
      << bad.error().message();
  unlink(path);
  // Once the file is removed, Load fails on the missing file.
  EXPECT_FALSE(Credentials::Load(path));
}

// A header parses only with the exact, case-sensitive "Basic " scheme, base64 of valid length and
// a colon; the user ends at the first colon, so later colons stay in the password, and an empty
// user and empty password are both allowed.
TEST(CredentialsTest, BasicHeaderParsing) {
  struct Case {
    std::string header;
    std::optional<std::string> user;  // nothing: not Basic credentials
    std::string password;
  };
  const Case cases[] = {
      {basic("1000:pw"), "1000", "pw"},
      {basic("u:p:w"), "u", "p:w"},
      {basic(":"), "", ""},
      {basic("nocolon"), std::nullopt, ""},
      {"basic " + basic("1:pw").substr(6), std::nullopt, ""},
      {"Bearer abc", std::nullopt, ""},
      {"Basic !!!!", std::nullopt, ""},
      {"Basic YWJj", std::nullopt, ""},   // "abc": no colon
      {"Basic YTpi=", std::nullopt, ""},  // bad length
      {"Basic YTo=", "a", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    auto parsed = parseBasicAuth(c.header);
    // Parsing must succeed exactly when the case names a user.
    ASSERT_EQ(parsed.has_value(), c.user.has_value());
    if (parsed) {
      EXPECT_EQ(parsed->user, *c.user);
      EXPECT_EQ(parsed->password, c.password);
    }
  }
}

// A numeric name becomes both uid and gid; a named user takes uid, gid and an optional namespace
// from its own line.
TEST(CredentialsTest, IdentityComesFromTheLine) {
  const std::string hash = hashOf("$2b$", "pw");
  auto creds = Credentials::Parse("4294967295:" + hash + "\nalice:" + hash +
                                  ":1000:100\nbob:" + hash + ":2000:200:team-b\n");
  ASSERT_TRUE(creds) << creds.error().message();
  struct Case {
    std::string user;
    core::CallerIdentity want;
  };
  const Case cases[] = {
      {"4294967295", {4294967295u, 4294967295u, ""}},
      {"alice", {1000, 100, ""}},
      {"bob", {2000, 200, "team-b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    auto got = (*creds)->Verify(c.user, "pw");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->UID, c.want.UID);
    EXPECT_EQ(got->GID, c.want.GID);
    EXPECT_EQ(got->Namespace, c.want.Namespace);
  }
}

class CredentialsServerTest : public WebDAVFixture {
 protected:
  void SetUp() override {
    WebDAVFixture::SetUp();
    // Numeric user 1000 has a bcrypt hash and alice a "$6$" hash mapped to uid 2000, so both hash
    // families go through the server.
    auto creds = Credentials::Parse("1000:" + hashOf("$2b$", "pw") +
                                    "\nalice:" + hashOf("$6$", "apw") + ":2000:2000\n");
    ASSERT_TRUE(creds);
    makeServer({}, *creds);
    // Readable by its owner (uid 1000) only.
    core::MountEntry secret = blob("secret", 0600);
    // Owner uid 1000 with mode 0600 lets user 1000 read the file and refuses alice's uid 2000.
    secret.UID = 1000;
    secret.GID = 1000;
    mount("/secret", secret);
  }
};

TEST_F(CredentialsServerTest, CallerIdentityFollowsVerifiedCredentials) {
  struct Case {
    std::string name;
    HeaderList headers;
    int status;
  };
  // With an auth file nothing is served without credentials that verify.
  const Case cases[] = {
      {"no header", {}, 401},
      {"verified 1000", {{"Authorization", basic("1000:pw")}}, 200},
      {"verified alice: uid 2000", {{"Authorization", basic("alice:apw")}}, 403},
      {"wrong password", {{"Authorization", basic("1000:nope")}}, 401},
      {"unknown user", {{"Authorization", basic("1001:pw")}}, 401},
      {"not Basic", {{"Authorization", "Bearer x"}}, 401},
      {"lower-case scheme", {{"Authorization", "basic " + basic("1000:pw").substr(6)}}, 401},
      {"undecodable", {{"Authorization", "Basic ***"}}, 401},
      {"no colon", {{"Authorization", basic("1000")}}, 401},
      {"empty", {{"Authorization", ""}}, 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = call("GET", "/secret", c.headers);
    EXPECT_EQ(r.status, c.status);
    // Every refusal for missing or failed credentials carries the Basic challenge, so a client
    // knows how to retry.
    if (c.status == 401) {
      EXPECT_EQ(r.header("WWW-Authenticate"), "Basic realm=\"orvane\"");
    }
  }
}

// /healthz answers without credentials, while /metrics and every WebDAV path ask for them;
// /metrics opens once credentials verify.
TEST_F(CredentialsServerTest, OnlyTheHealthCheckIsOpen) {
  EXPECT_EQ(call("GET", "/healthz").status, 200);
  for (const char* path : {"/metrics", "/", "/secret"}) {
    SCOPED_TRACE(path);
    Reply r = call("GET", path);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.header("WWW-Authenticate"), "Basic realm=\"orvane\"");
  }
  EXPECT_EQ(call("GET", "/metrics", {{"Authorization", basic("1000:pw")}}).status, 200);
}

TEST_F(CredentialsServerTest, BasicCredentialsWithoutAnAuthFileAreRefused) {
  // Rebuilt without an auth file: Basic credentials are then refused, while the same request
  // without them gets the normal 207 multistatus.
  makeServer({});
  Reply r = call("PROPFIND", "/", {{"Authorization", basic("1000:pw")}});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.header("WWW-Authenticate"), "Basic realm=\"orvane\"");
  EXPECT_EQ(call("PROPFIND", "/", {{"Depth", "0"}}).status, 207);
}

}  // namespace
}  // namespace orvane::webdav::testing
