// The WebDAV server on the HTTP server's event loops: a flood of requests
// hanging on a provider holds up neither reads of in-memory nodes nor the
// server's threads; compressed replies go out chunked.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

#include "adapter/http_server.hpp"
#include "adapter/webdav/server.hpp"
#include "core/filesystem.hpp"
#include "tests/adapter/test_client.hpp"
#include "tests/adapter/webdav/webdav_test_support.hpp"

namespace orvane::adapter {
namespace {

using testing::eventually;
using testing::get;
using testing::Response;
using testing::TestConnection;

// Provider "p": every call waits until its context ends.
class HangingProvider : public core::Provider {
 public:
  std::string ID() const override { return "p"; }
  core::Result<core::ProviderResult> Invoke(const core::Context& ctx, std::string_view,
                                            const core::ParamMap&) override {
    ++waiting;
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    ctx.wait(cv, lock, [] { return false; });
    --waiting;
    return core::fail(ctx.err().value_or(core::Error("ended")));
  }

  std::atomic<int> waiting{0};
};

int processThreads() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

TEST(WebDAVOnLoopsTest, FiveHundredHangingRequestsDoNotHoldUpABlobRead) {
  auto fs = core::NewFS(core::GlobalConfig{});
  auto provider = std::make_shared<HangingProvider>();
  ASSERT_TRUE(fs->RegisterProvider(provider));
  core::MountEntry api;
  api.Kind = core::KindAPI;
  api.Mode = 0666;
  auto cap = std::make_shared<core::CapConfig>();
  cap->ProviderID = "p";
  cap->Action = "get";
  api.Ops["read"] = cap;
  ASSERT_TRUE(fs->Mount("/api", api));
  core::MountEntry blob;
  blob.Kind = core::KindBlob;
  blob.Mode = 0644;
  blob.BlobData = "in memory";
  ASSERT_TRUE(fs->Mount("/blob", blob));

  int threadsBefore = processThreads();
  auto server = webdav::New(fs, "127.0.0.1:0", {});
  ASSERT_TRUE(server->Mount(core::Context::background()));

  std::vector<std::unique_ptr<TestConnection>> hanging;
  for (int i = 0; i < 500; ++i) {
    hanging.push_back(std::make_unique<TestConnection>(server->Addr()));
    hanging.back()->send(get("/api"));
  }
  // Every worker hangs; the rest of the requests queue for one.
  ASSERT_TRUE(eventually([&] { return provider->waiting == int(DefaultWorkerThreads); }));

  TestConnection reader(server->Addr());
  for (int i = 0; i < 3; ++i) {
    std::optional<Response> res = reader.request(get("/blob"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 200);
    EXPECT_EQ(res->body(), "in memory");
  }
  // Threads: the pool, the loops and little else; not one per request.
  EXPECT_LE(processThreads() - threadsBefore, int(DefaultWorkerThreads) + 8);

  // Clients that leave end their provider calls, so a graceful stop finishes.
  hanging.clear();
  auto stop = core::withTimeout(core::Context::background(), testing::kClientWait);
  EXPECT_TRUE(server->Unmount(stop.ctx));
  EXPECT_EQ(provider->waiting, 0);
}

TEST(WebDAVOnLoopsTest, CompressedRepliesGoOutChunkedWithoutALength) {
  auto fs = core::NewFS(core::GlobalConfig{});
  std::string content(10000, 'z');
  ASSERT_TRUE(fs->Mount("/f", webdav::testing::blob(content)));
  MountOptions opts;
  opts.EnableGzip = true;
  auto server = webdav::New(fs, "127.0.0.1:0", opts);
  ASSERT_TRUE(server->Mount(core::Context::background()));

  TestConnection conn(server->Addr());
  for (int i = 0; i < 2; ++i) {  // the connection stays usable
    SCOPED_TRACE(i);
    std::optional<Response> res = conn.request(get("/f", "Accept-Encoding: gzip\r\n"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 200);
    EXPECT_EQ((*res)["Content-Encoding"], "gzip");
    EXPECT_TRUE(res->chunked());
    EXPECT_FALSE(res->has_content_length());
    EXPECT_EQ(webdav::testing::gunzip(res->body()), content);
  }
  EXPECT_TRUE(server->Unmount(core::Context::background()));
}

}  // namespace
}  // namespace orvane::adapter
