/*
 * Serves one upgraded WebSocket connection from handshake to teardown. start() builds the
 * Connection, which keeps itself alive through self_ until end(); accept() configures the stream
 * and runs the handshake, and onAccepted counts the connection, starts the heartbeat and issues
 * the first read. Each message read is decoded and passed to processOp, and the next read starts
 * only once the reply's write has completed, or at once when nothing is sent. The read timer is
 * shared by handshake and reads, re-armed lazily and guarded by a generation counter. end() is the
 * single teardown path, and every callback checks closed_ before acting.
 */
#include "adapter/websocket/connection.hpp"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <sstream>

#include "core/log.hpp"

namespace orvane::websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
using boost::system::error_code;

namespace {

// The stream's own write buffer (compression, fragments).
constexpr size_t kWriteBufferBytes = 4096;
// A read buffer grown by a large message is given back once above this.
constexpr size_t kKeptReadBuffer = 8192;

void logEnd(std::string_view why, const error_code& ec) {
  core::defaultLogger()->debug("websocket: connection ends",
                               {{"reason", why}, {"error", ec.message()}});
}

}  // namespace

void Connection::start(std::shared_ptr<ServerShared> shared, adapter::TakenConnection conn) {
  auto* plain = std::get_if<adapter::PlainStream>(&conn.stream);
  if (plain == nullptr) return;  // no TLS here; dropping the stream closes it
  auto c =
      std::make_shared<Connection>(std::move(shared), std::move(*plain), std::move(conn.lease));
  // self_ is the reference that keeps the object alive between callbacks; end() moves it out.
  c->self_ = c;
  // A weak pointer, so the lease's stop handler does not keep the connection alive; if the
  // connection is already gone, a forced stop does nothing.
  c->lease_.onForcedStop([weak = std::weak_ptr<Connection>(c)] {
    if (auto alive = weak.lock()) alive->end();
  });
  c->accept(std::move(conn.request), std::move(conn.buffer));
}

Connection::Connection(std::shared_ptr<ServerShared> shared, adapter::PlainStream stream,
                       adapter::TakenConnectionLease lease)
    : shared_(std::move(shared)),
      ws_(std::move(stream)),
      lease_(std::move(lease)),
      executor_(ws_.get_executor()),
      readTimer_(executor_),
      writeTimer_(executor_),
      pingTimer_(executor_) {}

Connection::~Connection() {
  // Only when the loop went away without end(): the registrations must not
  // outlive the connection.
  if (closed_) return;
  for (auto& [id, entry] : subs_) cancel(entry);
  if (counted_) --shared_->conns;
}

void Connection::accept(http::request<http::string_body> request, beast::flat_buffer leftover) {
  // Messages above kMaxMessageBytes fail the read, which ends the connection through onRead.
  ws_.read_message_max(kMaxMessageBytes);
  ws_.auto_fragment(false);
  ws_.write_buffer_bytes(kWriteBufferBytes);
  ws::permessage_deflate deflate;
  deflate.server_enable = true;  // used only when the client offers it
  ws_.set_option(deflate);
  // The handshake response goes out without a Server header.
  ws_.set_option(
      ws::stream_base::decorator([](ws::response_type& res) { res.erase(http::field::server); }));
  // Any pong renews the read deadline, so a client that only answers pings still passes the
  // deadline check.
  ws_.control_callback([this](ws::frame_type kind, beast::string_view) {
    if (kind == ws::frame_type::pong) setReadDeadline(shared_->timings.readTimeout);
  });

  // The handshake is bounded like a read.
  reading_ = true;
  setReadDeadline(shared_->timings.readTimeout);
  auto done = [self = shared_from_this()](const error_code& ec) { self->onAccepted(ec); };
  // With no extra bytes, the already parsed request is accepted directly.
  if (leftover.size() == 0) return ws_.async_accept(request, std::move(done));
  // Bytes that came after the request (an eager client): the stream reads
  // the request again from them and keeps the rest for its first read.
  try {
    // The request is serialised back to text with the leftover bytes appended; handshake_ keeps
    // that text alive while async_accept reads from it, and onAccepted clears it.
    std::ostringstream text;
    text << request;
    handshake_ = text.str() + beast::buffers_to_string(leftover.data());
    ws_.async_accept(asio::buffer(handshake_), std::move(done));
  } catch (const std::exception& e) {
    core::defaultLogger()->debug("websocket: handshake failed", {{"error", e.what()}});
    end();
  }
}

void Connection::onAccepted(const error_code& ec) {
  // With reading_ false, a read timer firing now ends nothing.
  reading_ = false;
  handshake_.clear();
  if (closed_) return;
  if (ec) {
    logEnd("handshake", ec);
    return end();
  }
  // counted_ is set only after a successful handshake, so end() and the destructor decrement only
  // what was incremented here.
  counted_ = true;
  ++shared_->conns;
  startHeartbeat();
  readNext();
}

void Connection::end() {
  if (closed_) return;
  closed_ = true;
  // The local copy keeps the object alive until end() returns, even when self_ held the last
  // reference.
  std::shared_ptr<Connection> keep = std::move(self_);
  error_code ignored;
  pingTimer_.cancel(ignored);  // the heartbeat ends first
  for (auto& [id, entry] : subs_) cancel(entry);
  subs_.clear();
  if (counted_) --shared_->conns;
  // Closing the socket makes pending reads and writes complete with an error; their handlers see
  // closed_ and return.
  beast::get_lowest_layer(ws_).socket().close(ignored);
  readTimer_.cancel(ignored);
  writeTimer_.cancel(ignored);
  // Queued frames are dropped without calling their done callbacks, and the stored operation
  // callbacks are released.
  outq_.clear();
  fsDone_ = nullptr;
  pendingBinaryDone_ = nullptr;
  lease_.reset();
}

