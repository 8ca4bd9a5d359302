// DRAM_Pair and DRAMSpace: a DRAM space as the storage's indexes use it.
//
// The DRAM stream (DRAM_IOStream) creates a DRAM_Prefix and a DRAM_Allocator
// of its page size and hands them out as a DRAM_Pair; an index builds an
// ordinary Memspace over the pair (no UUID) and keeps both alive through it.
// A pair with either pointer null is invalid.
#pragma once

#include <memory>

#include "core/dram/DRAM_Allocator.hpp"
#include "core/dram/DRAM_Prefix.hpp"
#include "core/memory/alloc/Memspace.hpp"

namespace kvl {

struct DRAM_Pair {
  std::shared_ptr<DRAM_Prefix> prefix;
  std::shared_ptr<DRAM_Allocator> allocator;

  bool isValid() const noexcept { return prefix && allocator; }
};

struct DRAMSpace {
  // Binds `memspace` to the pair; InternalException "Invalid DRAM_Pair
  // provided to DRAMSpace::create" when the pair is invalid.
  static void create(Memspace& memspace, const DRAM_Pair& pair);
  // The memspace over the pair, or an empty one when the pair is invalid
  // (the ext space may be absent).
  static Memspace createIfValid(const DRAM_Pair& pair);
};

}  // namespace kvl
