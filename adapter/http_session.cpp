#include "adapter/http_session.hpp"

#include <poll.h>
#include <strings.h>
#include <sys/socket.h>

#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <exception>

#include "adapter/buffered_response.hpp"
#include "adapter/conn_stream.hpp"
#include "adapter/listen_address.hpp"
#include "adapter/request_target.hpp"
#include "core/log.hpp"

namespace orvane::adapter {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Parser = http::request_parser<http::string_body>;

namespace {

constexpr uint64_t kMaxHeaderBytes = 1 << 20;
// An unread body up to this size is read and dropped to keep the connection.
constexpr uint64_t kMaxDrainBytes = 256 << 10;
// How long a closing connection keeps reading, so that unread request bytes
// do not make the kernel reset the connection before the client read the reply.
constexpr auto kLingerTime = std::chrono::milliseconds(500);

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Header values go out on one line; names must be tokens.
bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= ' ' || c >= 0x7f || c == ':') return false;
  }
  return true;
}

std::string oneLine(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

// Reads the body of one request on demand, straight from the connection.
template <typename Stream>
class StreamBodyReader final : public BodyReader {
 public:
  StreamBodyReader(Stream& stream, beast::flat_buffer& buffer, Parser& parser, bool expectContinue)
      : stream_(stream), buffer_(buffer), parser_(parser), expectContinue_(expectContinue) {}

  core::Result<std::string> readAll(uint64_t limit) override {
    if (consumed_) return core::fail("http: request body already read");
    consumed_ = true;
    if (parser_.is_done()) return std::move(parser_.get().body());
    boost::optional<uint64_t> declared = parser_.content_length();
    if (declared && *declared > limit) {
      broken_ = true;
      return core::fail(bodyTooLarge());
    }
    if (!sendContinue()) {
      broken_ = true;
      return core::fail("http: write 100 Continue: connection lost");
    }
    parser_.body_limit(limit);
    error_code ec;
    http::read(stream_, buffer_, parser_, ec);
    if (ec == http::error::body_limit) {
      broken_ = true;
      return core::fail(bodyTooLarge());
    }
    if (ec) {
      broken_ = true;
      return core::fail("read request body: " + ec.message());
    }
    return std::move(parser_.get().body());
  }

  // Reads and drops what the handler left of a small body; false when the
  // connection cannot take another request.
  bool finish() {
    if (broken_) return false;
    if (parser_.is_done()) return true;
    // The client holds the body back until told to send it.
    if (expectContinue_ && !continueSent_) return false;
    boost::optional<uint64_t> left = parser_.content_length_remaining();
    if (left && *left > kMaxDrainBytes) return false;
    parser_.body_limit(kMaxDrainBytes);
    error_code ec;
    http::read(stream_, buffer_, parser_, ec);
    return !ec;
  }

 private:
  bool sendContinue() {
    if (!expectContinue_ || continueSent_) return true;
    continueSent_ = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    error_code ec;
    asio::write(stream_, asio::buffer(kContinue.data(), kContinue.size()), ec);
    return !ec;
  }

  Stream& stream_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  bool expectContinue_;
  bool continueSent_ = false;
  bool consumed_ = false;
  bool broken_ = false;  // part of the body is left unread: close after the reply
};

bool isParseError(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

template <typename Stream>
class Session {
 public:
  Session(ConnectionHost& host, const ConnectionSetup& setup, Stream& stream, ConnStream& raw,
          std::string remote, bool tls)
      : host_(host),
        setup_(setup),
        stream_(stream),
        raw_(raw),
        remote_(std::move(remote)),
        tls_(tls) {}

  // Serves requests until the connection ends; true when the server closes
  // it after a reply (and should linger).
  bool run() {
    for (;;) {
      Parser parser;
      parser.header_limit(kMaxHeaderBytes);
      parser.body_limit(boost::none);  // each read of the body sets its own
      error_code ec;
      http::read_header(stream_, buffer_, parser, ec);
      raw_.headerDone();
      if (ec) return answerUnreadable(ec);
      if (!host_.markActive(setup_.id)) return false;
      if (!serveOne(parser)) return true;
      if (!host_.markIdle(setup_.id)) return false;
      raw_.awaitRequest(std::nullopt);
    }
  }

 private:
  bool answerUnreadable(const error_code& ec) {
    if (!isParseError(ec)) return false;  // gone, timed out, or stopped
    if (ec == http::error::header_limit) {
      sendTextError(431, "request header fields too large");
    } else {
      sendTextError(400, "bad request");
    }
    return true;
  }

  void sendTextError(int status, std::string_view message) {
    BufferedResponse w;
    writeTextError(w, status, message);
    WireResponse wire = toWire(w, false);
    send(wire, false, 11);
  }

  // Answers one request; true when the connection stays open.
  bool serveOne(Parser& parser) {
    auto& msg = parser.get();
    std::optional<RequestTarget> target = parseRequestTarget(msg.target());
    if (!target) {
      sendTextError(400, "bad request");
      return false;
    }
    Request req = makeRequest(parser, std::move(*target));
    bool expectContinue =
        msg.version() >= 11 && equalFold(msg[http::field::expect], "100-continue");
    StreamBodyReader<Stream> body(stream_, buffer_, parser, expectContinue);
    req.body = &body;

    BufferedResponse w;
    bool handled = runHandler(w, req);
    WireResponse wire;
    if (handled) {
      wire = toWire(w, msg.method() == http::verb::head);
    } else {
      BufferedResponse failed;
      writeTextError(failed, 500, "internal error");
      wire = toWire(failed, false);
    }
    bool keepAlive = handled && msg.keep_alive() && !wire.closeAfter && !host_.stopping();
    if (keepAlive) keepAlive = body.finish();
    return send(wire, keepAlive, msg.version()) && keepAlive;
  }

  Request makeRequest(Parser& parser, RequestTarget target) {
    auto& msg = parser.get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.path = std::move(target.path);
    req.rawQuery = std::move(target.rawQuery);
    for (const auto& field : msg) req.headers.add(field.name_string(), field.value());
    req.remoteAddr = remote_;
    req.tls = tls_;
    if (msg.has_content_length()) {
      if (boost::optional<uint64_t> n = parser.content_length()) req.contentLength = *n;
    }
    return req;
  }

  // Runs the handler with a request context that ends when it returns, or
  // earlier when the client goes away or the server stops hard.
  bool runHandler(BufferedResponse& w, Request& req) {
    core::CancelableContext scope = core::withCancel(setup_.serverCtx);
    auto cancel = std::make_shared<core::Canceler>(std::move(scope.cancel));
    req.ctx = scope.ctx;
    host_.handlerStarted(setup_.id, cancel);
    bool ok = false;
    try {
      (*setup_.handler)(w, req);
      ok = true;
    } catch (const std::exception& e) {
      logHandlerFailure(req, e.what());
    } catch (...) {
      logHandlerFailure(req, "unknown exception");
    }
    host_.handlerEnded(setup_.id);
    (*cancel)();
    return ok;
  }

  static void logHandlerFailure(const Request& req, std::string_view what) {
    core::defaultLogger()->error("http: handler failed",
                                 {{"method", req.method}, {"path", req.path}, {"error", what}});
  }

  bool send(WireResponse& wire, bool keepAlive, unsigned requestVersion) {
    http::response<http::string_body> res;
    res.version(11);
    res.result(static_cast<unsigned>(wire.status));
    for (const Headers::Field& f : wire.headers.fields()) {
      if (validHeaderName(f.name)) res.insert(f.name, oneLine(f.value));
    }
    if (!keepAlive) {
      res.set(http::field::connection, "close");
    } else if (requestVersion < 11) {
      res.set(http::field::connection, "keep-alive");
    }
    res.body() = std::move(wire.body);
    error_code ec;
    http::write(stream_, res, ec);
    return !ec;
  }

  ConnectionHost& host_;
  const ConnectionSetup& setup_;
  Stream& stream_;
  ConnStream& raw_;
  std::string remote_;
  bool tls_;
  beast::flat_buffer buffer_;
};

std::string peerAddress(tcp::socket& socket) {
  error_code ec;
  tcp::endpoint peer = socket.remote_endpoint(ec);
  return ec ? std::string() : formatEndpoint(peer);
}

// Stops sending, then reads and drops what the client still sends for a
// short while, so that it gets to read the last reply.
void lingerClose(tcp::socket& socket) {
  error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  auto until = core::Context::Clock::now() + kLingerTime;
  char sink[4096];
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - core::Context::Clock::now());
    if (left.count() <= 0) return;
    pollfd pfd{socket.native_handle(), POLLIN, 0};
    int n = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    if (::recv(socket.native_handle(), sink, sizeof sink, 0) <= 0) return;
  }
}

