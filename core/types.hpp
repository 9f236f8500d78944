#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/shared_bytes.hpp"

namespace orvane::core {

// Byte strings (payloads, provider results) are held in std::string: cheap
// to move, small ones inline. Blob contents are SharedBytes.
using Bytes = std::string;

// Node kinds, compared exactly.
using NodeKind = std::string;
inline constexpr std::string_view KindBlob = "blob";
inline constexpr std::string_view KindDir = "dir";
inline constexpr std::string_view KindLink = "link";
inline constexpr std::string_view KindAPI = "api";
inline constexpr std::string_view KindStream = "stream";
inline constexpr std::string_view KindDynamicDir = "dynamic_dir";

bool isValidKind(std::string_view kind);

// Operation codes, compared exactly.
using OpCode = std::string;
inline constexpr std::string_view OpStat = "stat";
inline constexpr std::string_view OpReaddir = "readdir";
inline constexpr std::string_view OpRead = "read";
inline constexpr std::string_view OpWrite = "write";

enum EventKind : int { EventCreate = 0, EventWrite = 1, EventRemove = 2 };
enum LockKind : int { LockNone = 0, LockShared = 1, LockExclusive = 2 };
enum WriteMode : int { WriteImmediate = 0, WriteBuffered = 1 };
enum BackpressureMode : int { BackpressureBlock = 0, BackpressureDrop = 1, BackpressureError = 2 };

struct OpenFlags {
  uint32_t bits = 0;

  // True when any bit of `flags` is set here.
  constexpr bool Has(OpenFlags flags) const { return (bits & flags.bits) != 0; }
  constexpr OpenFlags operator|(OpenFlags other) const { return {bits | other.bits}; }
  constexpr bool operator==(const OpenFlags&) const = default;
};
inline constexpr OpenFlags OpenRead{1};
inline constexpr OpenFlags OpenWrite{2};
inline constexpr OpenFlags OpenAppend{4};
inline constexpr OpenFlags OpenNonBlock{8};

inline constexpr Duration defaultLockTimeout = std::chrono::seconds(30);
inline constexpr int64_t defaultMaxTotalBlobBytes = int64_t{1} << 30;
inline constexpr Duration defaultProviderTimeout = std::chrono::seconds(30);
inline constexpr int defaultStreamCapacity = 65536;
inline constexpr int streamReadChunk = 65536;
inline constexpr int handleShardCount = 16;
inline constexpr int inlineParams = 8;

struct CallerIdentity {
  uint32_t UID = 0;
  uint32_t GID = 0;
  std::string Namespace;  // empty: no namespace
};

struct OpContext {
  std::string Path;
  OpCode Op;
  CallerIdentity Caller;
};

struct Stat {
  std::string Path;
  NodeKind Kind;
  uint32_t Mode = 0;  // permission bits only
  uint32_t UID = 0;
  uint32_t GID = 0;
  int64_t Size = 0;
};

struct DirEntry {
  std::string Name;
  NodeKind Kind;
  uint32_t Mode = 0;

  bool operator==(const DirEntry&) const = default;
};

struct Event {
  std::string Path;
  EventKind Kind = EventCreate;
};

using EventFunc = std::function<void(const Event&)>;

// Parameters of a provider call (core/provider.hpp).
class ParamMap;
// Path parameters captured by a match, as handed to a parameter builder.
using PathParams = std::map<std::string, std::string, std::less<>>;

using ParamsFn = std::function<Result<ParamMap>(const PathParams& pathParams,
                                                std::string_view payload, const OpContext& op)>;

struct CapConfig {
  std::string ProviderID;
  std::string Action;
  ::orvane::core::ParamsFn ParamsFn;  // empty: the default parameters
  bool Async = false;
  Duration Timeout{0};   // 0: none of its own
  Duration CacheTTL{0};  // 0: not cached
};

struct WriteBufferPolicy {
  WriteMode Mode = WriteImmediate;
  int MaxSize = 0;
  Duration MaxDelay{0};
  bool FlushOnNewline = false;

  bool operator==(const WriteBufferPolicy&) const = default;
};

struct StreamConfig {
  int Capacity = 0;
  BackpressureMode Mode = BackpressureBlock;
  int MaxChunkSize = 0;  // 0: no limit

  bool operator==(const StreamConfig&) const = default;
};

struct CircuitBreakerConfig {
  bool Enabled = false;
  int FailureThreshold = 0;
  Duration ResetTimeout{0};
  int HalfOpenMaxCalls = 0;

  bool operator==(const CircuitBreakerConfig&) const = default;
};

struct ProviderResult {
  Bytes Data;
  std::map<std::string, std::string> Meta;
  std::string ContentType;
};

struct AuditEntry {
  std::chrono::system_clock::time_point Timestamp;
  std::string Op;
  std::string Path;
  CallerIdentity Caller;
  std::optional<Error> Err;
  ::orvane::core::Duration Duration{0};
};

using AuditFunc = std::function<void(AuditEntry)>;

struct SkillConfig {
  bool Enabled = false;
  std::string Name;
  std::string Description;
  std::string Version;
  std::string Author;
  std::string License;
  std::vector<std::string> Platforms;
  std::string Compatibility;
  std::map<std::string, std::string> Metadata;
  std::vector<std::string> AllowedTools;
  std::string BodyTemplate;
  std::string AgentsTemplate;
  std::vector<std::string> Scripts;
  std::vector<std::string> References;
  bool ExposeAtRoot = false;

  bool operator==(const SkillConfig&) const = default;
};

class serialQueue;

struct MountEntry {
  uint64_t ID = 0;  // assigned when stored
  std::string Path;
  NodeKind Kind;
  uint32_t Mode = 0;
  uint32_t UID = 0;
  uint32_t GID = 0;
  // A key mapped to nullptr is an absent binding.
  std::map<OpCode, std::shared_ptr<CapConfig>, std::less<>> Ops;
  bool Serial = false;
  std::optional<WriteBufferPolicy> BufferPolicy;
  std::optional<SkillConfig> Skill;
  std::optional<StreamConfig> Stream;
  std::string Visibility;
  std::string Namespace;
  bool Writeback = false;
  std::string Schema;
  SharedBytes BlobData;
  std::string LinkPath;
  // Set by the mount table when Serial is set; never copied in by callers.
  std::shared_ptr<serialQueue> serial;
  // Set by the mount table on the skill files it exposes at the root, which
  // clients may not replace, move or remove.
  bool generated = false;

  Status Validate() const;
};

struct GlobalConfig {
  std::string Label;
  int MaxOpenHandles = 0;
  int MaxMounts = 0;
  int64_t MaxBlobSize = 0;
  int ZeroCopyThreshold = 0;
  Duration StatCacheTTL{0};
  uint32_t DefaultUID = 0;
  uint32_t DefaultGID = 0;
  std::string SkillsRoot;
  Duration LockTimeout{0};
  CircuitBreakerConfig Breaker;
  ::orvane::core::AuditFunc AuditFunc;
  // The sum of all blob contents; 0: defaultMaxTotalBlobBytes.
  int64_t MaxTotalBlobBytes = 0;
  // The limit of a provider call whose binding sets no Timeout; 0:
  // defaultProviderTimeout.
  Duration ProviderTimeout{0};

  Status Validate() const;
  GlobalConfig withDefaults() const;
};

}  // namespace orvane::core
