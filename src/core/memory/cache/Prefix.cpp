/*
 * Fallbacks for a prefix without news to apply, atomic sections or statistics: a refresh yields 0,
 * cleanup does nothing, and the atomic calls throw.
 */
#include "core/memory/cache/Prefix.hpp"

#include "core/utils/Exception.hpp"

namespace kvl {

Prefix::~Prefix() = default;

bool Prefix::beginRefresh() { return false; }

std::uint64_t Prefix::completeRefresh() { return 0; }

// Both calls dispatch virtually, so a subclass overrides only the two halves; a false beginRefresh
// skips completeRefresh.
std::uint64_t Prefix::refresh() { return beginRefresh() ? completeRefresh() : 0; }

void Prefix::beginAtomic() {
  THROWF(InternalException) << "Atomic operations not supported by this prefix implementation";
}

void Prefix::endAtomic() {
  THROWF(InternalException) << "Atomic operations not supported by this prefix implementation";
}

void Prefix::cancelAtomic() {
  THROWF(InternalException) << "Atomic operations not supported by this prefix implementation";
}

void Prefix::cleanup(bool) {}

void Prefix::getStats(const StatsCallback&) const {}

}  // namespace kvl
