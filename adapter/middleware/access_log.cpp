#include "adapter/middleware/access_log.hpp"

#include <chrono>

namespace orvane::middleware {

namespace {

// Passes everything on and notes the status that goes out.
class responseRecorder final : public adapter::ResponseWriter {
 public:
  explicit responseRecorder(adapter::ResponseWriter& inner) : inner_(inner) {}

  adapter::Headers& header() override { return inner_.header(); }
  void writeHeader(int code) override {
    // Only the first status goes out, so only the first is the one to log.
    if (!wroteHeader_) status = code;
    wroteHeader_ = true;
    inner_.writeHeader(code);
  }
  core::Status write(std::string_view data) override {
    wroteHeader_ = true;
    return inner_.write(data);
  }
  // Passed on as they are, so that a large body is not copied here.
  core::Status writeOwned(std::string data) override {
    wroteHeader_ = true;
    return inner_.writeOwned(std::move(data));
  }
  core::Status writeShared(const core::SharedBytes& data, size_t offset, size_t length) override {
    wroteHeader_ = true;
    return inner_.writeShared(data, offset, length);
  }

  int status = 200;

 private:
  adapter::ResponseWriter& inner_;
  bool wroteHeader_ = false;
};

}  // namespace

adapter::Middleware AccessLog(std::shared_ptr<core::Logger> logger) {
  return [logger](adapter::Handler next) -> adapter::Handler {
    return [logger, next = std::move(next)](adapter::ResponseWriter& w, adapter::Request& req) {
      auto start = std::chrono::steady_clock::now();
      responseRecorder recorder(w);
      next(recorder, req);
      core::Duration took = std::chrono::steady_clock::now() - start;
      std::shared_ptr<core::Logger> out = logger ? logger : core::defaultLogger();
      std::string requestID(w.header().get("X-Request-ID"));
      out->info("http_request", {{"method", req.method},
                                 {"path", req.path},
                                 {"status", recorder.status},
                                 {"duration", took},
                                 {"request_id", requestID}});
    };
  };
}

}  // namespace orvane::middleware
