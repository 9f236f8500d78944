/*
 * Implements case-insensitive header lookup and editing over a vector of name/value fields, the
 * shared body-too-large error and its test, and the plain-text error reply. Every lookup scans
 * linearly, so get returns the first match in arrival order.
 */
#include "adapter/http.hpp"

#include <algorithm>
#include <cctype>

namespace orvane::adapter {

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  // The four-iterator std::equal compares lengths first, so names of different length never match.
  // The casts keep bytes above 127 from reaching tolower as negative values.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

std::string_view Headers::get(std::string_view name) const {
  for (const Field& f : fields_) {
    if (equalFold(f.name, name)) return f.value;
  }
  return {};
}

bool Headers::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return equalFold(f.name, name); });
}

void Headers::set(std::string_view name, std::string_view value) {
  // Erasing first removes every duplicate, and the new field goes to the end, so set also moves
  // the name last.
  erase(name);
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.push_back(Field{std::string(name), std::string(value)});
}

void Headers::erase(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return equalFold(f.name, name); });
}

const core::Error& bodyTooLarge() {
  // A function-local static, so every caller gets the same object and thus the same message
  // string.
  static const core::Error err("http: request body too large");
  return err;
}

bool isBodyTooLarge(const core::Error& err) {
  // Copies share their text, so identity of the text identifies the error.
  const std::string* marker = &bodyTooLarge().message();
  // Walks the cause chain, so a bodyTooLarge wrapped by other errors is still recognised.
  for (const core::Error* e = &err; e != nullptr; e = e->cause()) {
    if (&e->message() == marker) return true;
  }
  return false;
}

void writeTextError(ResponseWriter& w, int status, std::string_view message) {
  Headers& h = w.header();
  // A Content-Length set for a planned reply would not match this body, so it is removed.
  h.erase("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  std::string body(message);
  body.push_back('\n');
  (void)w.write(body);
}

}  // namespace orvane::adapter
