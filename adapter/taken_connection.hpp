#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace orvane::adapter {

using PlainStream = boost::beast::tcp_stream;
using TlsStream = boost::asio::ssl::stream<boost::beast::tcp_stream>;

// Counts open sockets against the server's limit; one slot per socket,
// released when the slot goes. Thread-safe.
class SocketSlots {
 public:
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept : owner_(std::move(other.owner_)) {}
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { release(); }
    void release();

   private:
    friend class SocketSlots;
    explicit Slot(std::shared_ptr<SocketSlots> owner) : owner_(std::move(owner)) {}
    std::shared_ptr<SocketSlots> owner_;
  };

  explicit SocketSlots(size_t limit) : limit_(limit) {}
  // A slot, or an empty one when `limit` sockets are open already.
  static std::optional<Slot> take(const std::shared_ptr<SocketSlots>& slots);
  size_t open() const;

 private:
  const size_t limit_;
  mutable std::mutex mu_;
  size_t open_ = 0;  // guarded by mu_
};

// The server's list of taken connections, so that a forced stop can close
// them. Thread-safe.
class TakenConnections {
 public:
  struct Entry;
  size_t count() const;
  // Runs each connection's close action on its own loop.
  void closeAll();
  // Waits until every taken connection was let go, or `until`; true if so.
  bool waitUntilEmpty(std::chrono::steady_clock::time_point until);

 private:
  friend class TakenConnectionLease;
  friend std::shared_ptr<Entry> registerTaken(const std::shared_ptr<TakenConnections>&,
                                              boost::asio::any_io_executor, int, SocketSlots::Slot,
                                              std::vector<std::shared_ptr<void>>);
  mutable std::mutex mu_;
  std::condition_variable emptied_;
  std::vector<std::shared_ptr<Entry>> entries_;  // guarded by mu_
};

// A taken connection's place in its server's list, with the resources that
// live as long as the connection (its socket slot, a limiter slot). Dropping
// the lease ends the connection's membership and releases them: drop it when
// the connection ends, together with closing the stream.
class TakenConnectionLease {
 public:
  TakenConnectionLease() = default;
  explicit TakenConnectionLease(std::shared_ptr<TakenConnections::Entry> entry)
      : entry_(std::move(entry)) {}
  TakenConnectionLease(TakenConnectionLease&&) noexcept = default;
  TakenConnectionLease& operator=(TakenConnectionLease&& other) noexcept;
  TakenConnectionLease(const TakenConnectionLease&) = delete;
  TakenConnectionLease& operator=(const TakenConnectionLease&) = delete;
  ~TakenConnectionLease() { reset(); }

  // Replaces what a forced stop of the server does to the connection; runs
  // on the connection's loop. The default shuts the socket down both ways,
  // which fails every pending operation on it.
  void onForcedStop(std::function<void()> close);
  void reset();

 private:
  std::shared_ptr<TakenConnections::Entry> entry_;
};

// A connection a handler took over (ConnectionTakeover::take), as its new
// owner receives it on the connection's event loop:
// - `stream`: the TCP stream, or the TLS stream over it, bound to that loop
//   (its executor is the loop; use no other). No operation is pending on it
//   and no deadline is set.
// - `buffer`: bytes the server read past the request (for a WebSocket, the
//   first frames of an eager client).
// - `request`: the parsed request, ready for
//   boost::beast::websocket::stream::async_accept(request).
// - `lease`: keep it for as long as the connection lives.
// The server lists taken connections (HttpServer::takenConnectionCount): a
// forced stop closes them, a graceful stop does not wait for them.
//
// A WebSocket front end, say:
//   req.takeover->take([](TakenConnection conn) {
//     auto& tcp = std::get<PlainStream>(conn.stream);
//     auto ws = std::make_shared<Session>(std::move(tcp), std::move(conn.lease));
//     ws->accept(std::move(conn.request));  // async_accept on the same loop
//   });
struct TakenConnection {
  std::variant<PlainStream, TlsStream> stream;
  boost::beast::flat_buffer buffer;
  boost::beast::http::request<boost::beast::http::string_body> request;
  std::string remoteAddr;
  TakenConnectionLease lease;
};

// Enters a connection into `list`; the entry holds `slot` and `holds`.
std::shared_ptr<TakenConnections::Entry> registerTaken(
    const std::shared_ptr<TakenConnections>& list, boost::asio::any_io_executor executor, int fd,
    SocketSlots::Slot slot, std::vector<std::shared_ptr<void>> holds);

}  // namespace orvane::adapter
