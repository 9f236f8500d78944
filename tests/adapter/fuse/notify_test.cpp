// Kernel caches stay true to the tree: changes made outside the mount are
// seen through it, changes made through it do not deadlock on their own
// notifications, and a hanging provider holds only its own request.
#include <boost/json.hpp>
#include <future>

#include "core/provider.hpp"
#include "provider/http/http_provider.hpp"
#include "tests/adapter/fuse/mount_fixture.hpp"
#include "tests/support/test_http_server.hpp"

namespace orvane::fuse::testing {
namespace {

class NotifyTest : public MountFixture {};

TEST_F(NotifyTest, ChangesFromOutsideAreSeenThroughTheMount) {
  node("/d", core::KindDir, 0777);
  blob("/d/f", "one");
  blob("/d/gone", "x");
  blob("/top", "x");
  mount();  // the kernel may keep what it was told for an hour
  EXPECT_EQ(readFile(at("/d/f")), "one");
  struct stat st {};
  ASSERT_EQ(::stat(at("/d/gone").c_str(), &st), 0);
  ASSERT_EQ(::stat(at("/top").c_str(), &st), 0);

  // Another caller of the filesystem writes; a reload removes and adds.
  ASSERT_TRUE(fs->Write(core::Context::background(), "/d/f", "second", core::CallerIdentity{}));
  ASSERT_TRUE(fs->Unmount("/d/gone"));
  ASSERT_TRUE(fs->Unmount("/top"));
  blob("/d/new", "fresh");

  EXPECT_TRUE(eventually([&] { return readFile(at("/d/f")) == "second"; }));
  EXPECT_TRUE(eventually([&] { return ::stat(at("/d/f").c_str(), &st) == 0 && st.st_size == 6; }));
  EXPECT_TRUE(eventually([&] { return ::stat(at("/d/gone").c_str(), &st) != 0; }));
  EXPECT_TRUE(eventually([&] { return ::stat(at("/top").c_str(), &st) != 0; }));
  EXPECT_EQ(readFile(at("/d/new")), "fresh");
}

TEST_F(NotifyTest, ChangesThroughTheMountInACachedDirectoryComplete) {
  node("/d", core::KindDir, 0777);
  blob("/d/seed", "x", 0666);
  mount();
  struct stat st {};
  ASSERT_EQ(::stat(at("/d/seed").c_str(), &st), 0);  // the directory is now cached

  // Each change notifies the kernel about the directory that the request
  // itself holds locked; done inline, that would never return.
  auto work = std::async(std::launch::async, [&] {
    const std::string d = at("/d");
    for (int i = 0; i < 20; ++i) {
      const std::string n = std::to_string(i);
      if (sh("echo " + n + " > " + d + "/f" + n) != 0) return "create " + n;
      if (sh("echo more >> " + d + "/seed") != 0) return "append " + n;
      if (::mkdir((d + "/dir" + n).c_str(), 0755) != 0) return "mkdir " + n;
      if (::rename((d + "/f" + n).c_str(), (d + "/g" + n).c_str()) != 0) return "rename " + n;
      if (::symlink("seed", (d + "/l" + n).c_str()) != 0) return "symlink " + n;
      if (::unlink((d + "/g" + n).c_str()) != 0) return "unlink " + n;
      if (::unlink((d + "/l" + n).c_str()) != 0) return "unlink link " + n;
      if (::rmdir((d + "/dir" + n).c_str()) != 0) return "rmdir " + n;
    }
    return std::string();
  });
  ASSERT_EQ(work.wait_for(60s), std::future_status::ready) << "a change through the mount hangs";
  EXPECT_EQ(work.get(), "");
  EXPECT_EQ(fs->Readdir("/d", core::CallerIdentity{})->size(), 1u);
}

class ProviderMountTest : public MountFixture {
 protected:
  void SetUp() override {
    MountFixture::SetUp();
    if (IsSkipped()) return;
    http = std::make_unique<orvane::testing::TestHttpServer>();
    ASSERT_TRUE(fs->RegisterProvider(httpprovider::Provider::New("p", http->url("/rpc"))));
    core::MountEntry e;
    e.Kind = core::KindAPI;
    e.Mode = 0666;
    for (const char* op : {"read", "write"}) {
      auto cap = std::make_shared<core::CapConfig>();
      cap->ProviderID = "p";
      cap->Action = op;
      // The payload goes to the provider as the parameter "data".
      cap->ParamsFn = [](const core::PathParams&, std::string_view payload,
                         const core::OpContext&) -> core::Result<core::ParamMap> {
        core::ParamMap params;
        if (!payload.empty()) params["data"] = boost::json::string(payload);
        return params;
      };
      e.Ops[op] = cap;
    }
    put("/users/:id", e);
    blob("/plain", "plain");
  }
  void TearDown() override {
    MountFixture::TearDown();
    http.reset();
  }

  std::unique_ptr<orvane::testing::TestHttpServer> http;
};

TEST_F(ProviderMountTest, WritesOfOneOpenAreOneProviderCall) {
  http->setHandler([](const auto&) { return orvane::testing::Reply::text(200, "{}"); });
  mount();
  const int fd = ::open(at("/users/7").c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::write(fd, "{\"name\":", 8), 8);
  ASSERT_EQ(::write(fd, "\"ada\"}", 6), 6);
  ASSERT_EQ(::close(fd), 0);
  ASSERT_EQ(http->requestCount(), 1u);
  EXPECT_NE(http->requests()[0].body.find(R"(\"name\":\"ada\"})"), std::string::npos)
      << http->requests()[0].body;
}

TEST_F(ProviderMountTest, AHangingProviderHoldsOnlyItsOwnRequest) {
  http->setHandler([](const auto&) { return orvane::testing::Reply::neverAnswer(); });
  mount();
  auto hung = std::async(std::launch::async, [&] { return readFile(at("/users/1")); });
  ASSERT_TRUE(http->waitForRequests(1, 10s));
  // Meanwhile the rest of the mount answers.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(readFile(at("/plain")), "plain");
    struct stat st {};
    EXPECT_EQ(::stat(at("/users/2").c_str(), &st), 0);
  }
  http.reset();  // the provider goes away: the held read fails
  ASSERT_EQ(hung.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(hung.get(), "");
}

}  // namespace
}  // namespace orvane::fuse::testing
