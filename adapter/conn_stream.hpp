#pragma once

#include <poll.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>

#include "core/context.hpp"

namespace orvane::adapter {

// The byte stream of one connection (a synchronous Asio stream over a
// blocking socket, usable under a TLS stream). It adds what the socket lacks:
// a deadline on reads while a request's header is awaited, and a hook that
// reports the first bytes of a request arriving on an idle connection.
class ConnStream {
 public:
  using Clock = core::Context::Clock;
  using lowest_layer_type = boost::asio::ip::tcp::socket;
  using executor_type = lowest_layer_type::executor_type;
  // Called when bytes arrive on an idle connection; false closes it.
  using ActiveHook = std::function<bool()>;

  ConnStream(lowest_layer_type& socket, ActiveHook onActive, core::Duration headerTimeout)
      : socket_(&socket), onActive_(std::move(onActive)), headerTimeout_(headerTimeout) {}

  executor_type get_executor() { return socket_->get_executor(); }
  lowest_layer_type& lowest_layer() { return *socket_; }
  const lowest_layer_type& lowest_layer() const { return *socket_; }

  // The connection waits for a request: the next read waits until `deadline`
  // (none: as long as it takes) for bytes, reports them through the hook, and
  // bounds the header read by the header timeout (if positive) from then on
  // unless `deadline` already does.
  void awaitRequest(std::optional<Clock::time_point> deadline) {
    awaiting_ = true;
    deadline_ = deadline;
  }
  // The header is in: reads have no time limit any more.
  void headerDone() {
    awaiting_ = false;
    deadline_.reset();
  }

  template <typename Buffers>
  size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    if (!readyToRead(ec)) return 0;
    return socket_->read_some(buffers, ec);
  }
  template <typename Buffers>
  size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <typename Buffers>
  size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
    return socket_->write_some(buffers, ec);
  }
  template <typename Buffers>
  size_t write_some(const Buffers& buffers) {
    return socket_->write_some(buffers);
  }

 private:
  bool readyToRead(boost::system::error_code& ec) {
    if (awaiting_) {
      if (!waitReadable(ec)) return false;
      awaiting_ = false;
      if (!onActive_()) {
        ec = boost::asio::error::operation_aborted;
        return false;
      }
      if (!deadline_ && headerTimeout_ > core::Duration::zero()) {
        deadline_ = Clock::now() + headerTimeout_;
      }
      return true;  // just seen readable: no second poll before this read
    }
    return !deadline_ || waitReadable(ec);
  }

  // Waits until the socket is readable (or closed), or deadline_ passes.
  bool waitReadable(boost::system::error_code& ec) {
    pollfd pfd{socket_->native_handle(), POLLIN, 0};
    for (;;) {
      int timeoutMs = -1;
      if (deadline_) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now());
        if (left.count() <= 0) {
          ec = boost::asio::error::timed_out;
          return false;
        }
        timeoutMs = static_cast<int>(std::min<int64_t>(left.count(), 60'000));
      }
      int n = ::poll(&pfd, 1, timeoutMs);
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) {
        ec = boost::system::error_code(errno, boost::system::system_category());
        return false;
      }
    }
  }

  lowest_layer_type* socket_;
  ActiveHook onActive_;
  core::Duration headerTimeout_;
  bool awaiting_ = false;
  std::optional<Clock::time_point> deadline_;
};

}  // namespace orvane::adapter
