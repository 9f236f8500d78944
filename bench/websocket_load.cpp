// Load client of the WebSocket benchmark (bench/websocket_bench.sh): N
// connections on one event loop, each with one request in flight, for a
// fixed time; prints operations per second and latency percentiles as one
// line of JSON.
//
//   websocket_load ws   HOST PORT CONNS SECONDS MESSAGE   round trips of MESSAGE
//   websocket_load http HOST PORT CONNS SECONDS PATH      GETs of PATH, kept alive
//   websocket_load fanout HOST PORT CONNS SECONDS PATH    CONNS subscribers of "/",
//                                                         one writer of PATH
//   websocket_load idle HOST PORT CONNS SECONDS           CONNS open connections held
#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

// Counters shared by every connection that runs on the main io_context; subscribers run on another
// thread and count through atomics instead.
struct Stats {
  uint64_t ops = 0;
  uint64_t errors = 0;
  std::vector<double> latenciesUs;
  bool measuring = false;

  // Replies outside the measured span are dropped, so warm-up and wind-down do not count.
  // Latencies stop being stored at five million samples while ops keeps counting, so percentiles
  // come from the first five million replies.
  void record(Clock::time_point started) {
    if (!measuring) return;
    ++ops;
    if (latenciesUs.size() < 5'000'000) {
      latenciesUs.push_back(
          std::chrono::duration<double, std::micro>(Clock::now() - started).count());
    }
  }
};

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  size_t k = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

// One WebSocket connection sending `message` and waiting for each reply.
class WsLoop : public std::enable_shared_from_this<WsLoop> {
 public:
  WsLoop(asio::io_context& io, Stats& stats, std::string message)
      : ws_(io), stats_(stats), message_(std::move(message)) {}

  // Connects, performs the handshake on "/", reports ready, then starts the send loop. The
  // handlers hold shared_from_this, so the object must already be owned by a shared_ptr (main uses
  // make_shared) and stays alive while any handler is pending.
  void start(const tcp::endpoint& ep, const std::string& host, std::function<void()> ready) {
    ready_ = std::move(ready);
    beast::get_lowest_layer(ws_).async_connect(
        ep, [self = shared_from_this(), host](error_code ec) {
          if (ec) return self->fail(ec);
          self->ws_.async_handshake(host, "/", [self](error_code ec2) {
            if (ec2) return self->fail(ec2);
            // ready_ is kept as a member because the inner handler captures only self.
            self->ready_();
            self->send();
          });
        });
  }

  void stop() { stopped_ = true; }

 private:
  // Only one request is ever in flight: the next write starts only from the previous read's
  // handler. Once stop() sets stopped_, the chain ends at the next call.
  void send() {
    if (stopped_) return;
    started_ = Clock::now();
    ws_.text(true);
    ws_.async_write(asio::buffer(message_), [self = shared_from_this()](error_code ec, size_t) {
      if (ec) return self->fail(ec);
      self->ws_.async_read(self->buf_, [self](error_code ec2, size_t) {
        if (ec2) return self->fail(ec2);
        // Emptying the buffer lets the next reply start from nothing.
        self->buf_.consume(self->buf_.size());
        self->stats_.record(self->started_);
        self->send();
      });
    });
  }

  // Errors after stop() are neither counted nor printed. A failure also ends this connection's
  // loop, since send is not called again.
  void fail(error_code ec) {
    if (!stopped_) {
      ++stats_.errors;
      std::cerr << "ws: " << ec.message() << "\n";
    }
  }

  ws::stream<beast::tcp_stream> ws_;
  Stats& stats_;
  std::string message_;
  beast::flat_buffer buf_;
  Clock::time_point started_;
  std::function<void()> ready_;
  bool stopped_ = false;
};

// One HTTP/1.1 connection sending GETs of `path`.
class HttpLoop : public std::enable_shared_from_this<HttpLoop> {
 public:
  // The request is built once and reused for every GET; keep_alive asks the server to hold the
  // connection open between them.
  HttpLoop(asio::io_context& io, Stats& stats, const std::string& host, const std::string& path)
      : stream_(io), stats_(stats) {
    req_.method(http::verb::get);
    req_.target(path);
    req_.set(http::field::host, host);
    req_.keep_alive(true);
  }

  void start(const tcp::endpoint& ep, std::function<void()> ready) {
    // Unlike WsLoop there is no handshake, so the connection counts as ready right after the TCP
    // connect.
    stream_.async_connect(ep, [self = shared_from_this(), ready](error_code ec) {
      if (ec) return self->fail(ec);
      ready();
      self->send();
    });
  }

  void stop() { stopped_ = true; }

 private:
  void send() {
    if (stopped_) return;
    started_ = Clock::now();
    http::async_write(stream_, req_, [self = shared_from_this()](error_code ec, size_t) {
      if (ec) return self->fail(ec);
      // Resetting gives each read a fresh response to parse into, rather than one still holding
      // the previous body.
      self->res_ = {};
      http::async_read(self->stream_, self->buf_, self->res_, [self](error_code ec2, size_t) {
        if (ec2) return self->fail(ec2);
        // A non-200 reply counts as an error but is still recorded as an operation with its
        // latency.
        if (self->res_.result_int() != 200) ++self->stats_.errors;
        self->stats_.record(self->started_);
        self->send();
      });
    });
  }

