#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/context.hpp"

namespace orvane::adapter {

// The bound on a graceful stop when ShutdownTimeout is zero or negative.
inline constexpr core::Duration DefaultShutdownTimeout = std::chrono::seconds(30);
// Values the front ends apply when the matching field is zero or negative.
inline constexpr int64_t DefaultMaxRequestSize = 64 * 1024 * 1024;
inline constexpr int DefaultMaxPropfindDepth = 3;
inline constexpr int DefaultMaxBatchSize = 32;

// Options of the three front ends (WebDAV, WebSocket, FUSE). A zero value
// means the front end's default; each field names the front ends that read it.
struct MountOptions {
  bool ReadOnly = false;
  bool AllowOther = false;                  // FUSE
  std::string TLSCertFile;                  // WebDAV; TLS needs both files
  std::string TLSKeyFile;                   // WebDAV
  std::vector<std::string> AllowedOrigins;  // WebSocket; empty: every origin
  bool EnableGzip = false;                  // WebDAV
  core::Duration ShutdownTimeout{0};        // all, through ShutdownContext
  double RateLimitRPS = 0;                  // WebDAV; <= 0: no rate limit
  int RateLimitBurst = 0;                   // WebDAV; <= 0: RateLimitRPS truncated
  std::vector<std::string> CORSOrigins;     // WebDAV, WebSocket; empty: "*"
  int MaxConnections = 0;                   // WebDAV, WebSocket; <= 0: unlimited
  bool Debug = false;                       // WebDAV: "/debug/pprof/"
  int64_t MaxRequestSize = 0;               // WebDAV PUT bodies; <= 0: 64 MiB
  int64_t MaxResponseSize = 0;              // WebDAV GET bodies; <= 0: unlimited
  int MaxPropfindDepth = 0;                 // WebDAV; 0: 3, negative: unlimited
  int MaxBatchSize = 0;                     // WebSocket; 0: 32
  core::Duration PropfindCacheTTL{0};       // WebDAV; <= 0: no property cache
  // WebDAV: PUT to a path without a node creates a blob there, and new
  // nodes need an existing parent directory, as RFC 4918 has it.
  bool PutCreates = false;
  // Peers (addresses or CIDR networks, IPv4 or IPv6) whose "X-Forwarded-For"
  // and "X-Real-Ip" headers name the client for the rate limit; empty: none.
  std::vector<std::string> TrustedProxies;

  // The context of a graceful stop: `ctx` itself when it already has a
  // deadline (with a release that does nothing), else a child of it that
  // expires after ShutdownTimeout (DefaultShutdownTimeout when <= 0). The
  // release (the returned Canceler) frees the timer; it runs on destruction.
  core::CancelableContext ShutdownContext(const core::Context& ctx) const;
};

}  // namespace orvane::adapter
