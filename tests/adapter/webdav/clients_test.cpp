// What common WebDAV clients do, through real sockets, with PUT allowed to
// create files: upload a tree, list it, download it, copy, move and delete
// it so that nothing remains; and browse directories a provider lists.
#include <set>

#include "adapter/webdav/etag.hpp"
#include "provider/http/http_provider.hpp"
#include "tests/adapter/webdav/webdav_test_support.hpp"
#include "tests/support/test_http_server.hpp"

namespace orvane::webdav::testing {
namespace {

using orvane::testing::HttpReply;

// One request in a client sequence, with the status the server must answer.
struct Step {
  std::string method;
  std::string path;
  HeaderList headers;
  std::string body;
  long status;
};

class WebDAVClientsTest : public LiveWebDAVFixture {
 protected:
  // Runs the base WebDAVFixture setup, then starts a live server with PutCreates on, so PUT may
  // create new files.
  void SetUp() override {
    WebDAVFixture::SetUp();
    start(adapter::MountOptions{.PutCreates = true});
  }

  // Steps run in order, and a wrong status does not stop the run; the reply body is printed, and
  // later steps may fail as a result.
  void run(const std::vector<Step>& steps) {
    for (const Step& s : steps) {
      SCOPED_TRACE(s.method + " " + s.path);
      HttpReply r = request(s.method, s.path, s.headers, s.body);
      EXPECT_EQ(r.status, s.status) << r.body;
    }
  }

  // Every path PROPFIND shows below the root, at any depth.
  std::set<std::string> listed() {
    // Depth infinity lists the whole tree in one reply. The root and the /skills and /sys entries,
    // which no test makes, are dropped, so an empty set means nothing the test created remains.
    HttpReply r = request("PROPFIND", "/", {{"Depth", "infinity"}});
    EXPECT_EQ(r.status, 207);
    std::vector<std::string> all = hrefs(r.body);
    std::set<std::string> paths(all.begin(), all.end());
    paths.erase("/");
    paths.erase("/skills");
    paths.erase("/sys");
    paths.erase("/sys/metrics");
    return paths;
  }

