#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

#include "core/error.hpp"

namespace orvane::adapter {

// A TLS server context holding the PEM certificate chain and private key of
// the two files, TLS 1.2 or later, with the library's default ciphers.
core::Result<std::unique_ptr<boost::asio::ssl::context>> loadServerTls(const std::string& certFile,
                                                                       const std::string& keyFile);

}  // namespace orvane::adapter