// --- Heartbeat ---

void Connection::startHeartbeat() {
  // A zero or negative interval turns the heartbeat off.
  if (shared_->timings.pingInterval <= core::Duration::zero()) return;
  pingTimer_.expires_after(shared_->timings.pingInterval);
  pingTimer_.async_wait(
      [self = shared_from_this()](const error_code& ec) { self->onPingTimer(ec); });
}

void Connection::onPingTimer(const error_code& ec) {
  if (ec || closed_) return;
  if (writeBroken_) return;  // a ping could not be written: the heartbeat ends
  // At most one ping waits in the queue; its done callback clears the flag whether or not the
  // write succeeded, so a tick that finds one still queued adds none.
  if (!pingQueued_) {
    pingQueued_ = true;
    OutFrame ping;
    ping.kind = OutFrame::Kind::Ping;
    ping.timeout = shared_->timings.writeTimeout;
    ping.done = [this](bool) { pingQueued_ = false; };
    enqueue(std::move(ping));
  }
  // The timer is re-armed every interval, queued ping or not.
  startHeartbeat();
}

// --- Reading ---

void Connection::readNext() {
  if (closed_) return;
  startRead(shared_->timings.readTimeout);
}

void Connection::startRead(core::Duration timeout) {
  reading_ = true;
  setReadDeadline(timeout);
  ws_.async_read(rbuf_,
                 [self = shared_from_this()](const error_code& ec, size_t) { self->onRead(ec); });
}

void Connection::onRead(const error_code& ec) {
  reading_ = false;
  if (closed_) return;
  if (ec) {
    logEnd("read", ec);
    return end();
  }
  bool binary = ws_.got_binary();
  // A flat buffer holds the message in one piece.
  std::string_view payload(static_cast<const char*>(rbuf_.data().data()), rbuf_.size());
  // Empties the buffer and gives memory back after a large message: a 60 KiB message leaves
  // capacity above kKeptReadBuffer, so it is shrunk.
  auto consumed = [this] {
    rbuf_.consume(rbuf_.size());
    if (rbuf_.capacity() > kKeptReadBuffer) rbuf_.shrink_to_fit();
  };
  // This frame is the payload of a binary write; it is copied out before the buffer is consumed,
  // and its kind is passed on so a text frame can be refused there.
  if (awaitingBinary_) {
    awaitingBinary_ = false;
    std::string content(payload);
    consumed();
    return onBinaryPayload(std::move(content), binary);
  }
  // After a refused binary write, a binary frame next is dropped and reading resumes; a text frame
  // falls through and is decoded as a request.
  if (discardBinary_) {
    discardBinary_ = false;
    if (binary) {
      consumed();
      return readNext();
    }
  }
  // Decoded before consumed() because payload views rbuf_'s memory.
  auto msg = decodeMsg(payload);
  consumed();
  // A frame that does not decode ends the connection with no reply.
  if (!msg) {
    core::defaultLogger()->debug("websocket: connection ends",
                                 {{"reason", "decode"}, {"error", msg.error().message()}});
    return end();
  }
  onMessage(std::move(*msg));
}

void Connection::onMessage(WsMsg msg) {
  // A "pong" request is processed but never answered.
  bool noReply = msg.Op == "pong";
  processOp(std::move(msg), /*inBatch=*/false, [this, noReply](OpResult result) {
    if (closed_) return;
    if (result.answered || noReply) return readNext();
    bool failureEnds = result.failureEnds;
    sendText(encodeReply(result.reply), shared_->timings.writeTimeout,
             [this, failureEnds](bool ok) {
               // When failureEnds is false, a failed reply write only resumes reading.
               if (!ok && failureEnds) return end();
               readNext();
             });
  });
}

// The deadline applies while a read is pending; the timer is re-armed
// lazily, so renewing it costs no timer operation.
void Connection::setReadDeadline(core::Duration timeout) {
  readDeadline_ = Clock::now() + timeout;
  // The timer is moved only when none is armed or it would fire after the new deadline. Example:
  // armed for t=30; a renewal at t=10 with a 30 s timeout sets the deadline to t=40 and leaves the
  // timer at t=30, where onReadTimer re-arms it for t=40.
  if (readTimerArmed_ && readTimerAt_ <= readDeadline_) return;
  armReadTimer(readDeadline_);
}

void Connection::armReadTimer(Clock::time_point at) {
  readTimerArmed_ = true;
  readTimerAt_ = at;
  readTimer_.expires_at(at);
  // Each wait carries a new generation, so a wait superseded by a later expires_at, or cancelled,
  // finds gen stale and does nothing; the error code is not needed.
  readTimer_.async_wait(
      [self = shared_from_this(), gen = ++readGen_](const error_code&) { self->onReadTimer(gen); });
}

void Connection::onReadTimer(uint64_t gen) {
  if (gen != readGen_ || closed_) return;
  readTimerArmed_ = false;
  // With no read pending the timer lapses; the next setReadDeadline re-arms it because
  // readTimerArmed_ is now false.
  if (!reading_) return;
  // The deadline was moved after the timer was set: wait again until it.
  if (Clock::now() < readDeadline_) return armReadTimer(readDeadline_);
  logEnd("read deadline", asio::error::timed_out);
  end();
}

}  // namespace orvane::websocket
