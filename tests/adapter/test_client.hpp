#pragma once

#include <poll.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace orvane::adapter::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Response = http::response<http::string_body>;

// Every wait of a test client is bounded by this, so a broken server fails a
// test instead of hanging it.
inline constexpr auto kClientWait = std::chrono::seconds(10);

// A blocking socket stream whose reads give up after kClientWait.
class BoundedStream {
 public:
  using lowest_layer_type = tcp::socket;
  using executor_type = tcp::socket::executor_type;

  explicit BoundedStream(tcp::socket& socket) : socket_(&socket) {}
  executor_type get_executor() { return socket_->get_executor(); }
  lowest_layer_type& lowest_layer() { return *socket_; }
  const lowest_layer_type& lowest_layer() const { return *socket_; }

  template <typename Buffers>
  size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    pollfd pfd{socket_->native_handle(), POLLIN, 0};
    int timeoutMs = static_cast<int>(std::chrono::milliseconds(kClientWait).count());
    if (::poll(&pfd, 1, timeoutMs) <= 0) {
      ec = asio::error::timed_out;
      return 0;
    }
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
  tcp::socket* socket_;
};

inline tcp::endpoint endpointOf(const std::string& addr) {
  size_t colon = addr.rfind(':');
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  return tcp::endpoint(asio::ip::make_address(host),
                       static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
}

// One client connection sending raw request text and reading parsed replies.
class TestConnection {
 public:
  explicit TestConnection(const std::string& addr) : socket_(io_), stream_(socket_) {
    socket_.connect(endpointOf(addr));
  }

  void send(std::string_view raw) { asio::write(socket_, asio::buffer(raw.data(), raw.size())); }

  // The next reply; nullopt when the connection ended or the wait ran out.
  std::optional<Response> read(bool headRequest = false) {
    http::response_parser<http::string_body> parser;
    parser.skip(headRequest);
    parser.body_limit(boost::none);
    boost::system::error_code ec;
    http::read(stream_, buffer_, parser, ec);
    if (ec) return std::nullopt;
    return parser.release();
  }

  std::optional<Response> request(std::string_view raw, bool headRequest = false) {
    send(raw);
    return read(headRequest);
  }

  // Whatever bytes come next (buffered ones first); nullopt when the
  // connection ended or the wait ran out.
  std::optional<std::string> readSome() {
    if (buffer_.size() > 0) {
      std::string out = boost::beast::buffers_to_string(buffer_.data());
      buffer_.consume(buffer_.size());
      return out;
    }
    char data[4096];
    boost::system::error_code ec;
    size_t n = stream_.read_some(asio::buffer(data, sizeof data), ec);
    if (ec || n == 0) return std::nullopt;
    return std::string(data, n);
  }

  // True when the server closed the connection (within kClientWait).
  bool closedByServer() {
    if (buffer_.size() > 0) return false;
    char byte;
    boost::system::error_code ec;
    size_t n = stream_.read_some(asio::buffer(&byte, 1), ec);
    return n == 0 && ec && ec != asio::error::timed_out;
  }

  void close() {
    boost::system::error_code ec;
    socket_.close(ec);
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  BoundedStream stream_;
  boost::beast::flat_buffer buffer_;
};

// A one-way signal between threads; waits are bounded by kClientWait.
class Flag {
 public:
  void raise() {
    std::lock_guard lock(mu_);
    raised_ = true;
    cv_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kClientWait, [this] { return raised_; });
  }
  bool raised() {
    std::lock_guard lock(mu_);
    return raised_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool raised_ = false;
};

// Polls `pred` until it holds or kClientWait passed.
template <typename Pred>
bool eventually(Pred pred) {
  auto until = std::chrono::steady_clock::now() + kClientWait;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline std::string get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n" + std::string(extra) + "\r\n";
}

}  // namespace orvane::adapter::testing
