/*
 * Turns a listen address text into a bound, listening, non-blocking TCP acceptor. openListener
 * splits the text with splitHostPort and checks a numeric port with validPort. With an empty host
 * it resolves the port alone and binds every local address through openAnyAddress; otherwise it
 * resolves host and port and binds that one endpoint through openEndpoint. Each failure comes back
 * as a core::Error naming the address and the failed step, not as an exception. formatEndpoint
 * goes the other way, printing an endpoint in the same host:port shapes.
 */
#include "adapter/listen_address.hpp"

#include <fmt/format.h>

#include <boost/asio/ip/v6_only.hpp>
#include <cerrno>
#include <optional>
#include <string>

namespace orvane::adapter {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

struct HostPort {
  std::string host;
  std::string port;
};

// Splits on the last colon, or just after the closing bracket. "[::1]:80" gives "::1" and "80",
// and ":8080" gives an empty host. "::1:80" and "[::1]" give nullopt. An empty port is kept for
// validPort and the resolver.
std::optional<HostPort> splitHostPort(std::string_view address) {
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() ||
        address[close + 1] != ':') {
      return std::nullopt;
    }
    return HostPort{std::string(address.substr(1, close - 1)),
                    std::string(address.substr(close + 2))};
  }
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = address.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return std::nullopt;  // bare IPv6
  return HostPort{std::string(host), std::string(address.substr(colon + 1))};
}

core::Error listenError(std::string_view address, std::string_view step, const error_code& ec) {
  return core::Error(fmt::format("listen tcp {}: {}: {}", address, step, ec.message()));
}

// Every local address: IPv6 with IPv4 mapped in, or IPv4 alone on a host
// without IPv6.
std::optional<core::Error> openAnyAddress(tcp::acceptor& acceptor, uint16_t port,
                                          std::string_view address) {
  error_code ec;
  // If the IPv6 socket cannot be opened, or its bind fails with EADDRNOTAVAIL, the code falls
  // through to the IPv4 attempt below; any other bind error is returned.
  acceptor.open(tcp::v6(), ec);
  if (!ec) {
    // Clearing v6_only lets the one IPv6 socket also accept IPv4 clients as mapped addresses.
    acceptor.set_option(asio::ip::v6_only(false), ec);
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor.bind(tcp::endpoint(tcp::v6(), port), ec);
    if (!ec) return std::nullopt;
    if (ec.value() != EADDRNOTAVAIL) return listenError(address, "bind", ec);
    error_code ignored;
    acceptor.close(ignored);
  }
  acceptor.open(tcp::v4(), ec);
  if (ec) return listenError(address, "socket", ec);
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(tcp::endpoint(tcp::v4(), port), ec);
  if (ec) return listenError(address, "bind", ec);
  return std::nullopt;
}

std::optional<core::Error> openEndpoint(tcp::acceptor& acceptor, const tcp::endpoint& endpoint,
                                        std::string_view address) {
  error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return listenError(address, "socket", ec);
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return listenError(address, "bind", ec);
  return std::nullopt;
}

// The first IPv4 address of the host, else its first address.
core::Result<tcp::endpoint> resolve(asio::io_context& io, const HostPort& hp,
                                    std::string_view address) {
  tcp::resolver resolver(io);
  error_code ec;
  auto results = resolver.resolve(hp.host, hp.port, tcp::resolver::passive, ec);
  if (ec) return core::fail(listenError(address, "lookup " + hp.host, ec));
  std::optional<tcp::endpoint> chosen;
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) return entry.endpoint();
    if (!chosen) chosen = entry.endpoint();
  }
  if (!chosen)
    return core::fail(fmt::format("listen tcp {}: lookup {}: no address", address, hp.host));
  return *chosen;
}

core::Result<uint16_t> resolvePort(asio::io_context& io, const HostPort& hp,
                                   std::string_view address) {
  HostPort any{"0.0.0.0", hp.port};
  core::Result<tcp::endpoint> endpoint = resolve(io, any, address);
  if (!endpoint) return core::fail(endpoint.error());
  return endpoint->port();
}

// A numeric port must lie in 0..65535 (0: any free port); getaddrinfo would
// silently wrap a larger one. Service names are left to the resolver.
bool validPort(std::string_view port) {
  // Empty or non-digit text passes here. Six or more digits fail before stoul, and "70000" fails
  // the bound.
  if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) return true;
  if (port.size() > 5) return false;
  return std::stoul(std::string(port)) <= 65535;
}

}  // namespace

core::Result<tcp::acceptor> openListener(asio::io_context& io, std::string_view address) {
  std::optional<HostPort> hp = splitHostPort(address);
  if (!hp) return core::fail(fmt::format("listen tcp {}: missing port in address", address));
  if (!validPort(hp->port)) {
    return core::fail(fmt::format("listen tcp {}: invalid port {}", address, hp->port));
  }
  tcp::acceptor acceptor(io);
  std::optional<core::Error> err;
  if (hp->host.empty()) {
    core::Result<uint16_t> port = resolvePort(io, *hp, address);
    if (!port) return core::fail(port.error());
    err = openAnyAddress(acceptor, *port, address);
  } else {
    core::Result<tcp::endpoint> endpoint = resolve(io, *hp, address);
    if (!endpoint) return core::fail(endpoint.error());
    err = openEndpoint(acceptor, *endpoint, address);
  }
  if (err) return core::fail(*err);
  error_code ec;
  // Listening and non-blocking share one error code, so a failure in either is reported as the
  // listen step.
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) acceptor.non_blocking(true, ec);
  if (ec) return core::fail(listenError(address, "listen", ec));
  return acceptor;
}

std::string formatEndpoint(const tcp::endpoint& endpoint) {
  asio::ip::address addr = endpoint.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), endpoint.port());
  return fmt::format("{}:{}", addr.to_string(), endpoint.port());
}

}  // namespace orvane::adapter
