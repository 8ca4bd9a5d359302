// REL_Index: relative storage page numbers of a prefix file with the ext
// space (page-I/O step of 2 blocks or more).
//
// There the sparse and diff indexes record relative page numbers, dense and
// starting at 1, and REL_Index maps them to Page_IO's absolute page numbers.
// Each item starts a run of pages consecutive in both numberings; runs are
// added in increasing order of both, so the one tree also answers look-ups
// by absolute page. A copy of the prefix can so place its pages anywhere
// while the indexes are copied unchanged.
//
// The tree (REL_IndexTree, compressed items of 13 bytes) lives in the ext
// space, a DRAM space of its own with its own DRAM stream and change log. The
// ext space's first allocation is a root record of one DRAM page:
//   0 u32 record size (the DRAM page size)   4 u64 REL_Index head address
//   12 u64 zero; the rest zero.
// REL_Index's header fields (head offsets, o_rel_index_header):
//   52 u64 absolute base: absolute page of the last run's start
//   60 u64 relative base: relative page of the last run's start
//   68 u64 highest relative page number assigned
// The three are cached and written back by `flush` (before the ext DRAM
// pages are flushed at commit).
//
// Errors: InternalException "REL_Index: page lookup failed on: <page>" when
// no run starts at or below the page; the tree's own errors.
//
// Thread safety: none; the storage lock serialises every call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "core/collections/SGB_Tree/SGB_IndexTrees.hpp"
#include "core/dram/DRAMSpace.hpp"
#include "core/memory/alloc/Memspace.hpp"

namespace kvl {

class REL_Index {
public:
  struct create_t {};
  static constexpr create_t kCreate{};

  // A new empty index; its node size is the memspace's page size.
  REL_Index(create_t, Memspace& memspace);
  REL_Index(Memspace& memspace, std::uint64_t head_address, AccessType access);
  REL_Index(const REL_Index&) = delete;
  REL_Index& operator=(const REL_Index&) = delete;

  // The relative number of a new page; the new-step flag starts a new run
  // when the page does not continue the last one.
  std::uint64_t addPage(std::uint64_t absolute, bool new_step);
  // Records `count` pages from (absolute, relative), extending the last run
  // when they continue it.
  void addRange(std::uint64_t absolute, std::uint64_t relative, std::uint64_t count);
  std::uint64_t getAbsolute(std::uint64_t relative);
  std::uint64_t getRelative(std::uint64_t absolute);

  REL_IndexTree::const_iterator begin() const { return m_tree.begin(); }
  REL_IndexTree::const_iterator end() const { return m_tree.end(); }
  bool empty() const { return m_tree.empty(); }
  std::uint64_t getAddress() const noexcept { return m_tree.getAddress(); }
  std::uint64_t getMaxRelative() const noexcept { return m_max_relative; }

  // Writes the cached header fields back and drops the cached views.
  void flush();
  // Readers, after reloading the ext DRAM pages.
  void refresh();

private:
  void readHeader();
  void startRun(std::uint64_t relative, std::uint64_t absolute);

  REL_IndexTree m_tree;
  std::uint64_t m_absolute_base = 0;
  std::uint64_t m_relative_base = 0;
  std::uint64_t m_max_relative = 0;
};

// The ext space: the DRAM space of REL_Index and its root record. Empty (no
// index) when the file has no ext DRAM stream, or while a reader finds the
// space not yet written.
class ExtSpace {
public:
  // No ext space.
  ExtSpace() = default;
  // Creates the root record and the index in a new DRAM space.
  static std::unique_ptr<ExtSpace> create(const DRAM_Pair& pair);
  // Opens the index named by the root record (none while the space is empty).
  static std::unique_ptr<ExtSpace> open(const DRAM_Pair& pair, AccessType access);
  ExtSpace(const ExtSpace&) = delete;
  ExtSpace& operator=(const ExtSpace&) = delete;

  bool hasIndex() const noexcept { return m_index != nullptr; }
  REL_Index& getIndex();
  // Writes the index's header fields back and drops the cached views (before
  // the ext DRAM pages are flushed).
  void flush();
  // Readers: follows the reloaded pages (opening the index when it appeared).
  void refresh();

private:
  explicit ExtSpace(const DRAM_Pair& pair, AccessType access);
  void openIndex();

  DRAM_Pair m_pair;
  Memspace m_memspace;
  AccessType m_access = AccessType::READ_WRITE;
  std::unique_ptr<REL_Index> m_index;
};

}  // namespace kvl
