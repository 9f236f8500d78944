/*
 * Builds the bounded context for a graceful stop, keeping a deadline the caller already set rather
 * than adding a timer.
 */
#include "adapter/mount_options.hpp"

namespace orvane::adapter {

core::CancelableContext MountOptions::ShutdownContext(const core::Context& ctx) const {
  if (ctx.deadline()) return core::CancelableContext{ctx, core::Canceler()};
  core::Duration timeout =
      ShutdownTimeout > core::Duration::zero() ? ShutdownTimeout : DefaultShutdownTimeout;
  return core::withTimeout(ctx, timeout);
}

}  // namespace orvane::adapter
