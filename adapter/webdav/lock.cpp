// LOCK and UNLOCK: answered so that clients that insist on locking can work;
// no lock is recorded.
#include <fmt/format.h>

#include "adapter/webdav/server.hpp"
#include "adapter/webdav/xml_reply.hpp"

namespace orvane::webdav {

void Server::handleLock(Writer& w, Req&, const std::string&, const Caller&) {
  if (refuseReadOnly(w)) return;
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now().time_since_epoch());
  std::string token = fmt::format("opaquelocktoken:{}", nanos.count());
  w.header().set("Lock-Token", "<" + token + ">");
  writeXmlReply(w, 200, lockDiscoveryXml(token));
}

void Server::handleUnlock(Writer& w, Req&, const std::string&, const Caller&) {
  if (refuseReadOnly(w)) return;
  w.writeHeader(204);
}

}  // namespace orvane::webdav
