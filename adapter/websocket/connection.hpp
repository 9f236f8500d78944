#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "adapter/taken_connection.hpp"
#include "adapter/websocket/messages.hpp"
#include "adapter/websocket/server_shared.hpp"
#include "adapter/websocket/subscription.hpp"
#include "core/shared_bytes.hpp"

namespace orvane::websocket {

// One upgraded connection, pinned to the event loop it arrived on. Every
// member is touched on that loop only; other threads reach it by posting
// (workers with results, the filesystem's emitters with events through
// each Subscription).
//
// Requests are read and carried out one at a time, in order: the next
// message is read once the previous reply has been written, so a client
// that stops reading stops being read. Operations that may block run on
// the server's worker pool and post their result back.
//
// Every frame goes out through one write queue (the only writer of the
// stream), each with its own time limit counted from the start of its
// write. A frame whose limit passes mid-write leaves the stream unusable
// for writes: it and every later frame fail (an event or ping failure is
// dropped, a reply failure ends the connection), and the read deadline
// ends the connection once the client goes quiet. The queue holds at most
// one reply (or the two frames of a binary read), one ping, and one event
// per subscription; each subscription holds at most 16 more events.
//
// The connection keeps itself alive until end() (read failure, expired
// read deadline, failed reply, forced stop of the server).
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Stream = boost::beast::websocket::stream<adapter::PlainStream>;

  // Takes `conn` over on its loop: finishes the handshake, then serves.
  static void start(std::shared_ptr<ServerShared> shared, adapter::TakenConnection conn);

  Connection(std::shared_ptr<ServerShared> shared, adapter::PlainStream stream,
             adapter::TakenConnectionLease lease);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

 private:
  using Clock = std::chrono::steady_clock;
  using FsResult = core::Result<core::SharedBytes>;

  struct OutFrame {
    enum class Kind { Text, Binary, Ping };
    Kind kind = Kind::Text;
    std::string text;
    core::SharedBytes bytes;
    core::Duration timeout{0};
    std::function<void(bool ok)> done;  // may be empty
  };

  // What processOp hands back: the reply to write, unless `answered` (the
  // operation wrote what it sends, or the connection ends). A failed write
  // of the reply ends the connection when `failureEnds`.
  struct OpResult {
    WsReply reply;
    bool answered = false;
    bool failureEnds = true;
  };
  using OpDone = std::function<void(OpResult)>;

  struct SubEntry {
    std::shared_ptr<Subscription> sub;
    std::function<void()> unregister;
  };

  struct BatchState;

  // Lifecycle (connection.cpp).
  void accept(boost::beast::http::request<boost::beast::http::string_body> request,
              boost::beast::flat_buffer leftover);
  void onAccepted(const boost::system::error_code& ec);
  void end();
  void startHeartbeat();
  void onPingTimer(const boost::system::error_code& ec);

  // Reading (connection.cpp).
  void readNext();
  void startRead(core::Duration timeout);
  void onRead(const boost::system::error_code& ec);
  void onMessage(WsMsg msg);
  void setReadDeadline(core::Duration timeout);
  void armReadTimer(Clock::time_point at);
  void onReadTimer(uint64_t gen);

  // Writing (connection_writes.cpp).
  void sendText(std::string text, core::Duration timeout, std::function<void(bool)> done);
  void enqueue(OutFrame frame);
  void writeNext();
  void onWritten(const boost::system::error_code& ec);
  void armWriteTimer(Clock::time_point at);
  void onWriteTimer(uint64_t gen);
  // The stream can write no more: fails every queued frame.
  void breakWrites();

  // Operations (operations.cpp).
  void processOp(WsMsg msg, bool inBatch, OpDone done);
  void readOp(OpResult base, OpDone done);
  void readBinaryOp(OpResult base, OpDone done);
  void writeOp(OpResult base, std::string data, OpDone done);
  // Writes `data` to the reply's path and answers with the outcome.
  void writeContent(OpResult base, std::string data, OpDone done);
  void writeBinaryOp(OpResult base, OpDone done);
  void onBinaryPayload(std::string payload, bool binary);
  void subscribeOp(OpResult base, std::string prefix, OpDone done);
  void unsubscribeOp(OpResult base, OpDone done);
  void batchOp(WsMsg msg, OpDone done);
  void runBatchEntry(std::shared_ptr<BatchState> state);
  void cancel(SubEntry& entry);
  void pump(const std::shared_ptr<Subscription>& sub);
  // Reads or writes the filesystem: on the loop for in-memory nodes, on a
  // worker for those that may block. `then` runs on the loop.
  void callFs(bool write, std::string path, std::string data, std::function<void(FsResult)> then);
  void onFsDone(FsResult result);

  const std::shared_ptr<ServerShared> shared_;
  Stream ws_;
  adapter::TakenConnectionLease lease_;
  std::shared_ptr<Connection> self_;  // until end()
  boost::asio::any_io_executor executor_;
  std::string handshake_;  // a request re-read with bytes that came after it
  bool closed_ = false;
  bool counted_ = false;  // counted in shared_->conns

  // Reading.
  boost::beast::flat_buffer rbuf_;
  bool reading_ = false;
  bool awaitingBinary_ = false;  // the next frame is the payload of a binary write
  bool discardBinary_ = false;   // a binary frame next is the refused write's payload
  OpResult pendingBinary_;       // the reply of that binary write
  OpDone pendingBinaryDone_;
  boost::asio::steady_timer readTimer_;
  Clock::time_point readDeadline_;
  Clock::time_point readTimerAt_;
  bool readTimerArmed_ = false;
  uint64_t readGen_ = 0;

  // Writing.
  std::deque<OutFrame> outq_;
  std::optional<OutFrame> inflight_;  // kept until its write completes
  bool writing_ = false;
  bool writeBroken_ = false;
  boost::asio::steady_timer writeTimer_;
  Clock::time_point writeDeadline_;  // of the write in flight
  Clock::time_point writeTimerAt_;
  bool writeTimerArmed_ = false;
  uint64_t writeTimerGen_ = 0;  // counts the timer's waits

  // Heartbeat.
  boost::asio::steady_timer pingTimer_;
  bool pingQueued_ = false;

  // Operations.
  std::unordered_map<std::string, SubEntry> subs_;
  std::function<void(FsResult)> fsDone_;  // the worker call in progress
};

}  // namespace orvane::websocket
