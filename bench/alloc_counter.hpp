#pragma once

#include <cstdint>

namespace orvane::bench {

// Number of global operator new calls since the process started.
uint64_t allocationCount();

}  // namespace orvane::bench
