// A WebSocket client for tests, on Beast's client side: every wait is
// bounded, so a broken server fails a test instead of hanging it.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvane::websocket::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

inline constexpr std::chrono::milliseconds kWait{10'000};

struct ClientOptions {
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  bool deflate = false;  // offer permessage-deflate
};

struct Frame {
  bool binary = false;
  std::string payload;
};

class WsClient {
 public:
  // Connects and completes the handshake; handshakeError() tells how it went.
  explicit WsClient(const std::string& addr, ClientOptions opts = {}) : ws_(io_) {
    size_t colon = addr.rfind(':');
    host_ = addr.substr(0, colon);
    port_ = addr.substr(colon + 1);
    tcp::resolver resolver(io_);
    error_code ec;
    auto endpoints = resolver.resolve(host_, port_, ec);
    if (ec) {
      handshakeError_ = ec;
      return;
    }
    beast::get_lowest_layer(ws_).connect(endpoints, ec);
    if (ec) {
      handshakeError_ = ec;
      return;
    }
    if (opts.deflate) {
      ws::permessage_deflate pmd;
      pmd.client_enable = true;
      ws_.set_option(pmd);
    }
    ws_.set_option(ws::stream_base::decorator([headers = opts.headers](ws::request_type& req) {
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
    ws_.control_callback([this](ws::frame_type kind, beast::string_view) {
      if (kind == ws::frame_type::ping) ++pingsSeen_;
    });
    handshakeError_ = run(
        [&](auto done) { ws_.async_handshake(response_, host_ + ":" + port_, opts.target, done); });
  }

  ~WsClient() {
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  error_code handshakeError() const { return handshakeError_; }
  const ws::response_type& response() const { return response_; }
  ws::stream<beast::tcp_stream>& stream() { return ws_; }
  int pingsSeen() const { return pingsSeen_; }

  error_code sendText(const std::string& text) {
    ws_.text(true);
    return run([&](auto done) { ws_.async_write(asio::buffer(text), wrap(done)); });
  }
  error_code sendBinary(const std::string& bytes) {
    ws_.binary(true);
    return run([&](auto done) { ws_.async_write(asio::buffer(bytes), wrap(done)); });
  }
  error_code sendJson(const boost::json::value& v) { return sendText(boost::json::serialize(v)); }
  error_code sendPing() {
    return run([&](auto done) { ws_.async_ping({}, done); });
  }

  // The next message, or the read's error (timed_out after `limit`).
  std::optional<Frame> read(std::chrono::milliseconds limit = kWait, error_code* err = nullptr) {
    beast::flat_buffer buffer;
    error_code ec = run([&](auto done) { ws_.async_read(buffer, wrap(done)); }, limit);
    if (err != nullptr) *err = ec;
    if (ec) return std::nullopt;
    return Frame{ws_.got_binary(), beast::buffers_to_string(buffer.data())};
  }

  // The next message as a JSON object; an empty object on failure.
  boost::json::object readJson(std::chrono::milliseconds limit = kWait) {
    auto frame = read(limit);
    if (!frame) return {};
    raw_ = frame->payload;
    error_code ec;
    boost::json::value v = boost::json::parse(frame->payload, ec);
    if (ec || !v.is_object()) return {};
    return v.as_object();
  }
  // The text of the last message readJson took.
  const std::string& lastRaw() const { return raw_; }

  // A request and its reply.
  boost::json::object call(const boost::json::value& request) {
    if (sendJson(request)) return {};
    return readJson();
  }

  // The error that ends the connection once the server closes it, waiting
  // at most `limit` for it.
  error_code waitForEnd(std::chrono::milliseconds limit = kWait) {
    for (;;) {
      error_code ec;
      auto frame = read(limit, &ec);
      if (!frame) return ec;
    }
  }

 private:
  template <typename Done>
  static auto wrap(Done done) {
    return [done](const error_code& ec, size_t) mutable { done(ec); };
  }

  // Runs one asynchronous operation to its end, for at most `limit`.
  template <typename Start>
  error_code run(Start start, std::chrono::milliseconds limit = kWait) {
    bool finished = false;
    error_code result;
    io_.restart();
    start([&](const error_code& ec) {
      finished = true;
      result = ec;
    });
    io_.run_for(limit);
    if (!finished) {
      error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
      io_.restart();
      io_.run();
      return asio::error::timed_out;
    }
    return result;
  }

  asio::io_context io_;
  ws::stream<beast::tcp_stream> ws_;
  std::string host_;
  std::string port_;
  ws::response_type response_;
  error_code handshakeError_;
  int pingsSeen_ = 0;
  std::string raw_;
};

}  // namespace orvane::websocket::testing
