#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace orvane::cmd {

// The value of the variable `name`; empty when it is unset.
using EnvLookup = std::function<std::string(std::string_view name)>;

// `text` with its references replaced, left to right: ${NAME} (anything up
// to the next "}"), $NAME (the longest run of letters, digits and "_"), and
// the one-character names $1, $*, $#, $$, $@, $!, $? and $-. "${}" and an
// unclosed "${" are dropped; a "$" before anything else stays.
std::string expandReferences(std::string_view text, const EnvLookup& lookup);

// expandReferences with the process environment.
std::string expandEnvText(std::string_view text);

}  // namespace orvane::cmd
