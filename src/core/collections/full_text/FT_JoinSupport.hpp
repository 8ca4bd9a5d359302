// Pieces shared by the join iterators (AND, OR/ORX, AND-NOT): direction
// normalisation, the order-independent signature of a set of children, the
// greedy matching of two child lists behind compareTo, and the common
// fields of the serialized bodies.
//
// All functions are pure or touch only what they are given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <vector>

#include "core/collections/full_text/FT_Iterator.hpp"

namespace kvl::ft {

// Joins step towards lower keys for a negative direction only; leaves for a
// direction of 0 or below. Both are normalised to +1 / -1 at construction.
inline int joinDirection(int direction) noexcept { return direction < 0 ? -1 : 1; }
inline int leafDirection(int direction) noexcept { return direction > 0 ? 1 : -1; }

// Appends the signatures of `children` to `sigs`. With smallestSimpleOnly,
// of the simple children only the smallest signature is kept (it comes
// first), followed by the signatures of the others.
void collectSignatures(std::span<FT_Iterator* const> children, bool smallestSimpleOnly,
                       std::vector<std::uint8_t>& sigs);

// Sorts `sigs` as 32-byte strings and appends SHA-256 of the result to out.
void appendSortedDigest(std::vector<std::uint8_t>& sigs, std::vector<std::uint8_t>& out);

// Walks `mine` in order; each takes the remaining entry of `theirs` at the
// smallest compareTo distance (the first on ties), which then leaves the
// candidates.
struct MatchResult {
  double sum = 0.0;              // of the matched distances
  std::size_t unmatchedMine = 0; // entries of `mine` left without a partner
  std::size_t unmatchedTheirs = 0;
};
MatchResult greedyMatch(std::span<FT_Iterator* const> mine, std::span<FT_Iterator* const> theirs);

inline double clampDistance(double d) noexcept { return d < 0.0 ? 0.0 : (d > 1.0 ? 1.0 : d); }

// "<name>@<address>[<child>,<child>...]"
std::ostream& dumpJoin(std::ostream& os, const char* name, const void* self,
                       std::span<FT_Iterator* const> children);

// The fields every body starts with: the key type id (UniqueAddress), and a
// direction as one signed byte.
void writeKeyTypeId(std::vector<std::byte>& buf);
void writeDirection(std::vector<std::byte>& buf, int direction);
void writeCount32(std::vector<std::byte>& buf, std::size_t count);

}  // namespace kvl::ft
