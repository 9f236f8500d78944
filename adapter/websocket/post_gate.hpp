#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace orvane::websocket {

// Lets threads outside the event loops (workers, the filesystem's event
// emitters) post to a loop only while the loops exist: the server closes
// the gate before its loops go away, and posts after that are dropped.
// Thread-safe.
class PostGate {
 public:
  // False (and `fn` dropped) once the gate is closed.
  template <typename Fn>
  bool post(const boost::asio::any_io_executor& executor, Fn&& fn) {
    std::shared_lock lock(mu_);
    if (closed_) return false;
    boost::asio::post(executor, std::forward<Fn>(fn));
    return true;
  }

  // Waits for posts in progress to finish.
  void close() {
    std::unique_lock lock(mu_);
    closed_ = true;
  }

 private:
  std::shared_mutex mu_;
  bool closed_ = false;  // guarded by mu_
};

}  // namespace orvane::websocket
