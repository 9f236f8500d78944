/*
 * Decodes JSON request frames into WsMsg values and encodes WsReply values as one-line JSON text.
 * decodeMsg parses a frame into a stack arena, then decodeObject walks its fields, matching names
 * through keyOf, filling strings through decodeString and recursing through decodeOps for batch
 * entries. Strings that are not valid UTF-8 have each offending byte replaced by U+FFFD.
 * appendReply writes fields in a fixed order, leaves out empty ones and nests results recursively;
 * encodeReply ends the text with a newline, and encodeEvent wraps a filesystem event as an "event"
 * reply.
 */
#include "adapter/websocket/messages.hpp"

#include <strings.h>

#include <array>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/value.hpp>

#include "core/json_text.hpp"

namespace orvane::websocket {

namespace json = boost::json;

namespace {

enum class Key { None, Op, Path, Data, Prefix, SubID, Ops };

struct KeyName {
  std::string_view name;
  Key key;
};

constexpr std::array<KeyName, 6> kKeys{{
    {"op", Key::Op},
    {"path", Key::Path},
    {"data", Key::Data},
    {"prefix", Key::Prefix},
    {"sub_id", Key::SubID},
    {"ops", Key::Ops},
}};

// Exact match first, then a case-insensitive match among names of the same length: "Path" gives
// Key::Path, "paths" gives Key::None, and such fields are skipped.
Key keyOf(std::string_view name) {
  for (const KeyName& k : kKeys) {
    if (k.name == name) return k.key;
  }
  for (const KeyName& k : kKeys) {
    if (k.name.size() == name.size() &&
        ::strncasecmp(k.name.data(), name.data(), name.size()) == 0) {
      return k.key;
    }
  }
  return Key::None;
}

// The length of the valid UTF-8 sequence at the start of `s`, or 0.
size_t validSequence(std::string_view s) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // cont checks the bound, so a sequence cut off at the end of `s` yields 0.
  auto cont = [&](size_t i) { return i < s.size() && (byte(i) & 0xC0) == 0x80; };
  unsigned char c = byte(0);
  if (c < 0x80) return 1;
  // Lead bytes 0x80 to 0xC1 and 0xF5 to 0xFF fall through to 0. Example: E0 80 80 is rejected as
  // overlong because 0x80 < 0xA0.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && byte(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && byte(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && byte(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && byte(1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// `s` with every byte that starts no valid UTF-8 sequence replaced by U+FFFD.
std::string validUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t n = validSequence(s.substr(i));
    // Only the one byte is replaced before scanning resumes: "a\xC3b" becomes "a", U+FFFD, "b".
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

bool isValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = validSequence(s.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

core::Status decodeString(const json::value& v, std::string_view key, std::string& out) {
  // A null value leaves the field as it was.
  if (v.is_null()) return {};
  if (!v.is_string())
    return core::fail("json: cannot decode " + std::string(key) + " into a string");
  std::string_view s = v.get_string();
  // A valid string is copied as it is; conversion happens only when needed.
  out = isValidUtf8(s) ? std::string(s) : validUtf8(s);
  return {};
}

core::Status decodeObject(const json::object& obj, WsMsg& msg);

core::Status decodeOps(const json::value& v, WsMsg& msg) {
  if (v.is_null()) {
    msg.Ops.clear();
    return {};
  }
  if (!v.is_array()) return core::fail("json: cannot decode ops into an array");
  const json::array& arr = v.get_array();
  msg.Ops.clear();
  msg.Ops.reserve(arr.size());
  for (const json::value& entry : arr) {
    // The entry is added before it is checked, so a null entry stays in Ops as an empty WsMsg.
    WsMsg& op = msg.Ops.emplace_back();
    if (entry.is_null()) continue;
    if (!entry.is_object()) return core::fail("json: cannot decode an ops entry into an object");
    if (auto decoded = decodeObject(entry.get_object(), op); !decoded) return decoded;
  }
  return {};
}

core::Status decodeObject(const json::object& obj, WsMsg& msg) {
  for (const auto& field : obj) {
    std::string_view name = field.key();
    switch (keyOf(name)) {
      case Key::Op:
        if (auto s = decodeString(field.value(), name, msg.Op); !s) return s;
        break;
      case Key::Path:
        if (auto s = decodeString(field.value(), name, msg.Path); !s) return s;
        break;
      case Key::Data:
        if (auto s = decodeString(field.value(), name, msg.Data); !s) return s;
        break;
      case Key::Prefix:
        if (auto s = decodeString(field.value(), name, msg.Prefix); !s) return s;
        break;
      case Key::SubID:
        if (auto s = decodeString(field.value(), name, msg.SubID); !s) return s;
        break;
      case Key::Ops:
        if (auto s = decodeOps(field.value(), msg); !s) return s;
        break;
      case Key::None:
        break;
    }
  }
  return {};
}

void appendKey(std::string& out, std::string_view key) {
  out += '"';
  out += key;
  out += "\":";
}

void appendStringField(std::string& out, std::string_view key, std::string_view value) {
  // The leading comma relies on "op" always being written first.
  out += ',';
  appendKey(out, key);
  core::appendJsonString(out, value, /*escapeHTML=*/true);
}

void appendReply(std::string& out, const WsReply& r) {
  out += '{';
  appendKey(out, "op");
  core::appendJsonString(out, r.Op, true);
  if (!r.Path.empty()) appendStringField(out, "path", r.Path);
  if (!r.Data.empty()) appendStringField(out, "data", r.Data);
  if (!r.Error.empty()) appendStringField(out, "error", r.Error);
  // A code of 0 means none and is left out.
  if (r.Code != 0) {
    out += ',';
    appendKey(out, "code");
    out += std::to_string(r.Code);
  }
  // Event is a pointer not owned by the reply; the caller keeps it alive while encoding.
  if (r.Event != nullptr) {
    out += ',';
    appendKey(out, "event");
    out += '{';
    appendKey(out, "path");
    core::appendJsonString(out, r.Event->Path, true);
    appendStringField(out, "kind", r.Event->Kind);
    out += '}';
  }
  if (!r.SubID.empty()) appendStringField(out, "sub_id", r.SubID);
  if (!r.Results.empty()) {
    out += ',';
    appendKey(out, "results");
    out += '[';
    for (size_t i = 0; i < r.Results.size(); ++i) {
      if (i > 0) out += ',';
      appendReply(out, r.Results[i]);
    }
    out += ']';
  }
  out += '}';
}

}  // namespace

core::Result<WsMsg> decodeMsg(std::string_view frame) {
  // Requests are at most one message long (64 KiB): a stack arena covers
  // most of them without a heap allocation.
  std::array<unsigned char, 4096> arena;
  // When the 4096-byte arena runs out, the resource draws further memory from its default
  // upstream.
  json::monotonic_resource mr(arena.data(), arena.size());
  json::parse_options opts;
  opts.allow_invalid_utf8 = true;  // replaced while decoding, as the encoder does
  json::parser p(json::storage_ptr(), opts);
  p.reset(&mr);
  boost::system::error_code ec;
  p.write_some(frame.data(), frame.size(), ec);
  if (ec) return core::fail("json: " + ec.message());
  // The value lives in the arena, which ends with this function; decodeObject copies every string
  // into msg, so nothing returned refers to it.
  json::value v = p.release();
  WsMsg msg;
  // A JSON null request decodes to an empty WsMsg.
  if (v.is_null()) return msg;
  if (!v.is_object()) return core::fail("json: cannot decode a request that is not an object");
  if (auto decoded = decodeObject(v.get_object(), msg); !decoded)
    return core::fail(decoded.error());
  return msg;
}

std::string encodeReply(const WsReply& reply) {
  std::string out;
  out.reserve(64 + reply.Path.size() + reply.Data.size() + reply.Error.size());
  appendReply(out, reply);
  out += '\n';
  return out;
}

std::string encodeEvent(const core::Event& event, std::string_view subID) {
  // The event kind is written as the decimal value of its enum.
  Evt evt{event.Path, std::to_string(static_cast<int>(event.Kind))};
  WsReply push;
  push.Op = "event";
  // evt is local and outlives its only use, the encodeReply call below.
  push.Event = &evt;
  push.SubID = std::string(subID);
  return encodeReply(push);
}

}  // namespace orvane::websocket
