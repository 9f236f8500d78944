/*
 * Makes one blocking libcurl request from RequestOptions and gathers the curl result code, HTTP
 * status, headers, body and uploaded byte count into an HttpReply. appendBody and appendHeader are
 * the libcurl write and header callbacks. They receive pointers to the reply's body and header
 * list through WRITEDATA and HEADERDATA and append into them. HttpReply::header and has look names
 * up without regard to letter case.
 */
#include "tests/support/http_fetch.hpp"

#include <strings.h>

namespace orvane::testing {

namespace {

// libcurl hands over size times n bytes; returning that same count tells it everything was taken,
// while any other value makes libcurl abort the transfer.
size_t appendBody(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Called once per header line, the status line and the closing blank line included. Lines without
// a colon are skipped, so only name/value pairs are kept, with leading spaces and the trailing CR
// LF stripped from the value.
size_t appendHeader(char* data, size_t size, size_t n, void* out) {
  std::string_view line(data, size * n);
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
    static_cast<HeaderList*>(out)->emplace_back(line.substr(0, colon), value);
  }
  return size * n;
}

}  // namespace

std::string HttpReply::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    // Comparing the sizes first makes strncasecmp compare whole names, so "Content" never matches
    // "Content-Type".
    if (n.size() == name.size() && ::strncasecmp(n.data(), name.data(), n.size()) == 0) return v;
  }
  return "";
}

bool HttpReply::has(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n.size() == name.size() && ::strncasecmp(n.data(), name.data(), n.size()) == 0) {
      return true;
    }
  }
  return false;
}

HttpReply fetch(const std::string& url, const RequestOptions& opts) {
  HttpReply reply;
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  if (opts.expectContinue) {
    headers = curl_slist_append(headers, "Expect: 100-continue");
    // Wait for the answer to the expectation as long as the request may take.
    curl_easy_setopt(curl, CURLOPT_EXPECT_100_TIMEOUT_MS, static_cast<long>(opts.timeout.count()));
  } else {
    // An "Expect:" line with no value removes the Expect header that libcurl would otherwise add
    // on its own.
    headers = curl_slist_append(headers, "Expect:");
  }
  for (const auto& [name, value] : opts.headers) {
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  }
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // NOSIGNAL keeps libcurl from using signals for its timeouts, which matters when several threads
  // make requests.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(opts.timeout.count()));
  if (opts.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (opts.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, opts.method.c_str());
  }
  // For PUT the body is set even when empty, so a zero-length body is sent.
  if (!opts.body.empty() || opts.method == "PUT") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, opts.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(opts.body.size()));
  }
  if (opts.tls) {
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (!opts.basicAuth.empty()) {
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(curl, CURLOPT_USERPWD, opts.basicAuth.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, appendHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
  reply.code = curl_easy_perform(curl);
  // The status stays 0 when no response arrived, since libcurl then reports a response code of 0.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_off_t uploaded = 0;
  curl_easy_getinfo(curl, CURLINFO_SIZE_UPLOAD_T, &uploaded);
  reply.uploaded = uploaded;
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
}

}  // namespace orvane::testing