  std::string get(const std::string& path) {
    HttpReply r = request("GET", path);
    // A non-200 reply becomes text such as "<404>", so expected contents can name a status; a
    // deleted file compares equal to "<404>".
    return r.status == 200 ? r.body : "<" + std::to_string(r.status) + ">";
  }
};

TEST_F(WebDAVClientsTest, UploadListDownloadAndDeleteATree) {
  // The bytes include a NUL, so the length 13 is passed; without it the string would end at the
  // first byte.
  const std::string binary("\0\x01\xff payload\r\n", 13);
  // The second PUT to two.txt replaces an existing file, hence 204 instead of 201. An empty PUT
  // still creates a file.
  run({
      {"MKCOL", "/tree", {}, "", 201},
      {"MKCOL", "/tree/sub", {}, "", 201},
      {"PUT", "/tree/sub/one.bin", {}, binary, 201},
      {"PUT", "/tree/two.txt", {}, "two", 201},
      {"PUT", "/tree/two.txt", {}, "two, again", 204},
      {"PUT", "/tree/empty", {}, "", 201},
  });
  EXPECT_EQ(listed(), (std::set<std::string>{"/tree", "/tree/sub", "/tree/sub/one.bin",
                                             "/tree/two.txt", "/tree/empty"}));
  EXPECT_EQ(get("/tree/sub/one.bin"), binary);
  EXPECT_EQ(get("/tree/two.txt"), "two, again");
  EXPECT_EQ(get("/tree/empty"), "");

  // Deleting the collection takes everything beneath it.
  run({{"DELETE", "/tree", {}, "", 204}});
  EXPECT_TRUE(listed().empty());
  // Each removed path must be gone both to a Depth 0 PROPFIND and to GET.
  for (const char* gone : {"/tree", "/tree/sub", "/tree/sub/one.bin", "/tree/two.txt"}) {
    EXPECT_EQ(request("PROPFIND", gone, {{"Depth", "0"}}).status, 404) << gone;
    EXPECT_EQ(request("GET", gone).status, 404) << gone;
  }
  // And it can be made again, empty.
  run({{"MKCOL", "/tree", {}, "", 201}, {"GET", "/tree/two.txt", {}, "", 404}});
  // The new /tree is empty; two.txt did not come back with it.
  EXPECT_EQ(listed(), (std::set<std::string>{"/tree"}));
}

TEST_F(WebDAVClientsTest, ClientSequences) {
  struct Sequence {
    const char* name;
    std::vector<Step> steps;
    std::set<std::string> want;                                 // listed afterwards
    std::vector<std::pair<std::string, std::string>> contents;  // GET afterwards
  };
  // First sequence: COPY onto the existing /a/y answers 204 and puts back the content "x", and the
  // MOVE then leaves /a/y absent. Second: a missing or non-directory parent gives 409, MKCOL on an
  // existing file gives 405, and moving a directory into itself gives 400.
  const std::vector<Sequence> sequences = {
      {"copy, copy over, move",
       {{"MKCOL", "/a", {}, "", 201},
        {"PUT", "/a/x", {}, "x", 201},
        {"COPY", "/a/x", {{"Destination", "/a/y"}}, "", 201},
        {"PUT", "/a/y", {}, "changed", 204},
        {"COPY", "/a/x", {{"Destination", "/a/y"}}, "", 204},
        {"MOVE", "/a/y", {{"Destination", "/a/z"}}, "", 201}},
       {"/a", "/a/x", "/a/z"},
       {{"/a/x", "x"}, {"/a/z", "x"}, {"/a/y", "<404>"}}},
      {"parents must exist and be directories",
       {{"PUT", "/missing/x", {}, "x", 409},
        {"MKCOL", "/missing/x", {}, "", 409},
        {"PUT", "/f", {}, "file", 201},
        {"PUT", "/f/x", {}, "x", 409},
        {"MKCOL", "/f/x", {}, "", 409},
        {"COPY", "/f", {{"Destination", "/missing/f"}}, "", 409},
        {"MOVE", "/f", {{"Destination", "/f/g"}}, "", 409},
        {"MKCOL", "/f", {}, "", 405},
        {"MKCOL", "/d", {}, "", 201},
        {"MOVE", "/d", {{"Destination", "/d/inside"}}, "", 400}},
       {"/f", "/d"},
       {{"/f", "file"}}},
      {"create only when absent",
       {{"PUT", "/once", {{"If-None-Match", "*"}}, "first", 201},
        {"PUT", "/once", {{"If-None-Match", "*"}}, "second", 412},
        {"PUT", "/once", {{"If-None-Match", "\"0000000000000000\""}}, "third", 204},
        {"PUT", "/once", {{"If-None-Match", etag("third")}}, "fourth", 412}},
       {"/once"},
       {{"/once", "third"}}},
      {"system paths stay",
       {{"PUT", "/sys/x", {}, "x", 403},
        {"PUT", "/skills/x", {}, "x", 403},
        {"MKCOL", "/sys/metrics", {}, "", 403},
        {"DELETE", "/", {}, "", 403},
        {"PUT", "/healthz-not/x", {}, "x", 409}},
       {},
       {}},
  };
  // Third sequence: If-None-Match * refuses once /once exists, a tag that does not match lets the
  // write replace it, and the current tag ("third") refuses. Fourth: /sys, /skills and DELETE of /
  // get 403, while /healthz-not is an ordinary missing parent and gets 409.
  for (const Sequence& seq : sequences) {
    SCOPED_TRACE(seq.name);
    // Each sequence gets a new filesystem, with the provider registered again, and a new server,
    // so one sequence's paths never show up in the next one's listing.
    fs = core::NewFS(core::GlobalConfig{});
    ASSERT_TRUE(fs->RegisterProvider(provider));
    start(adapter::MountOptions{.PutCreates = true});
    run(seq.steps);
    EXPECT_EQ(listed(), seq.want);
    for (const auto& [path, content] : seq.contents) EXPECT_EQ(get(path), content) << path;
  }
}

// /deep and /deep/a exist only through the mounts under them. Deleting both leaves makes them
// vanish, and deleting /deep removes the implied subtree holding y.
TEST_F(WebDAVClientsTest, ImpliedDirectoriesGoWithWhatHeldThem) {
  mount("/deep/a/b", blob("b"));
  mount("/deep/a/c", blob("c"));
  EXPECT_EQ(listed(), (std::set<std::string>{"/deep", "/deep/a", "/deep/a/b", "/deep/a/c"}));
  run({{"DELETE", "/deep/a/b", {}, "", 204}, {"DELETE", "/deep/a/c", {}, "", 204}});
  // Nothing holds /deep/a or /deep any more: neither is listed or served.
  EXPECT_TRUE(listed().empty());
  EXPECT_EQ(request("PROPFIND", "/deep/a", {{"Depth", "0"}}).status, 404);

  mount("/deep/x/y", blob("y"));
  run({{"DELETE", "/deep", {}, "", 204}});
  EXPECT_TRUE(listed().empty());
}

TEST_F(WebDAVClientsTest, WithoutPutCreatesPutNeedsANode) {
  // Restarts the server without PutCreates. PUT to an unmounted path is then 404, while MKCOL
  // still creates /a as an implied parent, and a repeated MKCOL conflicts.
  start(adapter::MountOptions{});
  run({{"PUT", "/new", {}, "x", 404},
       {"MKCOL", "/a/b", {}, "", 201},  // parents are implied, as before
       {"MKCOL", "/a/b", {}, "", 409}});
}

// Directories a provider lists, through a real local provider.
class WebDAVProviderTreeTest : public LiveWebDAVFixture {
 protected:
  // A 300 ms provider timeout bounds how long a silent remote can hold up a listing. /teams mixes
  // a provider listing with a static child, and /users is a plain directory with a parameterised
  // mount below it.
  void SetUp() override {
    core::GlobalConfig cfg;
    cfg.ProviderTimeout = std::chrono::milliseconds(300);
    fs = core::NewFS(cfg);
    ASSERT_TRUE(fs->RegisterProvider(httpprovider::Provider::New("crm", remote.url())));
    mount("/teams", listing("list"));
    mount("/teams/AGENTS.md", blob("about teams"));
    mount("/users", dir());
    mount("/users/:id", apiRead("get"));
    start();
  }

