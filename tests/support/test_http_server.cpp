#include "tests/support/test_http_server.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <condition_variable>
#include <exception>
#include <limits>
#include <list>
#include <mutex>
#include <thread>

namespace orvane::testing {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// std::equal with both ranges returns false when the lengths differ, and converting to unsigned
// char keeps tolower defined for bytes above 127.
bool equalIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

RecordedRequest record(const http::request<http::string_body>& req, std::uint64_t connectionId) {
  RecordedRequest r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  for (const auto& field : req) {
    r.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  r.body = req.body();
  r.connectionId = connectionId;
  return r;
}

// An empty handler yields a default Reply. A handler exception becomes a 500 carrying its message,
// so it reaches the client as an answer instead of escaping the connection thread.
Reply callHandler(const Handler& handler, const RecordedRequest& request) {
  if (!handler) return Reply{};
  try {
    return handler(request);
  } catch (const std::exception& e) {
    return Reply::text(500, std::string("test handler threw: ") + e.what());
  }
}

}  // namespace

std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (equalIgnoringCase(h.name, name)) return h.value;
  }
  return "";
}

bool RecordedRequest::hasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const HttpHeader& h) { return equalIgnoringCase(h.name, name); });
}

Reply Reply::text(int status, std::string body, std::string contentType) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  if (!contentType.empty()) r.headers.push_back({"Content-Type", std::move(contentType)});
  return r;
}

Reply Reply::neverAnswer() {
  Reply r;
  r.action = Action::NeverAnswer;
  return r;
}

Reply Reply::closeConnection() {
  Reply r;
  r.action = Action::CloseConnection;
  return r;
}

// The replies live in one shared State, so every copy of the returned handler advances the same
// counter. With two replies, requests 0, 1 and 2 get indices 0, 1 and 1. An empty list gives a
// default Reply.
Handler answerInOrder(std::vector<Reply> replies) {
  struct State {
    std::mutex mu;
    std::vector<Reply> replies;  // guarded by mu
    std::size_t next = 0;        // guarded by mu
  };
  auto state = std::make_shared<State>();
  state->replies = std::move(replies);
  return [state](const RecordedRequest&) {
    std::lock_guard lock(state->mu);
    if (state->replies.empty()) return Reply{};
    std::size_t i = std::min(state->next++, state->replies.size() - 1);
    return state->replies[i];
  };
}

struct TestHttpServer::Impl {
  struct Connection {
    Connection(std::uint64_t connectionId, tcp::socket s)
        : id(connectionId), socket(std::move(s)) {}
    const std::uint64_t id;
    tcp::socket socket;  // closed by its own thread, under Impl::mu
    bool open = true;    // guarded by Impl::mu
    bool done = false;   // guarded by Impl::mu; the thread has nothing left to do
    std::thread thread;  // touched by the accept thread only, and by stop() after it ended
  };

  asio::io_context io;  // never run: all socket operations are blocking
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread acceptThread;

  // mu guards every field below; cv signals new requests and stopping.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool stopping = false;
  bool stopped = false;
  Handler handler;
  std::vector<RecordedRequest> requests;
  std::list<std::unique_ptr<Connection>> connections;
  std::uint64_t accepted = 0;

  void listen() {
    // Port 0 lets the system choose a free port, which is read back after listen so url() and
    // port() can report it.
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    // The accept thread starts only once port is set.
    acceptThread = std::thread([this] { acceptLoop(); });
  }

  void acceptLoop() {
    while (true) {
      tcp::socket socket(io);
      boost::system::error_code ec;
      acceptor.accept(socket, ec);
      // The lock is taken after accept returns and stopping is checked first, so a socket accepted
      // during shutdown is dropped. Aborted or interrupted accepts are retried, and any other
      // error ends the loop.
      std::lock_guard lock(mu);
      if (stopping) return;
      if (ec == asio::error::connection_aborted || ec == asio::error::interrupted) continue;
      if (ec) return;
      // Finished connections are reaped on each accept, so the list does not grow with many short
      // connections.
      joinFinishedConnections();
      auto connection = std::make_unique<Connection>(++accepted, std::move(socket));
      Connection* c = connection.get();
      // The Connection is owned through unique_ptr in a list, so the pointer given to its thread
      // stays valid until the entry is erased after a join.
      connection->thread = std::thread([this, c] { serve(*c); });
      connections.push_back(std::move(connection));
    }
  }

