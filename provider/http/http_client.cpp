#include "provider/http/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <stop_token>
#include <vector>

#include "core/text.hpp"

namespace orvane::httpprovider {
namespace {

using Clock = core::Context::Clock;
using std::chrono::milliseconds;

// Idle handles kept beyond this are closed: the pool grows to the peak number
// of concurrent calls, which this bounds for the time after a burst.
constexpr std::size_t kMaxIdleTransfers = 32;
// As a standard client's dialer: a bound on connecting when the context has none.
constexpr long kConnectTimeoutMs = 30'000;
// Cancels wake the poll at once; this only bounds a missed wake-up.
constexpr long kMaxPollMs = 1'000;

void ensureCurlGlobalInit() {
  static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)initialised;  // a failure shows up as handles that cannot be created
}

// One reusable transfer: an easy handle and the multi handle that drives it.
// The multi handle owns the connection cache, so connections stay open for
// the next transfer made with this pair.
struct Transfer {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  char errorText[CURL_ERROR_SIZE] = {};

  Transfer() : easy(curl_easy_init()), multi(curl_multi_init()) {}
  ~Transfer() {
    if (multi) curl_multi_cleanup(multi);
    if (easy) curl_easy_cleanup(easy);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
};

// Where a transfer's body goes, and how much of it may come.
struct BodySink {
  std::string* body = nullptr;
  int64_t limit = 0;  // 0: no limit
  bool exceeded = false;
};

std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* target) noexcept {
  auto* sink = static_cast<BodySink*>(target);
  const std::size_t n = size * count;
  if (sink->limit > 0 &&
      static_cast<int64_t>(sink->body->size()) + static_cast<int64_t>(n) > sink->limit) {
    sink->exceeded = true;
    return 0;  // curl then fails the transfer with a write error
  }
  try {
    sink->body->append(data, n);
    return n;
  } catch (...) {
    return 0;
  }
}

// The transfer's time limit: the time left until the context's deadline,
// rounded up so that curl never gives up before the context has ended; 0
// (no limit) without a deadline.
long transferTimeoutMs(const core::Context& ctx) {
  auto deadline = ctx.deadline();
  if (!deadline) return 0;
  auto left = std::chrono::ceil<milliseconds>(*deadline - Clock::now()).count() + 1;
  return static_cast<long>(std::max<decltype(left)>(left, 1));
}

int pollTimeoutMs(const core::Context& ctx) {
  auto deadline = ctx.deadline();
  if (!deadline) return kMaxPollMs;
  auto left = std::chrono::ceil<milliseconds>(*deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 1, kMaxPollMs));
}

struct RunResult {
  bool contextEnded = false;
  CURLcode code = CURLE_OK;
  const char* multiError = nullptr;
};

// Drives the transfer until it completes or the context ends. A cancel
// interrupts the poll through curl_multi_wakeup; the deadline bounds each
// poll. Removing the handle from its multi handle aborts an unfinished
// transfer and closes its connection.
RunResult run(const core::Context& ctx, Transfer& t) {
  RunResult result;
  if (CURLMcode mc = curl_multi_add_handle(t.multi, t.easy); mc != CURLM_OK) {
    result.multiError = curl_multi_strerror(mc);
    return result;
  }
  std::stop_callback wakeOnCancel(ctx.stopToken(), [multi = t.multi] { curl_multi_wakeup(multi); });
  while (true) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(t.multi, &running); mc != CURLM_OK) {
      result.multiError = curl_multi_strerror(mc);
      break;
    }
    if (running == 0) {
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(t.multi, &queued)) {
        if (message->msg == CURLMSG_DONE) result.code = message->data.result;
      }
      break;
    }
    if (ctx.done()) {
      result.contextEnded = true;
      break;
    }
    if (CURLMcode mc = curl_multi_poll(t.multi, nullptr, 0, pollTimeoutMs(ctx), nullptr);
        mc != CURLM_OK) {
      result.multiError = curl_multi_strerror(mc);
      break;
    }
  }
  curl_multi_remove_handle(t.multi, t.easy);
  return result;
}

bool isRedirect(long status) {
  return status >= 300 && status < 400;
}

// The host part of `url`, "" when it has none.
std::string hostOf(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  char* host = nullptr;
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
      curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) {
    return "";
  }
  std::string text = host;
  curl_free(host);
  return text;
}

bool isLoopback(const std::string& host) {
  return host == "localhost" || host.starts_with("127.") || host == "[::1]";
}

}  // namespace

struct HttpClient::Impl {
  std::string url;
  int64_t maxBodyBytes = 0;  // set before the client is shared
  // As in standard clients, a proxy named in the environment is not used
  // for the local machine.
  bool loopback = false;
  curl_slist* headers = nullptr;  // immutable after construction
  CURLSH* share = nullptr;        // DNS cache and TLS sessions of all handles
  // One lock per kind of shared data, taken by curl through the callbacks below.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks;

  std::mutex idleMu;
  std::vector<std::unique_ptr<Transfer>> idle;  // guarded by idleMu

