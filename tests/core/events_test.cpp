/*
 * Tests eventBus: register_ hands out increasing ids, and emit passes an Event to each handler
 * whose prefix matches the event path. Counters track both events emitted and deliveries made. The
 * last test covers handlers that change the registrations while an event is being delivered.
 */
#include "core/events.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace orvane::core {
namespace {

TEST(EventBusTest, IdsKeepCountingAcrossClear) {
  eventBus bus;
  EXPECT_EQ(bus.register_([](const Event&) {}, ""), 1u);
  EXPECT_EQ(bus.register_([](const Event&) {}, ""), 2u);
  bus.clear();
  EXPECT_EQ(bus.register_([](const Event&) {}, ""), 3u);
}

TEST(EventBusTest, ByteWisePrefixFilterAndCounters) {
  eventBus bus;
  std::vector<std::string> got;
  // Matching is a plain byte prefix on the path rather than by segments, so "/da" matches
  // "/data/x", the longer "/data/x/y" does not, and the empty prefix matches everything.
  for (std::string prefix : {"/data", "/da", "/data/x/y", ""}) {
    bus.register_([&got, prefix](const Event&) { got.push_back(prefix); }, prefix);
  }
  bus.emit({"/data/x", EventWrite});
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"", "/da", "/data"}));
  // emitted counts each emit call and delivered counts each handler call, so a bus with no
  // handlers still raises emitted.
  EXPECT_EQ(bus.emitted(), 1u);
  EXPECT_EQ(bus.delivered(), 3u);

  eventBus empty;
  empty.emit({"/x", EventCreate});
  EXPECT_EQ(empty.emitted(), 1u);
  EXPECT_EQ(empty.delivered(), 0u);
}

TEST(EventBusTest, ChangesDuringDeliveryApplyToLaterEvents) {
  eventBus bus;
  int lateCalls = 0;
  uint64_t self = 0;
  int selfCalls = 0;
  // On its first call the handler removes itself and adds a new handler; the new one must not see
  // the current event, and the removal must hold for the next.
  self = bus.register_(
      [&](const Event&) {
        ++selfCalls;
        bus.unregister(self);
        bus.register_([&](const Event&) { ++lateCalls; }, "");
      },
      "");
  bus.emit({"/a", EventCreate});
  EXPECT_EQ(selfCalls, 1);
  EXPECT_EQ(lateCalls, 0);  // registered during delivery: not part of this event
  bus.emit({"/b", EventCreate});
  EXPECT_EQ(selfCalls, 1);
  EXPECT_EQ(lateCalls, 1);
  bus.unregister(12345);  // unknown ids are ignored
}

}  // namespace
}  // namespace orvane::core
