/*
 * Confirms a listener is up by connecting to it: the address is split into host and port, each
 * address the host resolves to is tried in turn, and the whole try is repeated with a pause until
 * one connect succeeds or the attempts run out.
 */
#include "adapter/webdav/start_probe.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace orvane::webdav {

namespace {

// Splits "host:port" or "[v6]:port"; an empty host means this machine.
bool splitHostPort(const std::string& address, std::string& host, std::string& port) {
  // The last colon is the split point, so "[::1]:8080" gives host "::1" once the brackets go and
  // port "8080", and ":8080" gives host "localhost".
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) host = "localhost";
  return !port.empty();
}

bool connectOnce(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return false;
  bool connected = false;
  // Each socket is closed at once, connected or not; the loop stops at the first success.
  for (addrinfo* ai = found; ai != nullptr && !connected; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    connected = connect(fd, ai->ai_addr, ai->ai_addrlen) == 0;
    close(fd);
  }
  freeaddrinfo(found);
  return connected;
}

}  // namespace

core::Status probeListener(const std::string& address, int attempts,
                           std::chrono::milliseconds pause) {
  std::string host, port;
  if (splitHostPort(address, host, port)) {
    // An address that does not split fails without any attempt; with the defaults, 50 tries 10 ms
    // apart give the listener about half a second plus connect time.
    for (int i = 0; i < attempts; ++i) {
      if (connectOnce(host, port)) return {};
      std::this_thread::sleep_for(pause);
    }
  }
  return core::fail("webdav server did not start");
}

}  // namespace orvane::webdav
