// Decoding requests, encoding replies and the error codes.
#include "adapter/websocket/messages.hpp"

#include <gtest/gtest.h>

#include "adapter/websocket/error_code.hpp"
#include "core/posix_error.hpp"

namespace orvane::websocket {
namespace {

// Field names match without regard to case and unknown fields are ignored; a null entry in ops
// decodes as an empty request, and nested ops are decoded too.
TEST(MessagesTest, DecodesKeysWithoutRegardToCase) {
  auto msg =
      decodeMsg(R"({"OP":"batch","Path":"/p","DATA":"d","prefix":"/x","SUB_ID":"s","unknown":[1],)"
                R"("ops":[{"op":"read"},null,{"Ops":[{"op":"ping"}]}]})");
  ASSERT_TRUE(msg) << msg.error().message();
  EXPECT_EQ(msg->Op, "batch");
  EXPECT_EQ(msg->Path, "/p");
  EXPECT_EQ(msg->Data, "d");
  EXPECT_EQ(msg->Prefix, "/x");
  EXPECT_EQ(msg->SubID, "s");
  ASSERT_EQ(msg->Ops.size(), 3u);
  EXPECT_EQ(msg->Ops[0].Op, "read");
  EXPECT_EQ(msg->Ops[1].Op, "");
  ASSERT_EQ(msg->Ops[2].Ops.size(), 1u);
  EXPECT_EQ(msg->Ops[2].Ops[0].Op, "ping");
}

// Anything that is not an object, a wrong type for a known field, a non-object ops entry or
// truncated JSON makes decodeMsg fail, while null, whether as the whole frame or as a field value,
// is accepted as absent.
TEST(MessagesTest, RefusesWhatIsNotARequest) {
  const char* cases[] = {"",
                         "x",
                         "[]",
                         "1",
                         R"({"op":1})",
                         R"({"path":{}})",
                         R"({"ops":{}})",
                         R"({"ops":["x"]})",
                         R"({"op":"a")"};
  for (const char* frame : cases) {
    SCOPED_TRACE(frame);
    EXPECT_FALSE(decodeMsg(frame));
  }
  EXPECT_TRUE(decodeMsg("null"));
  EXPECT_TRUE(decodeMsg(R"({"op":null})"));
}

// The 0xFF byte is not valid UTF-8 and is replaced by U+FFFD in the decoded data instead of
// failing the decode.
TEST(MessagesTest, InvalidUtf8InRequestsBecomesReplacementCharacters) {
  auto msg = decodeMsg(
      "{\"data\":\"a\xff"
      "b\"}");
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->Data,
            "a\xEF\xBF\xBD"
            "b");
}

TEST(MessagesTest, EncodesRepliesCompactlyInKeyOrder) {
  WsReply batch;
  batch.Op = "batch";
  batch.SubID = "b";
  WsReply result;
  result.Op = "read";
  result.Path = "/a<b>";
  result.Error = "x & y";
  result.Code = 404;
  batch.Results.push_back(result);
  EXPECT_EQ(encodeReply(batch),
            "{\"op\":\"batch\",\"sub_id\":\"b\",\"results\":[{\"op\":\"read\",\"path\":"
            "\"/a\\u003cb\\u003e\",\"error\":\"x \\u0026 y\",\"code\":404}]}\n");
  EXPECT_EQ(encodeEvent(core::Event{"/p", core::EventRemove}, "s"),
            "{\"op\":\"event\",\"event\":{\"path\":\"/p\",\"kind\":\"2\"},\"sub_id\":\"s\"}\n");
}

// errorCode maps the core errno to an HTTP-style code, gives the same answer through a wrapping
// error, and gives 500 for IsDir, IO and an error carrying no errno.
TEST(ErrorCodeTest, MapsTheCoreCodes) {
  struct Case {
    core::Errno code;
    int want;
  };
  const Case cases[] = {
      {core::Errno::Invalid, 400}, {core::Errno::NoEntry, 404},  {core::Errno::Access, 403},
      {core::Errno::Exists, 409},  {core::Errno::TimedOut, 408}, {core::Errno::IsDir, 500},
      {core::Errno::IO, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(core::errnoName(c.code));
    core::Error err = core::posix(c.code, "read", "/x");
    EXPECT_EQ(errorCode(err), c.want);
    EXPECT_EQ(errorCode(core::Error::wrap("outer", err)), c.want);
  }
  EXPECT_EQ(errorCode(core::Error("plain")), 500);
}

}  // namespace
}  // namespace orvane::websocket