  // A directory whose read operation goes to the "crm" provider's given action, so its children
  // come from that provider's reply.
  static core::MountEntry listing(std::string action) {
    core::MountEntry e = dir();
    e.Kind = core::KindDynamicDir;
    auto cap = std::make_shared<core::CapConfig>();
    cap->ProviderID = "crm";
    cap->Action = std::move(action);
    e.Ops["read"] = cap;
    return e;
  }

  // A read-only API entry whose content comes from the "crm" provider's given action.
  static core::MountEntry apiRead(std::string action) {
    core::MountEntry e;
    e.Kind = core::KindAPI;
    e.Mode = 0444;
    auto cap = std::make_shared<core::CapConfig>();
    cap->ProviderID = "crm";
    cap->Action = std::move(action);
    e.Ops["read"] = cap;
    return e;
  }

  // The HTTP server the "crm" provider talks to; each test sets how it answers.
  orvane::testing::TestHttpServer remote;
};

TEST_F(WebDAVProviderTreeTest, ListedEntriesAreShownAndPlaceholdersAreNot) {
  remote.setHandler([](const orvane::testing::RecordedRequest& req) {
    // A request whose body names the list action gets the listing; any other request gets a small
    // JSON object, which serves /users/7.
    if (req.body.find("\"list\"") != std::string::npos) {
      return orvane::testing::Reply::text(200, R"({"entries": [{"name": "red", "kind": "dir"},
                               {"name": "blue", "kind": "blob", "mode": "640"},
                               {"name": ".."}, {"name": ""}, {"name": "a/b"}]})");
    }
    return orvane::testing::Reply::text(200, R"({"name":"ada"})");
  });
  HttpReply teams = request("PROPFIND", "/teams", {{"Depth", "1"}});
  EXPECT_EQ(teams.status, 207);
  // Only red and blue come through. Entries named "..", empty or containing a slash are dropped,
  // and the provider's entries are listed in name order together with the static AGENTS.md.
  EXPECT_EQ(hrefs(teams.body),
            (std::vector<std::string>{"/teams", "/teams/AGENTS.md", "/teams/blue", "/teams/red"}));
  // The kinds the provider gave: a collection, and a file.
  size_t red = teams.body.find("<D:href>/teams/red</D:href>");
  size_t blue = teams.body.find("<D:href>/teams/blue</D:href>");
  ASSERT_NE(red, std::string::npos);
  ASSERT_NE(blue, std::string::npos);
  EXPECT_NE(teams.body.find("<D:collection>", red), std::string::npos);
  // blue's href comes before red's in the body, so the text between the two is blue's entry, and
  // it must hold no collection marker.
  EXPECT_EQ(teams.body.substr(blue, red - blue).find("<D:collection>"), std::string::npos);

  // A parameterised mount has no child of its own to list.
  HttpReply users = request("PROPFIND", "/users", {{"Depth", "1"}});
  EXPECT_EQ(hrefs(users.body), (std::vector<std::string>{"/users"}));
  // One of its children, read for its tag, reports the length read.
  HttpReply one = request("PROPFIND", "/users/7", {{"Depth", "0"}});
  // 14 is the byte length of the body the remote returns for this request.
  EXPECT_NE(one.body.find("<D:getcontentlength>14</D:getcontentlength>"), std::string::npos)
      << one.body;
  EXPECT_EQ(request("GET", "/users/7").body, R"({"name":"ada"})");
}

TEST_F(WebDAVProviderTreeTest, AHangingProviderLeavesTheStaticChildren) {
  remote.setHandler([](const orvane::testing::RecordedRequest&) {
    return orvane::testing::Reply::neverAnswer();
  });
  // The remote never answers. Once the 300 ms provider timeout passes, the listing still returns
  // 207 with only the static children.
  HttpReply teams = request("PROPFIND", "/teams", {{"Depth", "1"}});
  EXPECT_EQ(teams.status, 207);
  EXPECT_EQ(hrefs(teams.body), (std::vector<std::string>{"/teams", "/teams/AGENTS.md"}));
}

}  // namespace
}  // namespace orvane::webdav::testing
