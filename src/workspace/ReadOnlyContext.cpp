#include "workspace/ReadOnlyContext.hpp"

#include <atomic>

#include "core/utils/Exception.hpp"

namespace kvl {

namespace {

std::atomic<std::int64_t> g_total_depth{0};
std::atomic<ReadOnlyContext::Hook> g_hook{nullptr};

}  // namespace

void ReadOnlyContext::enterExternal() noexcept { g_total_depth.fetch_add(1); }

void ReadOnlyContext::exitExternal() {
  if (g_total_depth.fetch_sub(1) <= 0) {
    // Another thread may be entering at this moment: give back what was
    // taken rather than storing 0 over its step.
    g_total_depth.fetch_add(1);
    THROWF(InternalException) << "read_only total depth underflow";
  }
}

bool ReadOnlyContext::isActive() {
  if (g_total_depth.load() <= 0) return false;
  const Hook hook = g_hook.load();
  return hook && hook();
}

void ReadOnlyContext::setHook(Hook hook) noexcept { g_hook.store(hook); }

std::int64_t ReadOnlyContext::getTotalDepth() noexcept { return g_total_depth.load(); }

}  // namespace kvl
