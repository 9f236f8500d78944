#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "adapter/mount_options.hpp"
#include "adapter/websocket/post_gate.hpp"
#include "adapter/worker_pool.hpp"
#include "core/context.hpp"
#include "core/filesystem.hpp"

namespace orvane::websocket {

// The time limits of a connection. Tests shorten them; the defaults are
// the protocol's.
struct Timings {
  // A client must send a message or a pong within this much time.
  core::Duration readTimeout = std::chrono::seconds(60);
  // Between heartbeat pings; the first goes out this long after the upgrade.
  core::Duration pingInterval = std::chrono::seconds(30);
  // To write a reply, an event push or a ping.
  core::Duration writeTimeout = std::chrono::seconds(5);
  // To write each frame of a binary read, and to receive the frame of a
  // binary write.
  core::Duration binaryTimeout = std::chrono::seconds(10);
};

// Messages larger than this end the connection (close code 1009).
inline constexpr size_t kMaxMessageBytes = 65536;
// Subscriptions one connection may hold at once.
inline constexpr size_t kMaxSubscriptions = 128;

// What the connections of one server share. Set before the first
// connection and only read afterwards, except `conns`.
struct ServerShared {
  std::shared_ptr<core::FileSystem> fs;
  adapter::MountOptions opts;
  Timings timings;
  int maxBatchSize = adapter::DefaultMaxBatchSize;
  // Runs the operations that may block (provider calls, stream reads).
  std::shared_ptr<adapter::WorkerPool> workers;
  std::shared_ptr<PostGate> gate = std::make_shared<PostGate>();
  std::atomic<int32_t> conns{0};  // upgraded connections not yet cleaned up
};

}  // namespace orvane::websocket
