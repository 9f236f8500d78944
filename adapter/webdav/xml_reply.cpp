/*
 * Sends an XML body with its type and exact length set before the status line is written.
 */
#include "adapter/webdav/xml_reply.hpp"

namespace orvane::webdav {

void writeXmlReply(adapter::ResponseWriter& w, int status, std::string body) {
  w.header().set("Content-Type", "text/xml; charset=utf-8");
  w.header().set("Content-Length", std::to_string(body.size()));
  w.writeHeader(status);
  (void)w.writeOwned(std::move(body));
}

}  // namespace orvane::webdav
