/*
 * Helpers for the WebDAV tests, built around one filesystem that has FakeProvider "p" registered
 * and a Server made over it. WebDAVFixture drives the server in-process: call() builds an
 * adapter::Request whose body is a StringBody, passes it to Server::route, and collects the answer
 * in a RecordingWriter. LiveWebDAVFixture instead mounts the server on a real socket and sends
 * requests with fetch. Every server takes its clock from the fixture's wallNow, so a test can move
 * that time between calls. The MountEntry builders, gunzip and hrefs set up trees and check
 * replies.
 */
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "adapter/http.hpp"
#include "adapter/mount_options.hpp"
#include "adapter/webdav/server.hpp"
#include "core/filesystem.hpp"
#include "core/provider.hpp"
#include "tests/support/http_fetch.hpp"

namespace orvane::webdav::testing {

using namespace std::chrono_literals;

// Keeps what a handler answered.
class RecordingWriter : public adapter::ResponseWriter {
 public:
  // Handlers set headers on this object, and call() then returns them in the Reply.
  adapter::Headers& header() override { return headers; }
  // Only the first status is kept, so a later writeHeader after a body has started cannot change
  // it; a status of 0 means nothing was written.
  void writeHeader(int code) override {
    if (status == 0) status = code;
  }
  core::Status write(std::string_view data) override {
    // A body written without an explicit status counts as 200, and because of the guard above it
    // never overrides a status set earlier.
    writeHeader(200);
    body.append(data);
    return {};
  }

  adapter::Headers headers;
  int status = 0;
  std::string body;
};

class StringBody : public adapter::BodyReader {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  // A body exactly as long as the limit is returned whole; only one byte more gives the
  // bodyTooLarge error that the server turns into 413.
  core::Result<std::string> readAll(uint64_t limit) override {
    if (data_.size() > limit) return core::fail(adapter::bodyTooLarge());
    return data_;
  }

 private:
  std::string data_;
};

struct Reply {
  int status = 0;
  adapter::Headers headers;
  std::string body;

  std::string header(std::string_view name) const { return std::string(headers.get(name)); }
  bool has(std::string_view name) const { return headers.has(name); }
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Provider "p": answers every call with `data`, or waits for the call's
// context to end when `block` is set.
class FakeProvider : public core::Provider {
 public:
  std::string ID() const override { return "p"; }
  core::Result<core::ProviderResult> Invoke(const core::Context& ctx, std::string_view,
                                            const core::ParamMap&) override {
    // The mutex and condition variable are local and the predicate is always false, so the wait
    // ends only when the call's context is cancelled or times out.
    if (block) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      // Set before waiting, so a test can poll it to learn that a request has reached the provider
      // and is now held.
      entered = true;
      ctx.wait(cv, lock, [] { return false; });
      // Returns the context's own error (for example a deadline) if it has one, and otherwise a
      // generic one.
      return core::fail(ctx.err().value_or(core::Error("ended")));
    }
    // mu_ guards data against setData running on the test thread while server threads call Invoke.
    std::lock_guard lock(mu_);
    return core::ProviderResult{data, {}, "application/json"};
  }
  void setData(std::string d) {
    std::lock_guard lock(mu_);
    data = std::move(d);
  }

  std::atomic<bool> block{false};
  std::atomic<bool> entered{false};

 private:
  std::mutex mu_;
  std::string data = R"({"id":42})";
};

inline core::MountEntry blob(std::string data, uint32_t mode = 0644) {
  core::MountEntry e;
  e.Kind = core::KindBlob;
  e.Mode = mode;
  e.BlobData = std::move(data);
  return e;
}

inline core::MountEntry dir() {
  core::MountEntry e;
  e.Kind = core::KindDir;
  e.Mode = 0755;
  return e;
}

inline core::MountEntry link(std::string target) {
  core::MountEntry e;
  e.Kind = core::KindLink;
  e.Mode = 0777;
  e.LinkPath = std::move(target);
  return e;
}

// Both read and write go to the same capability, action "get" on provider "p", so GET and PUT on
// the node both reach FakeProvider::Invoke.
inline core::MountEntry api() {
  core::MountEntry e;
  e.Kind = core::KindAPI;
  e.Mode = 0666;
  auto cap = std::make_shared<core::CapConfig>();
  cap->ProviderID = "p";
  cap->Action = "get";
  e.Ops["read"] = cap;
  e.Ops["write"] = cap;
  return e;
}

inline core::MountEntry stream() {
  core::MountEntry e;
  e.Kind = core::KindStream;
  e.Mode = 0666;
  return e;
}

// The text inflated from a gzip body, or nothing when it is not gzip.
inline std::optional<std::string> gunzip(std::string_view data) {
  z_stream zs{};
  // Adding 16 to the 15-bit window makes zlib accept only a gzip wrapper, so raw deflate or plain
  // text gives nullopt.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return std::nullopt;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[4096];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

// A filesystem with provider "p" and a server over it, called in-process
// through its router (no middleware, no sockets).
class WebDAVFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    fs = core::NewFS(core::GlobalConfig{});
    ASSERT_TRUE(fs->RegisterProvider(provider));
    makeServer({});
  }

