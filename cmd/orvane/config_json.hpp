#pragma once

#include <string_view>

#include "cmd/orvane/config.hpp"
#include "core/error.hpp"

namespace orvane::cmd {

// Decodes the JSON text of the configuration file named `file`. Keys match
// their fields exactly or, failing that, without regard to letter case;
// unknown keys are ignored; null leaves a field empty; a whole-null text is
// an empty configuration. Errors start with `file` and name the position of
// a syntax error or the key of a value of the wrong type.
core::Result<Config> decodeConfig(std::string_view text, std::string_view file);

}  // namespace orvane::cmd
