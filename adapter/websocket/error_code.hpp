#pragma once

#include "core/error.hpp"

namespace orvane::websocket {

// The "code" of a reply that carries `err`: an HTTP-like status chosen by
// the core's error code alone (500 for codes without a mapping and for
// errors that are not the core's).
int errorCode(const core::Error& err);

}  // namespace orvane::websocket
