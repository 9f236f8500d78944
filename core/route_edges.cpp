/*
 * Keeps every literal edge of the route tree in one probed table. hashOf folds the parent's
 * address and the segment text into one hash, and its low bits give the home slot. find, insert
 * and erase all walk the same linear run from there until they reach an empty slot. insert grows
 * the table before it would pass half full, and grow re-places each occupied slot. erase closes
 * its gap by backward shift, so later lookups never stop early.
 */
#include "core/route_edges.hpp"

#include <functional>

namespace orvane::core {

uint64_t routeEdges::hashOf(const routeNode* parent, std::string_view segment) {
  uint64_t h = std::hash<std::string_view>{}(segment);
  // Mixes in the parent's address, so one segment under two parents hashes apart.
  h ^= reinterpret_cast<uintptr_t>(parent) * 0x9E3779B97F4A7C15ull;
  // Final avalanche so that the low bits used for the index depend on all bits.
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  return h;
}

const routeNode* routeEdges::find(const routeNode* parent, std::string_view segment) const {
  if (slots_.empty()) return nullptr;
  const uint64_t h = hashOf(parent, segment);
  const size_t mask = slots_.size() - 1;
  // The loop ends because the table is at most half full, so every run reaches an empty slot.
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    const slot& s = slots_[i];
    if (s.parent == nullptr) return nullptr;
    if (s.hash == h && s.parent == parent && s.segment() == segment) return s.child;
  }
}

void routeEdges::insert(const routeNode* parent, std::string_view segment, routeNode* child) {
  // Grows first: at 64 slots with 32 used, (32 + 1) * 2 = 66 exceeds 64, so the table doubles to
  // 128.
  if ((used_ + 1) * 2 > slots_.size()) grow();
  slot s;
  s.hash = hashOf(parent, segment);
  s.parent = parent;
  s.child = child;
  s.length = static_cast<uint32_t>(segment.size());
  if (segment.size() <= kInline) {
    std::memcpy(s.inlined, segment.data(), segment.size());
  } else {
    s.external = segment.data();
  }
  place(s);
  ++used_;
}

void routeEdges::erase(const routeNode* parent, std::string_view segment) {
  if (slots_.empty()) return;
  const uint64_t h = hashOf(parent, segment);
  const size_t mask = slots_.size() - 1;
  size_t hole = h & mask;
  for (;; hole = (hole + 1) & mask) {
    const slot& s = slots_[hole];
    if (s.parent == nullptr) return;
    if (s.hash == h && s.parent == parent && s.segment() == segment) break;
  }
  // Backward shift: later slots of the run move into the hole when their home
  // position allows, so that no probe sequence is cut short by the gap.
  for (size_t next = (hole + 1) & mask; slots_[next].parent != nullptr; next = (next + 1) & mask) {
    const size_t home = slots_[next].hash & mask;
    // True when the slot's home lies cyclically in (hole, next], where moving it would put it
    // before its home. With hole 10 and next 12, home 11 stays and home 9 moves into 10.
    const bool homeAfterHole =
        hole <= next ? (home > hole && home <= next) : (home > hole || home <= next);
    if (homeAfterHole) continue;
    slots_[hole] = slots_[next];
    hole = next;
  }
  slots_[hole] = slot{};
  --used_;
}

void routeEdges::grow() {
  std::vector<slot> old = std::move(slots_);
  slots_.assign(old.empty() ? 64 : old.size() * 2, slot{});
  for (const slot& s : old) {
    // Uses place, not insert, because used_ already counts these slots.
    if (s.parent != nullptr) place(s);
  }
}

void routeEdges::place(const slot& s) {
  const size_t mask = slots_.size() - 1;
  size_t i = s.hash & mask;
  while (slots_[i].parent != nullptr) i = (i + 1) & mask;
  slots_[i] = s;
}

}  // namespace orvane::core
