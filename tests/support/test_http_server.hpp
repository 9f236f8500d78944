#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::testing {

struct HttpHeader {
  std::string name;
  std::string value;
};

// One request as the server received it.
struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<HttpHeader> headers;  // in arrival order, names as sent
  std::string body;
  // Which connection carried it: 1 for the first accepted connection, 2 for
  // the next, ...; equal ids mean a reused connection.
  std::uint64_t connectionId = 0;

  // The first value of header `name` (letter case ignored), "" when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

// What the server does with one request.
struct Reply {
  enum class Action {
    Respond,          // send status, headers and body
    NeverAnswer,      // hold the connection open until the server stops
    CloseConnection,  // close the connection without a response
  };
  Action action = Action::Respond;
  int status = 200;
  std::vector<HttpHeader> headers;  // Content-Length is added
  std::string body;
  bool chunked = false;  // send the body chunked, with no Content-Length
  // Waited before acting; cut short when the server stops.
  std::chrono::milliseconds delay{0};

  static Reply text(int status, std::string body, std::string contentType = "");
  static Reply neverAnswer();
  static Reply closeConnection();
};

// Called on the connection's own thread, possibly on several at once.
using Handler = std::function<Reply(const RecordedRequest&)>;

// A handler giving `replies` one after the other, then the last one forever.
Handler answerInOrder(std::vector<Reply> replies);

// An HTTP/1.1 server on 127.0.0.1 with a free port, for tests of clients.
// It serves each connection on a thread of its own (so a held request blocks
// no other connection), keeps connections alive as the client asks, and
// records every request. Thread-safe. The destructor stops it.
class TestHttpServer {
 public:
  // Answers 200 with an empty body until a handler is set.
  explicit TestHttpServer(Handler handler = nullptr);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  void setHandler(Handler handler);

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" followed by `target`.
  std::string url(std::string_view target = "/") const;

  std::vector<RecordedRequest> requests() const;
  std::size_t requestCount() const;
  // Connections accepted so far.
  std::size_t connectionCount() const;
  // Waits until at least `count` requests have arrived; false on timeout.
  bool waitForRequests(std::size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Closes the listener and every connection, releases held requests and
  // joins all threads. Later calls do nothing.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::testing