  void fail(error_code ec) {
    if (!stopped_) {
      ++stats_.errors;
      std::cerr << "http: " << ec.message() << "\n";
    }
  }

  beast::tcp_stream stream_;
  Stats& stats_;
  http::request<http::empty_body> req_;
  http::response<http::string_body> res_;
  beast::flat_buffer buf_;
  Clock::time_point started_;
  bool stopped_ = false;
};

// A subscriber of "/" counting the events pushed to it.
class Subscriber : public std::enable_shared_from_this<Subscriber> {
 public:
  // The counters are atomics held by reference because this object runs on the subscriber thread,
  // while main reads `events` after that thread joins.
  Subscriber(asio::io_context& io, std::atomic<uint64_t>& events, std::atomic<bool>& measuring)
      : ws_(io), events_(events), measuring_(measuring) {}

  // The connection counts as ready only after the subscribe message is written, so the writer
  // starts only when every subscriber has sent its subscription. The server's answer to it is not
  // awaited.
  void start(const tcp::endpoint& ep, const std::string& host, std::function<void()> ready) {
    beast::get_lowest_layer(ws_).async_connect(
        ep, [self = shared_from_this(), host, ready](error_code ec) {
          if (ec) return fail("subscriber connect", ec);
          self->ws_.async_handshake(host, "/", [self, ready](error_code ec2) {
            if (ec2) return fail("subscriber handshake", ec2);
            self->ws_.text(true);
            self->ws_.async_write(asio::buffer(kSubscribe), [self, ready](error_code ec3, size_t) {
              if (ec3) return fail("subscribe", ec3);
              ready();
              self->read();
            });
          });
        });
  }

 private:
  static constexpr std::string_view kSubscribe = R"({"op":"subscribe","sub_id":"s","prefix":"/"})";

  // Subscriber failures are only printed. A subscriber that fails during setup never reports
  // ready, so the 60-second setup limit ends the run.
  static void fail(const char* what, error_code ec) {
    std::cerr << what << ": " << ec.message() << "\n";
  }

  // Only messages containing "event" count, and only while measuring; other messages are dropped.
  // On a read error the loop ends quietly.
  void read() {
    ws_.async_read(buf_, [self = shared_from_this()](error_code ec, size_t) {
      if (ec) return;
      std::string_view text(static_cast<const char*>(self->buf_.data().data()), self->buf_.size());
      if (self->measuring_ && text.find("\"event\"") != std::string_view::npos) ++self->events_;
      self->buf_.consume(self->buf_.size());
      self->read();
    });
  }

  ws::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buf_;
  std::atomic<uint64_t>& events_;
  std::atomic<bool>& measuring_;
};