bool serveTls(ConnectionHost& host, const ConnectionSetup& setup, ConnStream raw,
              const std::string& remote) {
  ssl::stream<ConnStream> stream(std::move(raw), *setup.tls);
  error_code ec;
  stream.handshake(ssl::stream_base::server, ec);
  if (ec) {
    core::defaultLogger()->debug("http: TLS handshake error",
                                 {{"remote", remote}, {"error", ec.message()}});
    return false;
  }
  Session<ssl::stream<ConnStream>> session(host, setup, stream, stream.next_layer(), remote, true);
  return session.run();
}

}  // namespace

void serveConnection(ConnectionHost& host, const ConnectionSetup& setup, tcp::socket& socket) {
  try {
    std::string remote = peerAddress(socket);
    ConnStream raw(
        socket, [&host, &setup] { return host.markActive(setup.id); }, setup.readHeaderTimeout);
    std::optional<core::Context::Clock::time_point> firstDeadline;
    if (setup.readHeaderTimeout > core::Duration::zero()) {
      firstDeadline = setup.acceptedAt + setup.readHeaderTimeout;
    }
    raw.awaitRequest(firstDeadline);
    bool linger = false;
    if (setup.tls != nullptr) {
      linger = serveTls(host, setup, std::move(raw), remote);
    } else {
      Session<ConnStream> session(host, setup, raw, raw, remote, false);
      linger = session.run();
    }
    if (linger) lingerClose(socket);
  } catch (const std::exception& e) {
    core::defaultLogger()->error("http: connection failed", {{"error", e.what()}});
  } catch (...) {
    core::defaultLogger()->error("http: connection failed", {{"error", "unknown exception"}});
  }
}

}  // namespace orvane::adapter