  // Called with mu held; a done connection's thread takes mu no more.
  void joinFinishedConnections() {
    for (auto it = connections.begin(); it != connections.end();) {
      if ((*it)->done) {
        (*it)->thread.join();
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Waits `d`, or less when the server stops; true when it did not stop.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    // wait_for with a predicate returns the predicate's value, so this is false exactly when
    // stopping was seen.
    return !cv.wait_for(lock, d, [this] { return stopping; });
  }

  void holdUntilStopping() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return stopping; });
  }

  void serve(Connection& c) {
    boost::beast::flat_buffer buffer;
    while (serveOne(c, buffer)) {
    }
    // The socket is closed and open cleared under mu, so stop(), which checks open under the same
    // mutex, never shuts down a closed handle.
    std::lock_guard lock(mu);
    boost::system::error_code ignored;
    c.socket.shutdown(tcp::socket::shutdown_both, ignored);
    c.socket.close(ignored);
    c.open = false;
    c.done = true;
  }

  // Reads and answers one request; false when the connection should close.
  bool serveOne(Connection& c, boost::beast::flat_buffer& buffer) {
    http::request_parser<http::string_body> parser;
    // The body limit is lifted so requests of any size are read; Beast's default limit would
    // refuse large bodies.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    boost::system::error_code ec;
    http::read(c.socket, buffer, parser, ec);
    if (ec) return false;
    const auto& req = parser.get();
    RecordedRequest recorded = record(req, c.id);
    Handler current;
    {
      std::lock_guard lock(mu);
      requests.push_back(recorded);
      // The handler is copied under mu, so setHandler can replace it while this request is handled
      // outside the lock.
      current = handler;
    }
    cv.notify_all();

    Reply reply = callHandler(current, recorded);
    // A delay cut short by stopping closes the connection without answering.
    if (reply.delay.count() > 0 && !pause(reply.delay)) return false;
    switch (reply.action) {
      case Reply::Action::NeverAnswer:
        // The request is held unanswered until the server stops, and the connection is then
        // closed.
        holdUntilStopping();
        return false;
      case Reply::Action::CloseConnection:
        return false;
      case Reply::Action::Respond:
        return respond(c, req, reply);
    }
    return false;
  }

  bool respond(Connection& c, const http::request<http::string_body>& req, const Reply& reply) {
    http::response<http::string_body> res;
    res.result(static_cast<unsigned>(reply.status));
    res.version(req.version());
    // The response keeps the request's keep-alive choice, and the connection is reused only when
    // the response keeps it alive.
    res.keep_alive(req.keep_alive());
    for (const auto& h : reply.headers) res.set(h.name, h.value);
    res.body() = reply.body;
    if (reply.chunked) {
      res.chunked(true);  // no length declared: the client learns the size as it reads
    } else {
      try {
        res.prepare_payload();
      } catch (const std::exception&) {
        // A body where the status allows none: send it without a length.
      }
    }
    boost::system::error_code ec;
    http::response_serializer<http::string_body> serializer(res);
    // A HEAD request gets only the header, even when the reply has a body.
    if (req.method() == http::verb::head) {
      http::write_header(c.socket, serializer, ec);
    } else {
      http::write(c.socket, serializer, ec);
    }
    return !ec && res.keep_alive();
  }

  void stop() {
    {
      std::lock_guard lock(mu);
      // stopped makes a second call return at once, as when the destructor runs after an explicit
      // stop().
      if (stopped) return;
      stopped = true;
      stopping = true;
      // shutdown() wakes a thread blocked in accept or read on the socket;
      // closing is left to the thread that uses it.
      ::shutdown(acceptor.native_handle(), SHUT_RDWR);
      for (auto& connection : connections) {
        if (connection->open) ::shutdown(connection->socket.native_handle(), SHUT_RDWR);
      }
    }
    cv.notify_all();
    if (acceptThread.joinable()) acceptThread.join();
    // The accept thread has ended: the list changes no more.
    for (auto& connection : connections) connection->thread.join();
    // The acceptor is closed only after every thread has ended, so no accept is still using it.
    std::lock_guard lock(mu);
    connections.clear();
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }
};

// The handler is set before listen starts the accept thread, so the first request already sees it.
TestHttpServer::TestHttpServer(Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->listen();
}

TestHttpServer::~TestHttpServer() {
  stop();
}

void TestHttpServer::stop() {
  impl_->stop();
}

void TestHttpServer::setHandler(Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handler = std::move(handler);
}

std::uint16_t TestHttpServer::port() const {
  return impl_->port;
}

std::string TestHttpServer::url(std::string_view target) const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + std::string(target);
}

std::vector<RecordedRequest> TestHttpServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::size_t TestHttpServer::requestCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests.size();
}

std::size_t TestHttpServer::connectionCount() const {
  std::lock_guard lock(impl_->mu);
  // Counts every accepted connection, including those already closed and removed from the list.
  return impl_->accepted;
}

bool TestHttpServer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // Returns false when the timeout passes first; serveOne's notify_all wakes this wait after each
  // recorded request.
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->requests.size() >= count; });
}

}  // namespace orvane::testing