  explicit Impl(std::string target) : url(std::move(target)) {
    ensureCurlGlobalInit();
    loopback = isLoopback(hostOf(url));
    headers = curl_slist_append(headers, "Content-Type: application/json");
    // curl would otherwise ask larger bodies to wait for "100 Continue".
    headers = curl_slist_append(headers, "Expect:");
    share = curl_share_init();
    if (share) {
      curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lockShared);
      curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlockShared);
      curl_share_setopt(share, CURLSHOPT_USERDATA, this);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  }

  ~Impl() {
    idle.clear();  // every handle leaves the share before it goes
    if (share) curl_share_cleanup(share);
    curl_slist_free_all(headers);
  }

  static void lockShared(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Impl*>(self)->shareLocks[data].lock();
  }
  static void unlockShared(CURL*, curl_lock_data data, void* self) {
    static_cast<Impl*>(self)->shareLocks[data].unlock();
  }

  // An idle transfer, or a new one; nullptr when curl cannot make one.
  std::unique_ptr<Transfer> acquire() {
    {
      std::lock_guard lock(idleMu);
      if (!idle.empty()) {
        auto t = std::move(idle.back());
        idle.pop_back();
        return t;
      }
    }
    auto t = std::make_unique<Transfer>();
    if (!t->easy || !t->multi) return nullptr;
    configure(*t);
    return t;
  }

  void release(std::unique_ptr<Transfer> t) {
    std::lock_guard lock(idleMu);
    if (idle.size() < kMaxIdleTransfers) idle.push_back(std::move(t));
  }

  // Options that stay the same for every call made with the transfer.
  // Redirects are followed as a standard client follows them: 307 and 308
  // repeat the POST with its body, 301, 302 and 303 continue with a GET.
  void configure(Transfer& t) {
    CURL* easy = t.easy;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &appendBody);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.errorText);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    if (share) curl_easy_setopt(easy, CURLOPT_SHARE, share);
    if (loopback) curl_easy_setopt(easy, CURLOPT_PROXY, "");
  }

  core::Error transportError(const Transfer& t, CURLcode code) const {
    const char* detail = t.errorText[0] != '\0' ? t.errorText : curl_easy_strerror(code);
    return core::Error(fmt::format("Post {}: {}", core::quote(url), detail));
  }
};

HttpClient::HttpClient(std::string url) : impl_(std::make_unique<Impl>(std::move(url))) {}

HttpClient::~HttpClient() = default;

void HttpClient::setMaxBodyBytes(int64_t limit) {
  impl_->maxBodyBytes = std::max<int64_t>(limit, 0);
}

PostOutcome HttpClient::post(const core::Context& ctx, const std::string& body) {
  PostOutcome out;
  std::unique_ptr<Transfer> t = impl_->acquire();
  if (!t) {
    out.error =
        core::Error(fmt::format("Post {}: cannot create a curl handle", core::quote(impl_->url)));
    return out;
  }
  CURL* easy = t->easy;
  t->errorText[0] = '\0';
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  BodySink sink{&out.body, impl_->maxBodyBytes};
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
  // A declared length over the limit is refused before any of the body is read.
  curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(impl_->maxBodyBytes));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, transferTimeoutMs(ctx));

  RunResult result = run(ctx, *t);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  out.status = status;

  if (sink.exceeded || result.code == CURLE_FILESIZE_EXCEEDED) {
    out.kind = PostOutcome::Kind::TooLarge;
    out.body.clear();
    out.error = core::Error(fmt::format("Post {}: response body larger than {} bytes",
                                        core::quote(impl_->url), impl_->maxBodyBytes));
  } else if (result.contextEnded || (result.code != CURLE_OK && ctx.done())) {
    out.kind = PostOutcome::Kind::ContextEnded;
    out.error = ctx.err().value_or(core::Error::canceled());
  } else if (result.multiError) {
    out.kind = PostOutcome::Kind::TransportFailed;
    out.error = core::Error(fmt::format("Post {}: {}", core::quote(impl_->url), result.multiError));
  } else if (result.code == CURLE_OK) {
    out.kind = PostOutcome::Kind::Answered;
    char* contentType = nullptr;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &contentType);
    if (contentType) out.contentType = contentType;
  } else if (status >= 200 && !isRedirect(status)) {
    out.kind = PostOutcome::Kind::BodyReadFailed;
    out.error = impl_->transportError(*t, result.code);
  } else {
    // Nothing, or only a redirect that could not be followed, arrived.
    out.kind = PostOutcome::Kind::TransportFailed;
    out.error = impl_->transportError(*t, result.code);
  }
  impl_->release(std::move(t));
  return out;
}

std::optional<std::string> invalidUrlReason(const std::string& url) {
  ensureCurlGlobalInit();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  if (!parsed) return "out of memory";
  if (CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return curl_url_strerror(rc);
  }
  char* scheme = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return "no scheme";
  std::string name = scheme;
  curl_free(scheme);
  if (name != "http" && name != "https") {
    return fmt::format("unsupported protocol scheme {}", core::quote(name));
  }
  return std::nullopt;
}

}  // namespace orvane::httpprovider
