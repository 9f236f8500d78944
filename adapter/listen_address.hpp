#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace orvane::adapter {

// A listening TCP socket for "host:port", ":port" (every local address, IPv6
// and IPv4 when the host has IPv6) or "[v6]:port". The socket is in
// non-blocking mode. Errors read "listen tcp <address>: <step>: <system text>".
core::Result<boost::asio::ip::tcp::acceptor> openListener(boost::asio::io_context& io,
                                                          std::string_view address);

// "host:port", "[v6]:port"; an IPv4-mapped IPv6 address is shown as IPv4.
std::string formatEndpoint(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace orvane::adapter
