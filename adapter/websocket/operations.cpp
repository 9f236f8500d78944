// The operations of the protocol, carried out for one connection.
#include <fmt/format.h>

#include "adapter/websocket/connection.hpp"
#include "adapter/websocket/error_code.hpp"
#include "core/log.hpp"

namespace orvane::websocket {

namespace {

// Every operation acts as uid 0, gid 0, without a namespace.
const core::CallerIdentity kCaller{};

void setError(WsReply& reply, std::string message, int code) {
  reply.Error = std::move(message);
  reply.Code = code;
}

void setError(WsReply& reply, const core::Error& err) {
  setError(reply, err.message(), errorCode(err));
}

// True for nodes whose reads and writes may wait: provider calls, streams.
// A hint only (no checks, no metrics): the operation itself checks.
bool mayBlock(core::FileSystem& fs, std::string_view path) {
  auto kind = fs.KindHint(path);
  return kind && (*kind == core::KindAPI || *kind == core::KindStream);
}

core::Result<core::SharedBytes> runFs(core::FileSystem& fs, bool write, const std::string& path,
                                      const std::string& data) {
  // Never cancelled: a provider call goes on even if the client has gone.
  const core::Context ctx = core::Context::background();
  if (!write) {
    auto read = fs.ReadShared(ctx, path, kCaller);
    if (!read) return core::fail(read.error());
    return std::move(read->Data);
  }
  if (auto written = fs.Write(ctx, path, data, kCaller); !written) {
    return core::fail(written.error());
  }
  return core::SharedBytes();
}

}  // namespace

struct Connection::BatchState {
  std::vector<WsMsg> ops;
  WsReply reply;
  OpDone done;
};

void Connection::processOp(WsMsg msg, bool inBatch, OpDone done) {
  OpResult base;
  base.reply.Op = msg.Op;
  base.reply.Path = msg.Path;
  base.reply.SubID = msg.SubID;
  const std::string& op = msg.Op;
  if (op == "ping") {
    base.reply.Op = "pong";
    return done(std::move(base));
  }
  if (op == "pong") return done(std::move(base));
  if (op == "read") return readOp(std::move(base), std::move(done));
  if (op == "read-binary") {
    if (inBatch) return readOp(std::move(base), std::move(done));
    return readBinaryOp(std::move(base), std::move(done));
  }
  if (op == "write") return writeOp(std::move(base), std::move(msg.Data), std::move(done));
  if (op == "write-binary") {
    if (inBatch) return writeOp(std::move(base), std::move(msg.Data), std::move(done));
    return writeBinaryOp(std::move(base), std::move(done));
  }
  if (op == "subscribe")
    return subscribeOp(std::move(base), std::move(msg.Prefix), std::move(done));
  if (op == "unsubscribe") return unsubscribeOp(std::move(base), std::move(done));
  if (op == "batch" && !inBatch) return batchOp(std::move(msg), std::move(done));
  setError(base.reply, "unknown op", 400);
  done(std::move(base));
}

void Connection::readOp(OpResult base, OpDone done) {
  std::string path = base.reply.Path;
  callFs(false, std::move(path), {},
         [base = std::move(base), done = std::move(done)](FsResult result) mutable {
           if (!result) {
             setError(base.reply, result.error());
           } else {
             base.reply.Data = result->str();
           }
           done(std::move(base));
         });
}

void Connection::readBinaryOp(OpResult base, OpDone done) {
  std::string path = base.reply.Path;
  callFs(false, std::move(path), {},
         [this, base = std::move(base), done = std::move(done)](FsResult result) mutable {
           if (!result) {
             setError(base.reply, result.error());
             return done(std::move(base));
           }
           // Two frames; failures of either are not the connection's end.
           const core::Duration timeout = shared_->timings.binaryTimeout;
           sendText(encodeReply(base.reply), timeout, nullptr);
           OutFrame content;
           content.kind = OutFrame::Kind::Binary;
           content.bytes = std::move(*result);
           content.timeout = timeout;
           content.done = [done = std::move(done)](bool) {
             OpResult answered;
             answered.answered = true;
             done(std::move(answered));
           };
           enqueue(std::move(content));
         });
}

void Connection::writeOp(OpResult base, std::string data, OpDone done) {
  if (shared_->opts.ReadOnly) {
    setError(base.reply, "read-only filesystem", 403);
    return done(std::move(base));
  }
  writeContent(std::move(base), std::move(data), std::move(done));
}

void Connection::writeContent(OpResult base, std::string data, OpDone done) {
  std::string path = base.reply.Path;
  callFs(true, std::move(path), std::move(data),
         [base = std::move(base), done = std::move(done)](FsResult result) mutable {
           if (!result) setError(base.reply, result.error());
           done(std::move(base));
         });
}

void Connection::writeBinaryOp(OpResult base, OpDone done) {
  if (shared_->opts.ReadOnly) {
    // The client sends the content next whatever the answer: a binary frame
    // that follows is dropped instead of being taken for a request.
    discardBinary_ = true;
    setError(base.reply, "read-only filesystem", 403);
    return done(std::move(base));
  }
  pendingBinary_ = std::move(base);
  pendingBinaryDone_ = std::move(done);
  awaitingBinary_ = true;
  startRead(shared_->timings.binaryTimeout);
}

void Connection::onBinaryPayload(std::string payload, bool binary) {
  OpResult base = std::move(pendingBinary_);
  OpDone done = std::move(pendingBinaryDone_);
  pendingBinaryDone_ = nullptr;
  if (!binary) {
    setError(base.reply, "expected binary message", 400);
    return done(std::move(base));
  }
  writeContent(std::move(base), std::move(payload), std::move(done));
}

void Connection::subscribeOp(OpResult base, std::string prefix, OpDone done) {
  const std::string id = base.reply.SubID;
  if (id.empty()) {
    setError(base.reply, "missing sub_id", 400);
    return done(std::move(base));
  }
  if (auto it = subs_.find(id); it != subs_.end()) {
    cancel(it->second);
    subs_.erase(it);
  }
  if (subs_.size() >= kMaxSubscriptions) {
    setError(base.reply, "too many subscriptions", 400);
    return done(std::move(base));
  }
  auto sub = std::make_shared<Subscription>(id);
  // Runs on the emitting thread, maybe under the filesystem's table lock:
  // it only queues and posts.
  auto notify = [sub, gate = shared_->gate, executor = executor_,
                 weak = weak_from_this()](const core::Event& event) {
    if (!sub->offer(event)) return;
    gate->post(executor, [sub, weak] {
      if (auto conn = weak.lock()) conn->pump(sub);
    });
  };
  std::function<void()> unregister = shared_->fs->RegisterNotifier(std::move(notify), prefix);
  subs_.emplace(id, SubEntry{std::move(sub), std::move(unregister)});
  done(std::move(base));
}

void Connection::unsubscribeOp(OpResult base, OpDone done) {
  const std::string& id = base.reply.SubID;
  if (id.empty()) {
    setError(base.reply, "missing sub_id", 400);
    return done(std::move(base));
  }
  if (auto it = subs_.find(id); it != subs_.end()) {
    cancel(it->second);
    subs_.erase(it);
  }
  done(std::move(base));
}

void Connection::cancel(SubEntry& entry) {
  if (entry.unregister) entry.unregister();
  entry.sub->close();
}

// Moves the subscription's events into the write queue one at a time, so
// that a client that does not read holds at most one of them there.
void Connection::pump(const std::shared_ptr<Subscription>& sub) {
  if (closed_) return;
  std::optional<core::Event> event = sub->next();
  if (!event) return;
  sendText(encodeEvent(*event, sub->id()), shared_->timings.writeTimeout,
           [this, sub](bool) { pump(sub); });
}

void Connection::batchOp(WsMsg msg, OpDone done) {
  const int limit =
      shared_->maxBatchSize > 0 ? shared_->maxBatchSize : adapter::DefaultMaxBatchSize;
  if (msg.Ops.size() > static_cast<size_t>(limit)) {
    OpResult refused;
    refused.reply.Op = "batch";
    setError(refused.reply, fmt::format("batch size exceeds {}", limit), 400);
    refused.failureEnds = false;
    return done(std::move(refused));
  }
  auto state = std::make_shared<BatchState>();
  state->ops = std::move(msg.Ops);
  state->reply.Op = "batch";
  state->reply.SubID = std::move(msg.SubID);
  state->reply.Results.reserve(state->ops.size());
  state->done = std::move(done);
  runBatchEntry(std::move(state));
}

// Entries that finish at once are run in this loop rather than from their
// completion, so a long batch does not nest one call per entry; an entry
// that goes to a worker resumes the batch when its result comes back.
void Connection::runBatchEntry(std::shared_ptr<BatchState> state) {
  while (!closed_) {
    size_t index = state->reply.Results.size();
    if (index == state->ops.size()) {
      OpResult result;
      result.reply = std::move(state->reply);
      OpDone done = std::move(state->done);
      return done(std::move(result));
    }
    auto resumeLater = std::make_shared<bool>(false);
    processOp(std::move(state->ops[index]), /*inBatch=*/true,
              [this, state, resumeLater](OpResult result) {
                state->reply.Results.push_back(std::move(result.reply));
                if (*resumeLater) runBatchEntry(state);
              });
    if (state->reply.Results.size() == index) {
      *resumeLater = true;
      return;
    }
  }
}

void Connection::callFs(bool write, std::string path, std::string data,
                        std::function<void(FsResult)> then) {
  if (!mayBlock(*shared_->fs, path)) return then(runFs(*shared_->fs, write, path, data));
  fsDone_ = std::move(then);
  // The task holds no reference to the connection, which lives on its loop
  // only: the result comes back through the gate.
  shared_->workers->post([fs = shared_->fs, gate = shared_->gate, executor = executor_,
                          weak = weak_from_this(), write, path = std::move(path),
                          data = std::move(data)] {
    FsResult result = runFs(*fs, write, path, data);
    gate->post(executor, [weak, result = std::move(result)]() mutable {
      if (auto conn = weak.lock()) conn->onFsDone(std::move(result));
    });
  });
}

void Connection::onFsDone(FsResult result) {
  if (closed_ || !fsDone_) return;
  std::function<void(FsResult)> then = std::move(fsDone_);
  fsDone_ = nullptr;
  then(std::move(result));
}

}  // namespace orvane::websocket
