/*
 * Builds the XML bodies of WebDAV replies by appending to strings: text is checked as UTF-8 and
 * escaped for character data, hrefs are percent-encoded, and dates are formatted in UTC.
 * multistatusWriter accumulates one multistatus document response by response in a buffer reserved
 * from the expected count, and finish closes it. multistatusXml and lockDiscoveryXml build whole
 * documents at once.
 */
#include "adapter/webdav/xml_writer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <ctime>

namespace orvane::webdav {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the UTF-8 sequence at the front of `s` and its code point, or 0
// when the bytes are not valid UTF-8.
size_t decodeUtf8(std::string_view s, char32_t& cp) {
  // `s` must not be empty, since byte 0 is read before any size check. Example: C3 A9 has a
  // two-byte lead, cp starts at 0x03 and becomes (0x03 << 6) | 0x29 = 0xE9.
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char lead = byte(0);
  size_t length;
  char32_t min;
  if (lead < 0x80) {
    cp = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    // Continuation bytes (10xxxxxx) and leads of F8 and above cannot start a sequence.
    return 0;
  }
  // A sequence cut short by the end of the text is invalid as a whole.
  if (s.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  // Rejects overlong forms (C0 80 gives 0, under the minimum 0x80), code points past 0x10FFFF and
  // UTF-16 surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return length;
}

bool isXmlChar(char32_t cp) {
  // The XML 1.0 character set: control characters other than tab, LF and CR, surrogates, and FFFE
  // and FFFF are excluded.
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
         (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

// True when `text` can go into character data as it is.
bool plainText(std::string_view text) {
  for (unsigned char c : text) {
    // Tab, LF and CR are below 0x20 and so take the full path, which writes them as references;
    // every non-ASCII byte does too, valid or not.
    if (c < 0x20 || c >= 0x80 || c == '&' || c == '<' || c == '>') return false;
  }
  return true;
}

void appendText(std::string& out, std::string_view text) {
  if (plainText(text)) {
    out.append(text);
  } else {
    appendXmlText(out, text);
  }
}

void appendNumber(std::string& out, int64_t value) {
  char digits[24];
  // 24 bytes hold any int64, the longest being the 20 characters of its minimum.
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

void element(std::string& out, std::string_view name, std::string_view text) {
  out.append("<").append(name).append(">");
  appendText(out, text);
  out.append("</").append(name).append(">");
}

void element(std::string& out, std::string_view name, int64_t value) {
  out.append("<").append(name).append(">");
  appendNumber(out, value);
  out.append("</").append(name).append(">");
}

bool keptInHref(unsigned char c) {
  // The same set encodeHrefPath keeps, except "&", so a path copied as it is never carries an
  // unescaped "&" into the XML.
  static constexpr std::string_view kept = "-._~!$'()*+,;=:@/";
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         kept.find(static_cast<char>(c)) != std::string_view::npos;
}

// The path percent-encoded and escaped for character data; most paths need
// neither and are copied as they are.
void appendHref(std::string& out, std::string_view path) {
  bool plain = true;
  for (unsigned char c : path) plain = plain && keptInHref(c);
  if (plain) {
    out.append(path);
    return;
  }
  // Percent-encoding leaves only ASCII, so the escaping pass has just "&" to turn into "&amp;".
  appendXmlText(out, encodeHrefPath(path));
}

void appendProp(std::string& out, const Prop& p) {
  out += "<D:prop>";
  element(out, "D:displayname", p.DisplayName);
  element(out, "D:getcontentlength", p.GetContentLength);
  element(out, "D:getcontenttype", p.GetContentType);
  // A node without a tag gets no getetag element, and only a collection gets a resourcetype.
  if (!p.GetETag.empty()) element(out, "D:getetag", p.GetETag);
  if (p.Collection) out += "<D:resourcetype><D:collection></D:collection></D:resourcetype>";
  element(out, "D:creationdate", p.CreationDate);
  element(out, "D:getlastmodified", p.GetLastModified);
  element(out, "D:quota-available-bytes", p.QuotaAvailableBytes);
  element(out, "D:quota-used-bytes", p.QuotaUsedBytes);
  out += "</D:prop>";
}

std::tm utc(std::chrono::system_clock::time_point t) {
  // to_time_t drops the fraction of a second.
  std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  return tm;
}

}  // namespace

void appendXmlText(std::string& out, std::string_view text) {
  while (!text.empty()) {
    char32_t cp = 0;
    size_t length = decodeUtf8(text, cp);
    // An invalid byte gives one kReplacement per byte and the scan resumes at the next byte; a
    // well-formed but disallowed character, such as U+0001, gives one for its whole sequence.
    if (length == 0 || !isXmlChar(cp)) {
      out += kReplacement;
      text.remove_prefix(length == 0 ? 1 : length);
      continue;
    }
    // Quotes need no reference in character data; written as they are,
    // every client reads an entity tag alike.
    switch (cp) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      // Tab, LF and CR become references, so XML whitespace and line-end handling cannot change
      // them; a bare CR would otherwise be read back as LF.
      case '\t':
        out += "&#x9;";
        break;
      case '\n':
        out += "&#xA;";
        break;
      case '\r':
        out += "&#xD;";
        break;
      default:
        // Every other allowed character, quotes included, is copied as its own bytes.
        out.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
}

std::string encodeHrefPath(std::string_view path) {
  static constexpr std::string_view kept = "-._~!$&'()*+,;=:@/";
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    auto byte = static_cast<unsigned char>(c);
    bool alnum = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                 (byte >= '0' && byte <= '9');
    // Unreserved and sub-delimiter bytes plus ":", "@" and "/" are kept; all others, "%" included,
    // become %XX in upper-case hex, so "a b" gives "a%20b" and the bytes C3 A9 give "%C3%A9".
    if (alnum || kept.find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += '%';
      out += hex[byte >> 4];
      out += hex[byte & 0xF];
    }
  }
  return out;
}

std::string formatRfc3339(std::chrono::system_clock::time_point t) {
  std::tm tm = utc(t);
  // The Unix epoch gives "1970-01-01T00:00:00Z"; tm counts years from 1900 and months from 0.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string formatRfc1123(std::chrono::system_clock::time_point t) {
  static constexpr std::string_view days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::string_view months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm = utc(t);
  // The epoch gives "Thu, 01 Jan 1970 00:00:00 GMT"; the names come from fixed tables, not from
  // the locale.
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", days[tm.tm_wday], tm.tm_mday,
                     months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

constexpr std::string_view kMultistatusOpen = R"(<D:multistatus xmlns:D="DAV:">)";
constexpr std::string_view kMultistatusClose = "</D:multistatus>";
// A little more than one response of a small file takes, to reserve for a
// listing: pages reserved and never written cost nothing.
constexpr size_t kResponseSizeHint = 640;

multistatusWriter::multistatusWriter(std::chrono::system_clock::time_point now, size_t expected)
    : creationDate_(formatRfc3339(now)), lastModified_(formatRfc1123(now)) {
  out_.reserve(kMultistatusOpen.size() + kMultistatusClose.size() + expected * kResponseSizeHint);
  out_.append(kMultistatusOpen);
}

void multistatusWriter::expect(size_t responses) {
  const size_t wanted = out_.size() + kMultistatusClose.size() + responses * kResponseSizeHint;
  // Growth is at least doubling, so calling this for each directory of a deep walk does not
  // reallocate in small steps. Example: size 1000, capacity 2000, 5 responses: wanted is 1000 + 16
  // + 3200 = 4216, reserved max(4216, 4000) = 4216.
  if (wanted > out_.capacity()) out_.reserve(std::max(wanted, out_.capacity() * 2));
}

void multistatusWriter::open(std::string_view href) {
  out_.append("<D:response><D:href>");
  appendHref(out_, href);
  out_.append("</D:href><D:propstat>");
}

void multistatusWriter::close(std::string_view status) {
  out_.append("<D:status>");
  // The status goes through the same escaping as any text.
  appendText(out_, status);
  out_.append("</D:status></D:propstat></D:response>");
}

void multistatusWriter::add(std::string_view href, int64_t length, std::string_view contentType,
                            std::string_view etag, bool collection) {
  open(href);
  out_.append("<D:prop><D:displayname>");
  size_t slash = href.rfind('/');
  // The display name is the last path segment: "/a/b.txt" shows "b.txt", "/" and a href without a
  // slash show as they are, and a href ending in "/" shows empty.
  appendText(out_, href == "/" || slash == std::string_view::npos ? href : href.substr(slash + 1));
  out_.append("</D:displayname><D:getcontentlength>");
  appendNumber(out_, length);
  out_.append("</D:getcontentlength><D:getcontenttype>");
  appendText(out_, contentType);
  out_.append("</D:getcontenttype>");
  if (!etag.empty()) {
    out_.append("<D:getetag>");
    appendText(out_, etag);
    out_.append("</D:getetag>");
  }
  if (collection) out_.append("<D:resourcetype><D:collection></D:collection></D:resourcetype>");
  out_.append("<D:creationdate>").append(creationDate_).append("</D:creationdate>");
  out_.append("<D:getlastmodified>").append(lastModified_).append("</D:getlastmodified>");
  // Quotas are always written as 0, and every response from this overload carries status 200 OK.
  out_.append(
      "<D:quota-available-bytes>0</D:quota-available-bytes>"
      "<D:quota-used-bytes>0</D:quota-used-bytes></D:prop>");
  close("HTTP/1.1 200 OK");
}

void multistatusWriter::add(const PropResponse& r) {
  open(r.Href);
  appendProp(out_, r.Props);
  close(r.Status);
}

std::string multistatusWriter::finish() && {
  // The && qualifier makes finish consume the writer, called as std::move(out).finish(); the
  // buffer is moved out, so the writer no longer holds the document.
  out_.append(kMultistatusClose);
  return std::move(out_);
}

std::string multistatusXml(const std::vector<PropResponse>& responses) {
  // The same response layout as the writer's PropResponse overload, built in one pass with no
  // reservation.
  std::string out(kMultistatusOpen);
  for (const PropResponse& r : responses) {
    out += "<D:response><D:href>";
    appendHref(out, r.Href);
    out += "</D:href><D:propstat>";
    appendProp(out, r.Props);
    element(out, "D:status", r.Status);
    out += "</D:propstat></D:response>";
  }
  out += kMultistatusClose;
  return out;
}

std::string lockDiscoveryXml(std::string_view token) {
  // Always describes one exclusive write lock of infinite depth, owner "orvane" and a one-hour
  // timeout; only the token varies, and it is escaped as text.
  std::string out =
      R"(<D:prop xmlns:D="DAV:"><D:lockdiscovery><D:activelock>)"
      "<D:locktype><D:write></D:write></D:locktype>"
      "<D:lockscope><D:exclusive></D:exclusive></D:lockscope>"
      "<D:depth>infinity</D:depth><D:owner>orvane</D:owner><D:timeout>Second-3600</D:timeout>"
      "<D:locktoken>";
  element(out, "D:href", token);
  out += "</D:locktoken></D:activelock></D:lockdiscovery></D:prop>";
  return out;
}

}  // namespace orvane::webdav