  // Port 0 asks the OS for a free port. Any earlier server is dropped here without Unmount.
  void makeServer(adapter::MountOptions opts, std::shared_ptr<const Credentials> creds = nullptr) {
    server = New(fs, "127.0.0.1:0", std::move(opts), std::move(creds));
    // The lambda reads wallNow each time it is called, so a change to wallNow after makeServer
    // still reaches the server.
    server->setClock([this] { return wallNow; });
  }

  void mount(const std::string& path, const core::MountEntry& e) {
    auto ok = fs->Mount(path, e);
    ASSERT_TRUE(ok) << path << ": " << ok.error().message();
  }

  // Runs the router directly, with no middleware, so no access log, request ID, CORS or credential
  // check is applied.
  Reply call(std::string method, std::string path, HeaderList headers = {}, std::string body = "",
             core::Context ctx = core::Context::background()) {
    StringBody reader(std::move(body));
    adapter::Request r;
    r.method = std::move(method);
    r.path = path;
    // path and target are both the raw path; no query string is split off.
    r.target = std::move(path);
    r.remoteAddr = "127.0.0.1:5000";
    for (auto& [name, value] : headers) r.headers.add(name, value);
    r.ctx = std::move(ctx);
    r.body = &reader;
    RecordingWriter w;
    server->route(w, r);
    // A handler that writes nothing is reported as 200, matching RecordingWriter::write.
    return Reply{w.status == 0 ? 200 : w.status, std::move(w.headers), std::move(w.body)};
  }

  std::string blobData(const std::string& path) {
    auto data = fs->Read(core::Context::background(), path, core::CallerIdentity{});
    // Reads as an empty CallerIdentity rather than through the server; an error comes back as
    // "<message>" so that comparisons show it.
    return data ? *data : "<" + data.error().message() + ">";
  }

  std::shared_ptr<FakeProvider> provider = std::make_shared<FakeProvider>();
  std::shared_ptr<core::FileSystem> fs;
  std::unique_ptr<Server> server;
  // 2026-01-02T03:04:05Z, a Friday.
  std::chrono::system_clock::time_point wallNow =
      std::chrono::system_clock::time_point(std::chrono::seconds(1767323045));
};

// A server over real sockets on 127.0.0.1 with a free port, served from
// `fs`, and a client for it.
class LiveWebDAVFixture : public WebDAVFixture {
 protected:
  void TearDown() override { stop(); }

  void start(adapter::MountOptions opts = {}, std::shared_ptr<const Credentials> creds = nullptr) {
    // Stopping first frees the previous listener, so a test can call start again with new options
    // or credentials.
    stop();
    makeServer(std::move(opts), std::move(creds));
    auto mounted = server->Mount(core::Context::background());
    ASSERT_TRUE(mounted) << mounted.error().message();
  }

  void stop() {
    if (server) {
      EXPECT_TRUE(server->Unmount(core::Context::background()));
    }
    server.reset();
  }

  orvane::testing::HttpReply request(const std::string& method, const std::string& path,
                                     HeaderList headers = {}, std::string body = "",
                                     std::string auth = "") {
    orvane::testing::RequestOptions opts{
        .method = method, .headers = std::move(headers), .body = std::move(body)};
    opts.basicAuth = std::move(auth);
    return orvane::testing::fetch("http://" + server->Addr() + path, opts);
  }
};

// The <D:href> values of a multistatus body, in order.
inline std::vector<std::string> hrefs(const std::string& body) {
  std::vector<std::string> out;
  for (size_t pos = 0; (pos = body.find("<D:href>", pos)) != std::string::npos;) {
    // 8 is the length of "<D:href>". If the closing tag is missing, substr takes the rest of the
    // body.
    pos += 8;
    out.push_back(body.substr(pos, body.find("</D:href>", pos) - pos));
  }
  return out;
}

}  // namespace orvane::webdav::testing
