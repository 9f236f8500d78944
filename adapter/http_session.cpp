#include "adapter/http_session.hpp"

#include <strings.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "adapter/buffered_response.hpp"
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
using Clock = core::Context::Clock;

namespace {

constexpr uint64_t kMaxHeaderBytes = 1 << 20;
// A single header field (name and value) longer than this is refused with 431.
constexpr size_t kMaxFieldBytes = 64 << 10;
// An unread body up to this size is read and dropped to keep the connection.
constexpr uint64_t kMaxDrainBytes = 256 << 10;
// Bytes read ahead (the next request, a body) while a handler runs; reading
// goes on only to see the client leave.
constexpr size_t kMaxReadAhead = 64 << 10;
constexpr size_t kHeaderReadSize = 8 << 10;
constexpr size_t kBodyReadSize = 64 << 10;
constexpr size_t kAsideSize = 4 << 10;
// How long a closing connection keeps reading, so that unread request bytes
// do not make the kernel reset the connection before the client read the reply.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr Clock::time_point kNever = Clock::time_point::max();

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool isParseError(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

Clock::time_point after(core::Duration limit) {
  return limit > core::Duration::zero() ? Clock::now() + limit : kNever;
}

std::string peerAddress(const tcp::socket& socket) {
  error_code ec;
  tcp::endpoint peer = socket.remote_endpoint(ec);
  return ec ? std::string() : formatEndpoint(peer);
}

// A body read handed from a handler's thread to the connection's loop.
class BodyWait {
 public:
  explicit BodyWait(uint64_t limit) : limit(limit) {}

  void finish(core::Result<std::string> result) {
    {
      std::lock_guard lock(mu_);
      if (result_) return;
      result_ = std::move(result);
    }
    done_.notify_all();
  }

  // The result, or the context's error once it ends first.
  core::Result<std::string> wait(const core::Context& ctx) {
    std::unique_lock lock(mu_);
    if (!ctx.wait(done_, lock, [this] { return result_.has_value(); })) {
      return core::fail(
          core::Error::wrap("read request body", ctx.err().value_or(core::Error::canceled())));
    }
    return std::move(*result_);
  }

  const uint64_t limit;

 private:
  // mu_ guards result_.
  std::mutex mu_;
  std::condition_variable_any done_;
  std::optional<core::Result<std::string>> result_;
};

enum class Phase {
  Handshake,     // TLS handshake before the first request
  Idle,          // waiting for the first byte of a request
  Header,        // reading a request's header
  Handling,      // the handler runs; reads only watch for the client leaving
  Body,          // reading the body for the handler
  Replying,      // writing the reply
  Draining,      // dropping a small body the handler left unread
  TakeoverWait,  // waiting for pending operations before the hand-over
  Lingering,     // reply sent, connection closing
  Done,
};

// One connection: reads requests, runs their handlers (on the loop or the
// worker pool) and writes the replies. Every member is touched on the
// connection's loop only, except req_, res_ and the take-over request, which
// belong to the handler while it runs (handed back and forth by posting).
template <typename Stream>
class Session final : public SessionBase, public BodyReader, public ConnectionTakeover {
 public:
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

  Session(SessionShared& shared, EventLoop& loop, Stream stream, std::string remote,
          SocketSlots::Slot slot, Clock::time_point firstDeadline)
      : shared_(shared),
        loop_(loop),
        stream_(std::move(stream)),
        timer_(loop.io),
        remote_(std::move(remote)),
        slot_(std::move(slot)),
        firstDeadline_(firstDeadline) {
    std::lock_guard lock(shared_.mu);
    ++shared_.sessions;
  }

  ~Session() override {
    {
      std::lock_guard lock(shared_.mu);
      --shared_.sessions;
    }
    shared_.sessionsChanged.notify_all();
  }

  void start() {
    link_ = loop_.sessions.insert(loop_.sessions.end(), weak_from_this());
    if constexpr (kTls) {
      phase_ = Phase::Handshake;
      setDeadline(firstDeadline_);
      stream_.async_handshake(ssl::stream_base::server,
                              [self = self()](const error_code& ec) { self->onHandshake(ec); });
    } else {
      awaitRequest();
    }
  }

  // SessionBase
  void stopIfIdle() override {
    if (closed_) return;
    if (phase_ == Phase::Idle && reading_) {
      // A read that has completed but not yet been handled may hold a
      // request: cancelling tells the two apart.
      idleStopPending_ = true;
      error_code ignored;
      socket().cancel(ignored);
      return;
    }
    if ((phase_ == Phase::Idle || phase_ == Phase::Handshake) && nothingArrived()) finish();
  }

  void forceClose() override {
    if (closed_) return;
    cancel_();
    finish();
  }

  // BodyReader: runs on the handler's thread.
  core::Result<std::string> readAll(uint64_t limit) override {
    if (bodyClaimed_) return core::fail("http: request body already read");
    bodyClaimed_ = true;
    if (inline_) {
      // Inline handlers only serve requests without a body.
      if (parser_->is_done()) return std::move(parser_->get().body());
      return core::fail("http: request body read on the event loop");
    }
    auto wait = std::make_shared<BodyWait>(limit);
    asio::post(loop_.io, [self = self(), wait] { self->startBody(wait); });
    return wait->wait(req_.ctx);
  }

  // ConnectionTakeover: runs on the handler's thread.
  bool take(Run run) override {
    if (takeoverRun_ || !run) return false;
    takeoverRun_ = std::move(run);
    return true;
  }
  void hold(std::shared_ptr<void> resource) override { holds_.push_back(std::move(resource)); }

 private:
  std::shared_ptr<Session> self() { return std::static_pointer_cast<Session>(shared_from_this()); }
  tcp::socket& socket() { return beast::get_lowest_layer(stream_).socket(); }

  // --- Deadlines: one timer per connection, re-armed lazily. ---

  void setDeadline(Clock::time_point at) {
    deadlineAt_ = at;
    if (at == kNever || (timerArmed_ && timerAt_ <= at)) return;
    armTimer(at);
  }

  void armTimer(Clock::time_point at) {
    timerArmed_ = true;
    timerAt_ = at;
    timer_.expires_at(at);
    timer_.async_wait(
        [self = self(), gen = ++timerGen_](const error_code&) { self->onTimer(gen); });
  }

  void onTimer(uint64_t gen) {
    if (gen != timerGen_ || closed_) return;
    timerArmed_ = false;
    if (deadlineAt_ == kNever) return;
    if (Clock::now() < deadlineAt_) return armTimer(deadlineAt_);
    onDeadline();
  }

  void onDeadline() {
    if (phase_ == Phase::Body) failBody(core::Error("read request body: no progress"));
    // Pending operations fail and end the connection.
    finish();
  }

  // --- Reading ---

  bool nothingArrived() {
    if (buffer_.size() > 0) return false;
    error_code ec;
    size_t waiting = socket().available(ec);
    return ec || waiting == 0;
  }

  // One read at a time. While a handler runs, reads go to a buffer aside:
  // the handler's body read may parse and consume buffer_ meanwhile, which
  // must not move the space a pending read fills.
  void startRead() {
    if (reading_ || closed_) return;
    reading_ = true;
    auto done = [self = self()](const error_code& ec, size_t n) { self->onRead(ec, n); };
    if (phase_ == Phase::Handling || phase_ == Phase::Replying) {
      if (!aside_) aside_ = std::make_unique<std::array<char, kAsideSize>>();
      readingAside_ = true;
      stream_.async_read_some(asio::buffer(*aside_), std::move(done));
      return;
    }
    readingAside_ = false;
    size_t size =
        (phase_ == Phase::Body || phase_ == Phase::Draining) ? kBodyReadSize : kHeaderReadSize;
    if (phase_ == Phase::Lingering) {
      // Below TLS: only to drop what the client still sends.
      socket().async_read_some(buffer_.prepare(size), std::move(done));
    } else {
      stream_.async_read_some(buffer_.prepare(size), std::move(done));
    }
  }

  void onRead(const error_code& ec, size_t n) {
    reading_ = false;
    if (closed_) return;
    if (!ec && readingAside_) {
      buffer_.commit(asio::buffer_copy(buffer_.prepare(n), asio::buffer(aside_->data(), n)));
    } else if (!ec) {
      buffer_.commit(n);
    }
    if (phase_ == Phase::TakeoverWait) return continueTakeover();
    if (ec == asio::error::operation_aborted && idleStopPending_ && phase_ == Phase::Idle) {
      idleStopPending_ = false;
      if (nothingArrived()) return finish();
      return startRead();
    }
    if (ec) return onReadError(ec);
    switch (phase_) {
      case Phase::Idle:
        return beginHeader();
      case Phase::Header:
        return parseHeader();
      case Phase::Handling:
      case Phase::Replying:
        if (buffer_.size() < kMaxReadAhead) startRead();
        return;
      case Phase::Body:
        setDeadline(after(shared_.limits.bodyRead));  // progress
        return parseBody();
      case Phase::Draining:
        setDeadline(after(shared_.limits.bodyRead));
        return parseDrain();
      case Phase::Lingering:
        buffer_.consume(buffer_.size());
        return startRead();
      default:
        return;
    }
  }

  void onReadError(const error_code& ec) {
    switch (phase_) {
      case Phase::Handling:
      case Phase::Body:
      case Phase::Replying:
        // The client went away (or half-closed): end what it asked for. The
        // connection closes once the handler has returned.
        peerGone_ = true;
        cancel_();
        if (phase_ == Phase::Body) failBody(core::Error("read request body: " + ec.message()));
        return;
      default:
        return finish();
    }
  }

  // --- Requests ---

  void onHandshake(const error_code& ec) {
    if (closed_) return;
    if (ec) {
      core::defaultLogger()->debug("http: TLS handshake error",
                                   {{"remote", remote_}, {"error", ec.message()}});
      return finish();
    }
    awaitRequest();
  }

  void awaitRequest() {
    phase_ = Phase::Idle;
    parser_.reset();
    if (buffer_.size() > 0) return beginHeader();
    if (shared_.stopping.load() && nothingArrived()) return finish();
    setDeadline(firstRequest_ ? firstDeadline_ : after(shared_.limits.idle));
    startRead();
  }

  void beginHeader() {
    phase_ = Phase::Header;
    setDeadline(firstRequest_ ? firstDeadline_ : after(shared_.limits.readHeader));
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    parser_->body_limit(boost::none);  // each read of the body sets its own
    parseHeader();
  }

  void parseHeader() {
    error_code ec;
    size_t used = 0;
    try {
      used = parser_->put(buffer_.data(), ec);
    } catch (const std::length_error&) {
      // A field longer than the parser can hold.
      return refuse(431, "request header fields too large");
    }
    buffer_.consume(used);
    if (ec == http::error::need_more) return startRead();
    if (ec) return answerUnreadable(ec);
    if (!parser_->is_header_done()) return startRead();
    onHeader();
  }

  void answerUnreadable(const error_code& ec) {
    if (!isParseError(ec)) return finish();
    if (ec == http::error::header_limit) return refuse(431, "request header fields too large");
    refuse(400, "bad request");
  }

  bool hasOversizedField() const {
    for (const auto& field : parser_->get()) {
      if (field.name_string().size() + field.value().size() > kMaxFieldBytes) return true;
    }
    return false;
  }

  void onHeader() {
    setDeadline(kNever);
    firstRequest_ = false;
    if (hasOversizedField()) return refuse(431, "request header fields too large");
    std::optional<RequestTarget> target = parseRequestTarget(parser_->get().target());
    if (!target) return refuse(400, "bad request");
    fillRequest(std::move(*target));
    dispatch();
  }

  void fillRequest(RequestTarget target) {
    auto& msg = parser_->get();
    req_.method.assign(msg.method_string());
    req_.target.assign(msg.target());
    req_.path = std::move(target.path);
    req_.rawQuery = std::move(target.rawQuery);
    req_.headers.clear();
    for (const auto& field : msg) req_.headers.add(field.name_string(), field.value());
    req_.remoteAddr = remote_;
    req_.tls = kTls;
    req_.contentLength.reset();
    if (msg.has_content_length()) {
      if (boost::optional<uint64_t> n = parser_->content_length()) req_.contentLength = *n;
    }
    req_.body = this;
    req_.takeover = this;
    req_.requestID.clear();
    res_ = BufferedResponse();
    bodyClaimed_ = false;
    bodyBroken_ = false;
    continueSent_ = false;
    peerGone_ = false;
    expectContinue_ = msg.version() >= 11 && equalFold(msg[http::field::expect], "100-continue");
  }

  void dispatch() {
    phase_ = Phase::Handling;
    bool hasBody = !parser_->is_done();
    inline_ = !hasBody && shared_.runsInline && decideInline();
    if (inline_) {
      req_.ctx = shared_.serverCtx;
      handled_ = runHandler();
      return onHandlerDone();
    }
    core::CancelableContext scope = core::withCancel(shared_.serverCtx);
    req_.ctx = scope.ctx;
    cancel_ = std::move(scope.cancel);
    // Reading on is how a client that leaves is seen; an upgrade request's
    // connection may be handed over, so nothing is read past it.
    if (!parser_->upgrade() && buffer_.size() < kMaxReadAhead) startRead();
    try {
      shared_.workers->post([self = self()] {
        self->handled_ = self->runHandler();
        asio::post(self->loop_.io, [self] { self->onHandlerDone(); });
      });
    } catch (const std::exception& e) {
      core::defaultLogger()->error("http: cannot run handler", {{"error", e.what()}});
      handled_ = false;
      onHandlerDone();
    }
  }

  bool decideInline() {
    try {
      return shared_.runsInline(req_);
    } catch (const std::exception& e) {
      core::defaultLogger()->error("http: inline policy failed", {{"error", e.what()}});
      return false;
    }
  }

  bool runHandler() {
    try {
      shared_.handler(res_, req_);
      return true;
    } catch (const std::exception& e) {
      logHandlerFailure(e.what());
    } catch (...) {
      logHandlerFailure("unknown exception");
    }
    return false;
  }

  void logHandlerFailure(std::string_view what) {
    core::defaultLogger()->error("http: handler failed",
                                 {{"method", req_.method}, {"path", req_.path}, {"error", what}});
  }

  void onHandlerDone() {
    cancel_ = core::Canceler();  // the request context ends with its handler
    if (bodyWait_) {
      failBody(core::Error("read request body: handler returned"));
      bodyBroken_ = true;
    }
    if (closed_) return;
    if (takeoverRun_ && handled_) return startTakeover();
    takeoverRun_ = nullptr;
    holds_.clear();
    if (!handled_) {
      res_ = BufferedResponse();
      writeTextError(res_, 500, "internal error");
    }
    reply();
  }

  // --- Bodies ---

  void startBody(const std::shared_ptr<BodyWait>& wait) {
    if (closed_ || peerGone_ || phase_ != Phase::Handling) {
      wait->finish(core::fail("read request body: connection lost"));
      return;
    }
    if (parser_->is_done()) {
      wait->finish(std::move(parser_->get().body()));
      return;
    }
    boost::optional<uint64_t> declared = parser_->content_length();
    if (declared && *declared > wait->limit) {
      bodyBroken_ = true;
      wait->finish(core::fail(bodyTooLarge()));
      return;
    }
    parser_->body_limit(wait->limit);
    parser_->eager(true);
    bodyWait_ = wait;
    phase_ = Phase::Body;
    if (expectContinue_ && !continueSent_) sendContinue();
    setDeadline(after(shared_.limits.bodyRead));
    parseBody();
  }

  void sendContinue() {
    continueSent_ = true;
    writing_ = true;
    asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                      [self = self()](const error_code& ec, size_t) { self->onContinueSent(ec); });
  }

  void onContinueSent(const error_code& ec) {
    writing_ = false;
    if (closed_) return;
    if (ec) {
      bodyBroken_ = true;
      failBody(core::Error("write 100 Continue: " + ec.message()));
    }
    if (phase_ == Phase::TakeoverWait) return continueTakeover();
    if (replyWaiting_) {
      replyWaiting_ = false;
      sendReply();
    }
  }

  // Feeds the buffered bytes to the parser; false on a parse error (`ec`).
  bool feedBody(error_code& ec) {
    while (buffer_.size() > 0 && !parser_->is_done()) {
      size_t used = 0;
      try {
        used = parser_->put(buffer_.data(), ec);
      } catch (const std::exception&) {
        ec = http::error::body_limit;
        return false;
      }
      buffer_.consume(used);
      if (ec == http::error::need_more) {
        ec = {};
        break;
      }
      if (ec) return false;
      if (used == 0) break;
    }
    return true;
  }

  void parseBody() {
    error_code ec;
    if (!feedBody(ec)) {
      bodyBroken_ = true;
      endBodyPhase();
      if (ec == http::error::body_limit) return failBody(bodyTooLarge());
      return failBody(core::Error("read request body: " + ec.message()));
    }
    if (!parser_->is_done()) return startRead();
    endBodyPhase();
    std::shared_ptr<BodyWait> wait = std::move(bodyWait_);
    wait->finish(std::move(parser_->get().body()));
  }

  void endBodyPhase() {
    phase_ = Phase::Handling;
    setDeadline(kNever);
    if (buffer_.size() < kMaxReadAhead) startRead();  // watch again
  }

  void failBody(const core::Error& err) {
    if (!bodyWait_) return;
    std::shared_ptr<BodyWait> wait = std::move(bodyWait_);
    wait->finish(core::fail(err));
  }

  // Whether what the handler left of the body can be dropped to keep the
  // connection for another request.
  bool bodyFinishable() const {
    if (bodyBroken_) return false;
    if (parser_->is_done()) return true;
    // The client holds the body back until told to send it.
    if (expectContinue_ && !continueSent_) return false;
    boost::optional<uint64_t> left = parser_->content_length_remaining();
    return !left || *left <= kMaxDrainBytes;
  }

  void parseDrain() {
    error_code ec;
    if (!feedBody(ec)) return finish();
    if (!parser_->is_done()) return startRead();
    awaitRequest();
  }

  // --- Replies ---

  // Answers a request that cannot be served, then closes.
  void refuse(int status, std::string_view message) {
    res_ = BufferedResponse();
    writeTextError(res_, status, message);
    plan_ = planWire(res_, false, 11);
    writeReply(false, 11);
  }

  void reply() {
    auto& msg = parser_->get();
    plan_ = planWire(res_, msg.method() == http::verb::head, msg.version());
    bool keepAlive = handled_ && msg.keep_alive() && !plan_.closeAfter &&
                     !shared_.stopping.load() && !peerGone_ && bodyFinishable();
    writeReply(keepAlive, msg.version());
  }

  void writeReply(bool keepAlive, unsigned version) {
    keepAlive_ = keepAlive;
    head_.clear();
    appendWireHead(res_, plan_, keepAlive_, version, head_);
    phase_ = Phase::Replying;
    if (writing_) {
      replyWaiting_ = true;
      return;
    }
    sendReply();
  }

  void sendReply() {
    writing_ = true;
    std::string_view body = res_.body();
    // Header, body and chunk end in one gather write; the body is not copied.
    std::array<asio::const_buffer, 3> buffers{asio::buffer(head_)};
    if (plan_.sendBody) {
      buffers[1] = asio::buffer(body);
      if (plan_.chunked) {
        std::string_view tail = chunkedTail(body.empty());
        buffers[2] = asio::buffer(tail.data(), tail.size());
      }
    }
    asio::async_write(stream_, buffers,
                      [self = self()](const error_code& ec, size_t) { self->onReplySent(ec); });
  }

  void onReplySent(const error_code& ec) {
    writing_ = false;
    if (closed_) return;
    res_ = BufferedResponse();  // a large body goes now, not with the next request
    if (ec || peerGone_) return finish();
    if (!keepAlive_) return linger();
    if (!parser_->is_done()) {
      phase_ = Phase::Draining;
      parser_->body_limit(kMaxDrainBytes);
      parser_->eager(true);
      setDeadline(after(shared_.limits.bodyRead));
      return parseDrain();
    }
    awaitRequest();
  }

  // Stops sending, then reads and drops what the client still sends for a
  // short while, so that it gets to read the last reply.
  void linger() {
    phase_ = Phase::Lingering;
    error_code ignored;
    socket().shutdown(tcp::socket::shutdown_send, ignored);
    buffer_.consume(buffer_.size());
    setDeadline(Clock::now() + kLingerTime);
    startRead();
  }

  // --- Hand-over ---

  void startTakeover() {
    phase_ = Phase::TakeoverWait;
    setDeadline(kNever);
    if (reading_ || writing_) {
      error_code ignored;
      socket().cancel(ignored);
      return;
    }
    handOver();
  }

  void continueTakeover() {
    if (!reading_ && !writing_) handOver();
  }

  void handOver() {
    int fd = socket().native_handle();
    auto entry = registerTaken(shared_.taken, stream_.get_executor(), fd, std::move(slot_),
                               std::move(holds_));
    ConnectionTakeover::Run run = std::move(takeoverRun_);
    TakenConnection conn{
        std::variant<PlainStream, TlsStream>(std::in_place_type<Stream>, std::move(stream_)),
        std::move(buffer_), parser_->release(), remote_, TakenConnectionLease(std::move(entry))};
    detach();
    // A forced stop that began meanwhile may have missed the new entry.
    if (shared_.serverCtx.done()) return;
    try {
      run(std::move(conn));
    } catch (const std::exception& e) {
      core::defaultLogger()->error("http: connection take-over failed", {{"error", e.what()}});
    }
  }

  // --- Ending ---

  // The session lets go of the connection (closed, or handed over).
  void detach() {
    closed_ = true;
    phase_ = Phase::Done;
    ++timerGen_;
    error_code ignored;
    timer_.cancel(ignored);
    loop_.sessions.erase(link_);
    cancel_();
    failBody(core::Error("read request body: connection closed"));
  }

  void finish() {
    if (closed_) return;
    error_code ignored;
    socket().close(ignored);
    slot_.release();
    detach();
  }

  SessionShared& shared_;
  EventLoop& loop_;
  Stream stream_;
  asio::steady_timer timer_;
  std::string remote_;
  SocketSlots::Slot slot_;
  std::list<std::weak_ptr<SessionBase>>::iterator link_;
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  Phase phase_ = Phase::Idle;

  Clock::time_point firstDeadline_;
  Clock::time_point deadlineAt_ = kNever;
  Clock::time_point timerAt_;
  bool timerArmed_ = false;
  uint64_t timerGen_ = 0;

  bool reading_ = false;
  bool readingAside_ = false;  // the pending read fills aside_
  std::unique_ptr<std::array<char, kAsideSize>> aside_;
  bool writing_ = false;
  bool closed_ = false;
  bool firstRequest_ = true;
  bool peerGone_ = false;
  bool inline_ = false;
  bool handled_ = false;
  bool keepAlive_ = false;
  bool replyWaiting_ = false;
  bool idleStopPending_ = false;  // a graceful stop cancelled the idle read

  // The request being served.
  Request req_;
  BufferedResponse res_;
  core::Canceler cancel_;
  bool bodyClaimed_ = false;  // the handler's thread only
  bool bodyBroken_ = false;   // part of the body is left unread: close after the reply
  bool expectContinue_ = false;
  bool continueSent_ = false;
  std::shared_ptr<BodyWait> bodyWait_;
  ConnectionTakeover::Run takeoverRun_;
  std::vector<std::shared_ptr<void>> holds_;

  WirePlan plan_;
  std::string head_;
};

}  // namespace

void startSession(SessionShared& shared, EventLoop& loop, tcp::socket socket,
                  SocketSlots::Slot slot, Clock::time_point acceptedAt) {
  try {
    std::string remote = peerAddress(socket);
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    Clock::time_point firstDeadline = kNever;
    if (shared.limits.readHeader > core::Duration::zero()) {
      firstDeadline = acceptedAt + shared.limits.readHeader;
    }
    beast::tcp_stream tcpStream(std::move(socket));
    if (shared.tls != nullptr) {
      auto session = std::make_shared<Session<TlsStream>>(
          shared, loop, TlsStream(std::move(tcpStream), *shared.tls), std::move(remote),
          std::move(slot), firstDeadline);
      session->start();
    } else {
      auto session = std::make_shared<Session<PlainStream>>(
          shared, loop, std::move(tcpStream), std::move(remote), std::move(slot), firstDeadline);
      session->start();
    }
  } catch (const std::exception& e) {
    core::defaultLogger()->error("http: cannot serve connection", {{"error", e.what()}});
  }
}

}  // namespace orvane::adapter
