// Diagnostic pages of this process under "/debug/pprof/", served when Debug is set.
#include <dirent.h>

#include <fstream>
#include <sstream>

#include "adapter/webdav/server.hpp"
#include "adapter/webdav/xml_writer.hpp"

namespace orvane::webdav {

namespace {

// handleDebug cuts exactly this many characters off the request path, so route must only send it
// paths that start with this prefix; what remains is the page name.
constexpr std::string_view kPrefix = "/debug/pprof/";

// Reads the whole file as binary. A file that cannot be opened, or is empty, gives empty text
// rather than an error.
std::string readProcFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string trimNewline(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// One line per thread of the process: its id and name.
std::string threadList() {
  std::string out;
  // Each entry under /proc/self/task is a thread id, and its comm file holds the thread name with
  // a trailing newline, so a line reads like "1234 worker".
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return "threads unavailable\n";
  while (dirent* entry = readdir(dir)) {
    std::string id = entry->d_name;
    if (id == "." || id == "..") continue;
    out += id + " " + trimNewline(readProcFile("/proc/self/task/" + id + "/comm")) + "\n";
  }
  closedir(dir);
  return out;
}

struct debugPage {
  std::string_view name;
  std::string_view description;
  std::string (*render)();
};

// Lambdas without captures convert to plain function pointers, which is what lets this table be
// constexpr.
constexpr debugPage kPages[] = {
    {"status", "process status (/proc/self/status)",
     [] { return readProcFile("/proc/self/status"); }},
    {"threads", "threads of the process: id and name", threadList},
    {"limits", "resource limits (/proc/self/limits)",
     [] { return readProcFile("/proc/self/limits"); }},
    {"maps", "memory mappings (/proc/self/maps)", [] { return readProcFile("/proc/self/maps"); }},
};

std::string indexPage() {
  // The links are relative, so "status" resolves to "/debug/pprof/status". Every name and
  // description goes through appendXmlText before it enters the HTML.
  std::string out = "<html><head><title>/debug/pprof/</title></head><body><p>Diagnostics:</p><ul>";
  for (const debugPage& page : kPages) {
    out += "<li><a href=\"";
    appendXmlText(out, page.name);
    out += "\">";
    appendXmlText(out, page.name);
    out += "</a>: ";
    appendXmlText(out, page.description);
    out += "</li>";
  }
  out += "</ul></body></html>\n";
  return out;
}

}  // namespace

void Server::handleDebug(Writer& w, Req& r) {
  std::string_view name = std::string_view(r.path).substr(kPrefix.size());
  if (name.empty()) {
    w.header().set("Content-Type", "text/html; charset=utf-8");
    w.writeHeader(200);
    (void)w.write(indexPage());
    return;
  }
  // A name must match a page exactly: "status/" or "Status" falls through to 404.
  for (const debugPage& page : kPages) {
    if (page.name != name) continue;
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.writeHeader(200);
    (void)w.write(page.render());
    return;
  }
  adapter::writeTextError(w, 404, "not found");
}

}  // namespace orvane::webdav
