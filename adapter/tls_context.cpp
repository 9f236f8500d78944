#include "adapter/tls_context.hpp"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

namespace orvane::adapter {

namespace ssl = boost::asio::ssl;

namespace {

// OpenSSL's own texts for a missing file are vague; say what failed.
std::optional<core::Error> checkReadable(const std::string& file) {
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (f == nullptr) return core::Error(fmt::format("open {}: {}", file, std::strerror(errno)));
  std::fclose(f);
  return std::nullopt;
}

}  // namespace

core::Result<std::unique_ptr<ssl::context>> loadServerTls(const std::string& certFile,
                                                          const std::string& keyFile) {
  if (auto err = checkReadable(certFile)) return core::fail(*err);
  if (auto err = checkReadable(keyFile)) return core::fail(*err);
  try {
    auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                     ssl::context::no_sslv3);
    // TLS 1.0 and 1.1 are broken; refuse them whatever the system policy says.
    if (SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION) != 1) {
      return core::fail("tls setup: cannot require TLS 1.2");
    }
    boost::system::error_code ec;
    ctx->use_certificate_chain_file(certFile, ec);
    if (ec) return core::fail(fmt::format("load certificate {}: {}", certFile, ec.message()));
    // Also checks that the key belongs to the certificate.
    ctx->use_private_key_file(keyFile, ssl::context::pem, ec);
    if (ec) return core::fail(fmt::format("load key {}: {}", keyFile, ec.message()));
    return ctx;
  } catch (const std::exception& e) {
    return core::fail(fmt::format("tls setup: {}", e.what()));
  }
}

}  // namespace orvane::adapter
