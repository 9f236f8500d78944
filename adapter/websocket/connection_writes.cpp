// The write queue: the one writer of a connection's stream.
#include "adapter/websocket/connection.hpp"
#include "core/log.hpp"

namespace orvane::websocket {

namespace asio = boost::asio;
using boost::system::error_code;

void Connection::sendText(std::string text, core::Duration timeout,
                          std::function<void(bool)> done) {
  OutFrame frame;
  frame.kind = OutFrame::Kind::Text;
  frame.text = std::move(text);
  frame.timeout = timeout;
  frame.done = std::move(done);
  enqueue(std::move(frame));
}

void Connection::enqueue(OutFrame frame) {
  // Once the connection is closed or its writes are broken, a frame fails at once: done(false)
  // runs before enqueue returns.
  if (closed_ || writeBroken_) {
    if (frame.done) frame.done(false);
    return;
  }
  outq_.push_back(std::move(frame));
  writeNext();
}

void Connection::writeNext() {
  // Only one write is in flight; onWritten calls back here for the next frame.
  if (writing_ || closed_ || outq_.empty()) return;
  // The frame moves into inflight_ so the buffer handed to async_write stays valid until the write
  // completes.
  inflight_.emplace(std::move(outq_.front()));
  outq_.pop_front();
  writing_ = true;
  // As the read deadline: the timer is re-armed lazily, so a write that
  // ends in time costs no timer operation.
  writeDeadline_ = Clock::now() + inflight_->timeout;
  // Same lazy scheme as reads: a timer armed for t=20 serves a write due at t=25, and onWriteTimer
  // re-arms it when it fires early.
  if (!writeTimerArmed_ || writeTimerAt_ > writeDeadline_) armWriteTimer(writeDeadline_);
  auto written = [self = shared_from_this()](const error_code& ec, size_t = 0) {
    self->onWritten(ec);
  };
  switch (inflight_->kind) {
    case OutFrame::Kind::Text:
      ws_.text(true);
      ws_.async_write(asio::buffer(inflight_->text), std::move(written));
      break;
    case OutFrame::Kind::Binary:
      ws_.binary(true);
      ws_.async_write(asio::buffer(inflight_->bytes.data(), inflight_->bytes.size()),
                      std::move(written));
      break;
    case OutFrame::Kind::Ping:
      ws_.async_ping({},
                     [self = shared_from_this()](const error_code& ec) { self->onWritten(ec); });
      break;
  }
}

void Connection::armWriteTimer(Clock::time_point at) {
  writeTimerArmed_ = true;
  writeTimerAt_ = at;
  writeTimer_.expires_at(at);
  writeTimer_.async_wait([self = shared_from_this(), gen = ++writeTimerGen_](const error_code&) {
    self->onWriteTimer(gen);
  });
}

void Connection::onWritten(const error_code& ec) {
  writing_ = false;
  // The frame is taken out and writing_ cleared before done runs, so done may enqueue and start
  // the next write.
  OutFrame frame = std::move(*inflight_);
  inflight_.reset();
  if (closed_) return;
  if (ec && !writeBroken_) {
    core::defaultLogger()->debug("websocket: write failed", {{"error", ec.message()}});
    writeBroken_ = true;
  }
  // done reports failure when the stream is broken, even if this frame's own write returned no
  // error.
  if (frame.done) frame.done(!ec && !writeBroken_);
  if (writeBroken_) return breakWrites();
  writeNext();
}

void Connection::onWriteTimer(uint64_t gen) {
  if (gen != writeTimerGen_ || closed_) return;
  writeTimerArmed_ = false;
  // With no write pending, or writes already broken, the timer lapses.
  if (!writing_ || writeBroken_) return;
  if (Clock::now() < writeDeadline_) return armWriteTimer(writeDeadline_);
  // The frame may be half sent: nothing can follow it on this stream. Its
  // bytes stay with inflight_ until the pending write lets go of them.
  core::defaultLogger()->debug("websocket: write deadline passed", {});
  writeBroken_ = true;
  // The callback is taken out so that onWritten, when the abandoned write finally completes, finds
  // none and does not report this frame twice.
  std::function<void(bool)> done = std::move(inflight_->done);
  inflight_->done = nullptr;
  if (done) done(false);
  breakWrites();
}

void Connection::breakWrites() {
  writeBroken_ = true;
  // The queue is moved out before the callbacks run; any frame they enqueue fails at once because
  // writeBroken_ is set.
  std::deque<OutFrame> failed = std::move(outq_);
  outq_.clear();
  for (OutFrame& frame : failed) {
    if (frame.done) frame.done(false);
  }
}

}  // namespace orvane::websocket
