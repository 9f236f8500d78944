#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace orvane::core {

struct routeNode;

// The literal edges of the route tree in one open-addressing table (linear
// probing, power-of-two capacity, at most half full), so that following a
// segment costs one probe sequence in one flat array. Segments up to
// kInline bytes are kept in the slot itself; longer ones view their owner's
// copy, which must outlive its edge.
class routeEdges {
 public:
  const routeNode* find(const routeNode* parent, std::string_view segment) const;
  void insert(const routeNode* parent, std::string_view segment, routeNode* child);
  // Removes the edge, if present.
  void erase(const routeNode* parent, std::string_view segment);

 private:
  static constexpr size_t kInline = 16;
  struct slot {
    uint64_t hash = 0;
    const routeNode* parent = nullptr;  // nullptr: empty slot
    routeNode* child = nullptr;
    const char* external = nullptr;  // segment text when longer than kInline
    uint32_t length = 0;
    char inlined[kInline];

    std::string_view segment() const { return {length <= kInline ? inlined : external, length}; }
  };

  static uint64_t hashOf(const routeNode* parent, std::string_view segment);
  void grow();
  void place(const slot& s);

  std::vector<slot> slots_;
  size_t used_ = 0;
};

}  // namespace orvane::core
