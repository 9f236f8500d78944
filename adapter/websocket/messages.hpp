#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/types.hpp"

namespace orvane::websocket {

// One request of the operation protocol. Every key is optional.
struct WsMsg {
  std::string Op;
  std::string Path;
  std::string Data;
  std::string Prefix;
  std::string SubID;
  std::vector<WsMsg> Ops;
};

// A changed path as pushed to a subscriber; Kind is the decimal number of
// the core's EventKind.
struct Evt {
  std::string Path;
  std::string Kind;
};

// One reply, result of a batch or event push. Empty fields are left out of
// the encoding; Event is written on event pushes only.
struct WsReply {
  std::string Op;
  std::string Path;
  std::string Data;
  std::string Error;
  int Code = 0;
  const Evt* Event = nullptr;  // not owned; set on event pushes
  std::string SubID;
  std::vector<WsReply> Results;
};

// Decodes one request frame: the first JSON value in it, which must be an
// object or null (an empty request). Keys match without regard to letter
// case, an exact match preferred; unknown keys are ignored; a key with a
// value of the wrong type fails the whole request. Invalid UTF-8 inside
// strings becomes U+FFFD.
core::Result<WsMsg> decodeMsg(std::string_view frame);

// Compact JSON followed by a newline, with <, > and & escaped and invalid
// UTF-8 in strings replaced by U+FFFD.
std::string encodeReply(const WsReply& reply);

// The push of one event to subscription `subID`.
std::string encodeEvent(const core::Event& event, std::string_view subID);

}  // namespace orvane::websocket
