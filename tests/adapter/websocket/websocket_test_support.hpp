// A filesystem with a few nodes, a WebSocket server on a free loopback
// port, and clients connected to it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "adapter/websocket/server.hpp"
#include "core/filesystem.hpp"
#include "core/provider.hpp"
#include "tests/adapter/websocket/ws_client.hpp"
#include "tests/support/eventually.hpp"

namespace orvane::websocket::testing {

using orvane::testing::eventually;

// Provider "p": each call waits until release() (or its context ends),
// then answers "from provider".
class GatedProvider : public core::Provider {
 public:
  // Matches the ProviderID that mountGatedAPI puts in the capability of /api, so reads of /api are
  // answered here.
  std::string ID() const override { return "p"; }
  core::Result<core::ProviderResult> Invoke(const core::Context& ctx, std::string_view,
                                            const core::ParamMap&) override {
    std::unique_lock lock(mu_);
    // Counted while the call is blocked, so a test can poll waiting() to learn that a request has
    // reached the provider before it calls release().
    ++waiting_;
    bool released = ctx.wait(cv_, lock, [this] { return open_; });
    --waiting_;
    // If the context ends before the gate opens, the call fails with the context's own error, or
    // with "ended" when the context carries none.
    if (!released) return core::fail(ctx.err().value_or(core::Error("ended")));
    core::ProviderResult result;
    result.Data = "from provider";
    return result;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      // open_ is never set back to false, so after one release() every later call passes the gate
      // at once.
      open_ = true;
    }
    cv_.notify_all();
  }
  int waiting() const {
    std::lock_guard lock(mu_);
    return waiting_;
  }

 private:
  mutable std::mutex mu_;  // guards open_ and waiting_
  std::condition_variable_any cv_;
  bool open_ = false;
  int waiting_ = 0;
};

class WebSocketTest : public ::testing::Test {
 protected:
  WebSocketTest() : fs(core::NewFS(core::GlobalConfig{})) {
    mountBlob("/blob", "hello");
    core::MountEntry dir;
    dir.Kind = core::KindDir;
    dir.Mode = 0755;
    EXPECT_TRUE(fs->Mount("/dir", dir));
  }

  ~WebSocketTest() override {
    // Opens the gate so that no Invoke call is left blocked once the test ends.
    if (provider) provider->release();
  }

  void mountBlob(const std::string& path, const std::string& content) {
    core::MountEntry blob;
    blob.Kind = core::KindBlob;
    blob.Mode = 0666;
    blob.BlobData = content;
    // ASSERT_TRUE inside a helper returns only from the helper, so the calling test goes on after
    // a failed mount.
    ASSERT_TRUE(fs->Mount(path, blob));
  }

  // "/api": reads go to a GatedProvider.
  void mountGatedAPI() {
    provider = std::make_shared<GatedProvider>();
    ASSERT_TRUE(fs->RegisterProvider(provider));
    core::MountEntry api;
    api.Kind = core::KindAPI;
    api.Mode = 0666;
    auto cap = std::make_shared<core::CapConfig>();
    cap->ProviderID = "p";
    cap->Action = "get";
    api.Ops["read"] = cap;
    ASSERT_TRUE(fs->Mount("/api", api));
  }

  void start(adapter::MountOptions opts = {}, Timings timings = {}) {
    // Port 0 lets the system pick a free loopback port; connect() reads the real address back
    // through Addr().
    server = New(fs, "127.0.0.1:0", std::move(opts));
    server->setTimings(timings);
    ASSERT_TRUE(server->Mount(core::Context::background()));
  }

  std::unique_ptr<WsClient> connect(ClientOptions opts = {}) {
    auto client = std::make_unique<WsClient>(server->Addr(), std::move(opts));
    // EXPECT rather than ASSERT, so the client is still returned after a failed handshake.
    EXPECT_FALSE(client->handshakeError()) << client->handshakeError().message();
    return client;
  }

  std::string content(const std::string& path) {
    auto data = fs->Read(core::Context::background(), path, core::CallerIdentity{});
    // A failed read yields its error message in angle brackets, so a comparison against expected
    // content shows why the read failed.
    return data ? *data : "<" + data.error().message() + ">";
  }

  std::shared_ptr<core::FileSystem> fs;
  std::shared_ptr<GatedProvider> provider;
  std::unique_ptr<Server> server;
};

// Every value becomes a JSON string; a key given twice keeps its last value.
inline boost::json::object obj(std::initializer_list<std::pair<std::string, std::string>> fields) {
  boost::json::object o;
  for (const auto& [k, v] : fields) o[k] = v;
  return o;
}

}  // namespace orvane::websocket::testing
