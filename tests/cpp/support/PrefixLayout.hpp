// Test helper: where the structures of a prefix file lie, read from a copy of
// its bytes, so that damage can be aimed at one of them and a test can tell
// whether a damaged range touched only checked structures.
//
// Stream blocks are found by following next-block words from each stream's
// first block (the word lies 8 bytes before a block's end, 16 with
// checksums). DRAM chunks fill one block each: the u32 size word, then the
// 20-byte header {u64 hash, u32 state, u64 page}.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "core/storage/PrefixConfig.hpp"

namespace kvl::test {

class PrefixLayout {
public:
  struct Chunk {
    std::uint64_t address;  // the size word's offset
    std::uint32_t state;
    std::uint64_t page;
  };

  explicit PrefixLayout(const std::string& path)
      : m_bytes(std::istreambuf_iterator<char>(std::ifstream(path, std::ios::binary).rdbuf()), {}),
        m_config(std::span<const std::uint8_t>(m_bytes.data(), PrefixConfig::kHeaderSize)) {
    add(m_dram, m_config.getDramFirstBlock(), false);
    add(m_checked, m_config.getDramChangeLogFirstBlock(), true);
    add(m_checked, m_config.getDpChangeLogFirstBlock(), true);
    add(m_checked, m_config.getMetaFirstBlock(), false);
    if (m_config.hasExtSpace()) {
      add(m_ext_dram, m_config.getExtDramFirstBlock(), false);
      add(m_checked, m_config.getExtDramChangeLogFirstBlock(), true);
    }
  }

  const PrefixConfig& config() const noexcept { return m_config; }
  std::uint32_t blockSize() const noexcept { return m_config.getBlockSize(); }

  // The DRAM stream's chunks, in stream order (empty ones included).
  std::vector<Chunk> dramChunks() const {
    std::vector<Chunk> chunks;
    for (std::uint64_t block : m_dram) {
      Chunk chunk{block, 0, 0};
      std::memcpy(&chunk.state, m_bytes.data() + block + 12, 4);
      std::memcpy(&chunk.page, m_bytes.data() + block + 16, 8);
      chunks.push_back(chunk);
    }
    return chunks;
  }
  // The newest chunk of a DRAM page.
  Chunk newestChunk(std::uint64_t page) const {
    Chunk best{0, 0, page};
    for (const Chunk& chunk : dramChunks()) {
      if (chunk.page == page && chunk.state >= best.state) best = chunk;
    }
    return best;
  }
  // The first block of the DRAM change log.
  std::uint64_t dramLogBlock() const noexcept { return m_config.getDramChangeLogFirstBlock(); }

  // Whether a damaged range [offset, offset + length) lies wholly in the
  // header and the blocks of the streams: damage elsewhere (data and diff
  // pages, which carry no checksum) cannot be detected.
  bool onlyStructures(std::uint64_t offset, std::uint64_t length) const {
    const std::uint64_t end = offset + std::max<std::uint64_t>(length, 1);
    for (std::uint64_t at = offset; at < end;) {
      if (at < PrefixConfig::kHeaderSize) {
        at = PrefixConfig::kHeaderSize;
        continue;
      }
      const std::uint64_t block = blockAt(at);
      if (block == 0) return false;
      at = block + blockSize();
    }
    return true;
  }

private:
  void add(std::set<std::uint64_t>& into, std::uint64_t block, bool checksums) {
    const std::uint32_t size = blockSize();
    while (block != 0 && block + size <= m_bytes.size() && !into.count(block)) {
      into.insert(block);
      m_all.insert(block);
      std::uint64_t next = 0;
      std::memcpy(&next, m_bytes.data() + block + size - (checksums ? 16 : 8), 8);
      if (next != 0 && next < block + size) break;
      block = next;
    }
  }
  // The stream block holding offset `at`, 0 when none does.
  std::uint64_t blockAt(std::uint64_t at) const {
    auto it = m_all.upper_bound(at);
    if (it == m_all.begin()) return 0;
    --it;
    return at < *it + blockSize() ? *it : 0;
  }

  std::vector<std::uint8_t> m_bytes;
  PrefixConfig m_config;
  std::set<std::uint64_t> m_dram;
  std::set<std::uint64_t> m_ext_dram;
  std::set<std::uint64_t> m_checked;
  std::set<std::uint64_t> m_all;
};

}  // namespace kvl::test
