#include "adapter/webdav/xml_reply.hpp"

namespace orvane::webdav {

void writeXmlReply(adapter::ResponseWriter& w, int status, const std::string& body) {
  w.header().set("Content-Type", "text/xml; charset=utf-8");
  w.header().set("Content-Length", std::to_string(body.size()));
  w.writeHeader(status);
  (void)w.write(body);
}

}  // namespace orvane::webdav