// Status 2 marks bad arguments; a failed run returns 1.
int usage() {
  std::cerr << "usage: websocket_load ws|http|fanout|idle HOST PORT CONNS SECONDS [ARG]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) return usage();
  std::string mode = argv[1], host = argv[2], port = argv[3];
  int conns = std::stoi(argv[4]);
  double seconds = std::stod(argv[5]);
  std::string arg = argc > 6 ? argv[6] : "";

  asio::io_context io;
  // make_address takes only a numeric IP address and does not resolve host names.
  tcp::endpoint ep(asio::ip::make_address(host), static_cast<unsigned short>(std::stoi(port)));
  Stats stats;
  int readyCount = 0;
  int wanted = conns;
  asio::steady_timer timer(io);
  // A connection that fails to set up would otherwise leave the run waiting.
  asio::steady_timer setupLimit(io);
  std::vector<std::function<void()>> stoppers;
  // Incremented on the subscriber thread and read by main, hence atomic; the same holds for
  // eventsMeasuring, which is set on the main io thread.
  std::atomic<uint64_t> events{0};
  // Subscribers read on a thread of their own, so that the writer's round
  // trips do not wait behind their reads in this client.
  asio::io_context subIo;
  std::atomic<bool> eventsMeasuring{false};
  Clock::time_point measureStart;
  double measuredSecs = 0;

  // After the measured span, measuredSecs holds the time that actually passed, and the rates are
  // divided by it rather than by the requested seconds.
  auto measureFor = [&](double secs, std::function<void()> onDone) {
    // A short warm-up, then the measured span.
    timer.expires_after(std::chrono::milliseconds(500));
    timer.async_wait([&, secs, onDone](error_code) {
      stats.measuring = true;
      eventsMeasuring = true;
      measureStart = Clock::now();
      timer.expires_after(
          std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs)));
      timer.async_wait([&, onDone](error_code) {
        stats.measuring = false;
        eventsMeasuring = false;
        measuredSecs = std::chrono::duration<double>(Clock::now() - measureStart).count();
        onDone();
      });
    });
  };
  // io.stop abandons pending handlers, so in-flight requests are dropped rather than awaited.
  auto finish = [&] {
    for (auto& s : stoppers) s();
    io.stop();
  };
  // This runs only on the main io thread (subscribers post it there), so the plain int readyCount
  // needs no lock. The last connection to become ready cancels the setup limit and starts either
  // the idle hold or the measurement.
  auto onReady = [&] {
    if (++readyCount == wanted) {
      setupLimit.cancel();
      // Idle mode prints its only line as soon as all connections are up, then holds them for
      // SECONDS without measuring anything.
      if (mode == "idle") {
        std::printf("{\"mode\":\"idle\",\"connections\":%d}\n", conns);
        std::fflush(stdout);
        timer.expires_after(
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
        timer.async_wait([&](error_code) { finish(); });
        return;
      }
      measureFor(seconds, finish);
    }
  };

  if (mode == "ws") {
    for (int i = 0; i < conns; ++i) {
      auto c = std::make_shared<WsLoop>(io, stats, arg);
      c->start(ep, host, onReady);
      stoppers.push_back([c] { c->stop(); });
    }
  } else if (mode == "idle") {
    for (int i = 0; i < conns; ++i) {
      // The handshake, then one pending read, which answers pings.
      auto conn = std::make_shared<ws::stream<beast::tcp_stream>>(io);
      auto buf = std::make_shared<beast::flat_buffer>();
      // onReady is captured by reference; it lives in main, which outlives io.run.
      beast::get_lowest_layer(*conn).async_connect(ep, [conn, buf, host, &onReady](error_code ec) {
        if (ec) {
          std::cerr << "idle connect: " << ec.message() << "\n";
          return;
        }
        conn->async_handshake(host, "/", [conn, buf, &onReady](error_code ec2) {
          if (ec2) {
            std::cerr << "idle handshake: " << ec2.message() << "\n";
            return;
          }
          onReady();
          conn->async_read(*buf, [conn, buf](error_code, size_t) {});
        });
      });
      // Closing the socket ends the pending read.
      stoppers.push_back([conn] { beast::get_lowest_layer(*conn).close(); });
    }
  } else if (mode == "http") {
    for (int i = 0; i < conns; ++i) {
      // The Host header carries both host and port.
      auto c = std::make_shared<HttpLoop>(io, stats, host + ":" + port, arg);
      c->start(ep, onReady);
      stoppers.push_back([c] { c->stop(); });
    }
  } else if (mode == "fanout") {
    // CONNS subscribers, then one writer (counted by `stats`).
    wanted = conns + 1;
    // Subscribers run on subIo; their ready callback posts onReady to io, so readyCount is only
    // touched on io's thread.
    for (int i = 0; i < conns; ++i) {
      std::make_shared<Subscriber>(subIo, events, eventsMeasuring)->start(ep, host, [&] {
        asio::post(io, onReady);
      });
    }
    std::string write = R"({"op":"write","path":")" + arg + R"(","data":"x"})";
    // The writer is timed like a ws connection; the events its writes cause are counted by the
    // subscribers.
    auto writer = std::make_shared<WsLoop>(io, stats, write);
    writer->start(ep, host, onReady);
    stoppers.push_back([writer] { writer->stop(); });
  } else {
    return usage();
  }

  // Cancelling this timer delivers an error code, which returns at once; only a real expiry counts
  // an error and ends the run.
  setupLimit.expires_after(std::chrono::seconds(60));
  setupLimit.async_wait([&](error_code ec) {
    if (ec) return;
    std::cerr << "only " << readyCount << " of " << wanted << " connections set up\n";
    ++stats.errors;
    finish();
  });
  // Without the guard, subIo.run would return as soon as it had no pending work, as in every mode
  // but fanout; reset below releases it.
  auto subWork = asio::make_work_guard(subIo);
  std::thread subThread([&] { subIo.run(); });
  io.run();
  // measuredSecs stays 0 if the run ended before measuring, for example on setup timeout, so 1 is
  // used to avoid dividing by zero.
  double secs = measuredSecs > 0 ? measuredSecs : 1;
  subWork.reset();
  // Subscribers' read loops never end on their own, so subIo must be stopped explicitly before the
  // join.
  subIo.stop();
  subThread.join();
  if (mode == "idle") return 0;
  std::printf(
      "{\"mode\":\"%s\",\"connections\":%d,\"ops_per_s\":%.0f,\"p50_us\":%.1f,\"p99_us\":%.1f,"
      "\"errors\":%llu,\"events_per_s\":%.0f}\n",
      mode.c_str(), conns, static_cast<double>(stats.ops) / secs,
      percentile(stats.latenciesUs, 0.5), percentile(stats.latenciesUs, 0.99),
      static_cast<unsigned long long>(stats.errors), static_cast<double>(events.load()) / secs);
  // Errors set exit status 1 in every mode except fanout.
  return stats.errors > 0 && mode != "fanout" ? 1 : 0;
}
