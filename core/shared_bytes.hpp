#pragma once

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

namespace orvane::core {

// Immutable bytes shared by every copy: copying a blob's content (into a
// snapshot, a COPY, a reply) costs a reference, not the bytes. A change is
// a new value, so a reader keeps the version it got for as long as it holds
// it. A front end may keep one value derived from the bytes (an entity tag)
// with them, computed once for all copies.
//
// Thread-safe for concurrent reads of copies; one value is not assigned
// while another thread reads it (the mount table's lock sees to that).
class SharedBytes {
 public:
  SharedBytes() = default;
  SharedBytes(std::string bytes);  // NOLINT: implicit, as a std::string would be
  SharedBytes(std::string_view bytes) : SharedBytes(std::string(bytes)) {}
  SharedBytes(const char* bytes) : SharedBytes(std::string_view(bytes)) {}

  std::string_view view() const;
  operator std::string_view() const { return view(); }  // NOLINT
  const char* data() const { return view().data(); }
  size_t size() const { return view().size(); }
  bool empty() const { return size() == 0; }
  std::string str() const { return std::string(view()); }

  friend bool operator==(const SharedBytes& a, const SharedBytes& b) {
    return a.block_ == b.block_ || a.view() == b.view();
  }
  friend bool operator==(const SharedBytes& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const SharedBytes& a, const std::string& b) { return a.view() == b; }
  friend bool operator==(const SharedBytes& a, const char* b) {
    return a.view() == std::string_view(b);
  }
  friend std::ostream& operator<<(std::ostream& out, const SharedBytes& b);

  // What `derive` makes of these bytes: computed by the first caller and
  // kept with the bytes, so later calls (on any copy) only read it. Every
  // caller must pass a function that gives the same result.
  const std::string& memo(const std::function<std::string(std::string_view)>& derive) const;

 private:
  struct block;
  std::shared_ptr<const block> block_;  // null: empty
};

}  // namespace orvane::core
