#include "core/dram/DRAM_IOStream.hpp"

#include <algorithm>
#include <cstring>

#include "core/memory/cache/PageHashMap.hpp"
#include "core/storage/CFile.hpp"
#include "core/utils/ByteCompare.hpp"
#include "core/utils/Exception.hpp"
#include "core/utils/hash.hpp"

namespace kvl {

namespace {

constexpr std::size_t kHeaderSize = sizeof(o_dram_chunk_header);
constexpr std::size_t kSizeWord = 4;
// The longest run of blocks the stream reserves for chunks it appends (1 MiB
// with the usual 16 KiB blocks).
constexpr std::uint32_t kMaxRunChunks = 64;

std::uint64_t chunkHash(const void* page, std::uint32_t page_size, std::uint64_t page_num, std::uint32_t state) {
  return murmurHash64A(page, page_size, page_num + state);
}

}  // namespace

bool isDRAM_ChunkValid(std::uint32_t page_size, const o_dram_chunk_header& header, const std::byte* bytes,
                       const std::byte* end) {
  if (end < bytes || static_cast<std::size_t>(end - bytes) < page_size) {
    THROWF(IOException) << "isDRAM_ChunkValid: invalid chunk size";
  }
  if (header.isEmpty()) return false;
  return chunkHash(bytes, page_size, header.m_page_num, header.m_state_num) == header.m_hash;
}

DRAM_IOStream::DRAM_IOStream(CFile& file, std::uint64_t first_block, std::uint32_t block_size,
                             TailFunction tail_function, AccessType access, std::uint32_t dram_page_size)
    : BlockIOStream(file, first_block, block_size, std::move(tail_function), access, false),
      m_page_size(dram_page_size),
      m_payload_size(dram_page_size + static_cast<std::uint32_t>(kHeaderSize)),
      m_prefix(std::make_shared<DRAM_Prefix>(dram_page_size)),
      m_allocator(std::make_shared<DRAM_Allocator>(dram_page_size)) {
  // Every open reads every chunk: appended in runs of consecutive blocks,
  // they are read in order, which the system reads ahead of the walk.
  setRunReservation(kMaxRunChunks);
}

DRAM_IOStream::~DRAM_IOStream() = default;

o_dram_chunk_header DRAM_IOStream::readHeader(const std::uint8_t* payload, std::size_t size) const {
  if (size < kHeaderSize) THROWF(IOException) << "isDRAM_ChunkValid: invalid chunk size";
  o_dram_chunk_header header;
  std::memcpy(&header, payload, kHeaderSize);
  return header;
}

bool DRAM_IOStream::isPayloadValid(const std::uint8_t* payload, std::size_t size,
                                   o_dram_chunk_header& header) const {
  header = readHeader(payload, size);
  const auto* bytes = reinterpret_cast<const std::byte*>(payload) + kHeaderSize;
  return isDRAM_ChunkValid(m_page_size, header, bytes, reinterpret_cast<const std::byte*>(payload) + size);
}

std::byte* DRAM_IOStream::applyChunk(std::uint64_t address, std::unordered_set<std::uint64_t>* loaded,
                                     const o_dram_chunk_header& header, std::uint32_t max_state, bool* ok) {
  const bool read_write = getAccessType() == AccessType::READ_WRITE;
  if (header.isEmpty() || header.m_state_num > max_state) {
    if (ok) *ok = header.isEmpty() || header.m_state_num <= std::uint64_t{max_state} + 1;
    if (read_write) addFreeChunk(address);
    return nullptr;
  }
  if (ok) *ok = true;
  const std::uint64_t page_num = header.m_page_num;
  auto it = m_page_map.find(page_num);
  if (it != m_page_map.end() && it->second.state > header.m_state_num) {
    if (read_write) {
      addFreeChunk(address);
      // The newest older version is the better spare: one found later
      // replaces it only when newer (below).
      if (!m_spare_chunks.count(page_num)) setSpareChunk(page_num, address);
    }
    return nullptr;
  }
  std::byte* dest = m_prefix->getPage(page_num, false);
  if (it == m_page_map.end()) {
    if (loaded) loaded->insert(page_num * m_page_size);
    it = m_page_map.emplace(page_num, Location{header.m_state_num, address}).first;
  } else {
    if (read_write && it->second.address != address) {
      addFreeChunk(it->second.address);
      setSpareChunk(page_num, it->second.address);
    }
    it->second = Location{header.m_state_num, address};
  }
  removeFreeChunk(address);
  return dest;
}

void DRAM_IOStream::load(ChangeLog& change_log, std::optional<std::uint32_t> max_state,
                         std::optional<std::pair<std::uint64_t, std::uint64_t>> checkpoint) {
  // What the file holds is read anew.
  m_chunk_copies.clear();
  // The state that last wrote each chunk, by the log, and the chunks of the
  // last record loaded: the log is what says which versions must be there.
  // The log holds every commit since the file was made, each naming the
  // chunks it wrote, while the chunks are few and rewritten again and again:
  // a flat table keyed by chunk address keeps this walk to one probe of
  // adjacent slots per listed chunk. Read from a checkpoint, the table holds
  // the chunks written since: older chunks are checked by their hashes
  // alone.
  PageHashMap<std::uint32_t> logged;
  std::vector<std::uint64_t> last_record;
  std::unordered_set<std::uint64_t> last_listed;
  // Reads the log from where it stands; false when no committed record was
  // found (nothing is then taken).
  const auto readLog = [&]() -> bool {
    logged = PageHashMap<std::uint32_t>();
    last_record.clear();
    // The last record at or below `max_state`, entered in `logged` only
    // once it is known to stay.
    bool found = false;
    std::uint32_t last_record_state = 0;
    auto enterLastRecord = [&] {
      for (std::uint64_t address : last_record) logged[address] = last_record_state;
    };
    // Where the first record past `max_state` begins: a commit that had
    // not reached the storage's commit point wrote it.
    std::optional<BlockIOStream::State> beyond;
    for (;;) {
      const std::optional<BlockIOStream::State> here =
          change_log.isModified() ? std::nullopt : std::optional<BlockIOStream::State>(change_log.saveState());
      const auto* item = change_log.readNext();
      if (!item) break;
      const std::uint32_t item_state = item->getStateNum();
      if (max_state && item_state > *max_state) {
        if (!beyond) beyond = here;
        continue;
      }
      enterLastRecord();
      last_record.clear();
      last_record_state = item_state;
      found = true;
      for (std::uint64_t address : *item) {
        // No file reaches that far (and the table keeps those keys for
        // itself).
        if (address >= PageHashMap<std::uint32_t>::kTombstone) {
          THROWF(IOException) << "DRAM_IOStream::load error: invalid chunk address " << address;
        }
        last_record.push_back(address);
      }
    }
    // A last record from a block a crash may have torn may have been cut
    // inside its last chunk address and still look whole (see
    // ChangeLogIOStream): it stays only when every chunk it lists holds its
    // state. Otherwise its commit never reached its commit point, and the
    // record before it is the last committed one.
    if (!beyond && change_log.isLastItemUncertain() && isRecordCut(last_record_state, last_record)) {
      change_log.dropLastItem();
      last_record.clear();
      const auto* previous = change_log.getLastItem();
      if (previous) last_record.assign(previous->begin(), previous->end());
      found = previous != nullptr;
    } else {
      enterLastRecord();
    }
    last_listed = std::unordered_set<std::uint64_t>(last_record.begin(), last_record.end());
    if (beyond) {
      // A writer drops such records (the next commit writes its own record
      // of that state); a reader stops before them, to read the record that
      // the commit point makes valid.
      change_log.restoreState(*beyond);
      if (getAccessType() == AccessType::READ_WRITE) {
        change_log.truncate();
      } else {
        change_log.endHere();
      }
    }
    return found;
  };
  // The checkpoint is where the log stood when a later commit began: a
  // committed record follows it unless that commit never reached its commit
  // point, and then the log is read from its start. So is a checkpoint that
  // does not lead to a record.
  bool found = false;
  // Read from a checkpoint, `logged` holds only the chunks written since.
  bool from_checkpoint = false;
  if (checkpoint) {
    try {
      change_log.setStreamPos(checkpoint->first, checkpoint->second);
      found = readLog();
      from_checkpoint = found;
    } catch (const InternalException&) {
    } catch (const IOException&) {
      // A reader catching a block while the writer rewrites it reads the
      // file again (see FileChangeWatch); anything else is read from the
      // log's start, which decides.
      if (getAccessType() == AccessType::READ_ONLY) throw;
    }
  }
  if (!found) {
    if (checkpoint) change_log.rewind();
    readLog();
  }
  const bool read_write = getAccessType() == AccessType::READ_WRITE;
  const auto* last = change_log.getLastItem();
  // Without a committed item a reader has nothing to load; a writer still
  // walks the stream, discarding what an uncommitted first flush left, so
  // that it stands at the end to append.
  if (!last && !read_write) return;
  const std::uint32_t max = last ? max_state.value_or(last->getStateNum()) : 0;

  // A reader's view of the file (its size as last measured, the stream's
  // first block read when the stream was made) may predate the change-log
  // items just read: it looks again, so that no chunk of the states they
  // name is missed.
  if (!read_write) {
    getFile()->refresh();
    if (getFile()->getSize() >= getFirstBlock() + getBlockSize()) rewind();
  }
  // DRAM page numbers come from the file and size the allocator's free set:
  // one far beyond the chunks the file can hold is damage.
  const std::uint64_t page_bound = 16 * (getFile()->getSize() / getBlockSize()) + 1024;

  std::unordered_set<std::uint64_t> loaded;
  std::vector<std::uint64_t> discarded;
  // Chunks that fail their hash although their header names a committed
  // state: a torn rewrite of an outdated chunk, or damage (checked once every
  // chunk is known).
  struct Suspect {
    std::uint64_t address;
    o_dram_chunk_header header;
    // The header names page 0 and the page bytes are all zero.
    bool zeroed;
  };
  std::vector<Suspect> suspects;
  // Chunks failing their hash whose header names the state after it: a cut
  // rewrite by a commit that never reached its commit point (or one a
  // reader caught being written), or damage to a header's state. Their
  // payloads, checked once every chunk is known.
  std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> ahead;
  auto take = [&](std::uint64_t address, const std::vector<std::uint8_t>& payload, std::uint32_t size) {
    o_dram_chunk_header header;
    const bool valid = isPayloadValid(payload.data(), size, header);
    // Copies of the packed fields: no reference binds to them.
    const std::uint64_t page_num = header.m_page_num;
    const std::uint32_t chunk_state = header.m_state_num;
    const auto logged_it = logged.find(address);
    if (last && valid && chunk_state <= max) {
      if (page_num > page_bound) {
        THROWF(IOException) << "DRAM_IOStream::load error: invalid page number " << page_num
                            << " in chunk " << address;
      }
      if (logged_it != logged.end() && logged_it->second != chunk_state) {
        THROWF(IOException) << "DRAM_IOStream::load error: chunk " << address << " holds state "
                            << chunk_state << ", the change log says " << logged_it->second;
      }
      last_listed.erase(address);
      if (std::byte* dest = applyChunk(address, &loaded, header, max, nullptr)) {
        std::memcpy(dest, payload.data() + kHeaderSize, m_page_size);
      }
      return;
    }
    if (!read_write && last && !header.isEmpty() && chunk_state > std::uint64_t{max} + 1) {
      // A writer committed twice since the log was read: the commit after
      // the first may have reused a chunk that held a version current at
      // `max`. The storage loads again.
      THROWF(IOException) << "DRAM_IOStream::load error: chunk " << address << " rewritten at state "
                          << chunk_state << " while the file was loaded at state " << max;
    }
    if (read_write && !header.isEmpty() && chunk_state > std::uint64_t{max} + 1) {
      // A commit that never reached its commit point wrote state max + 1:
      // nothing else can lie beyond the last committed state.
      THROWF(IOException) << "DRAM_IOStream::load error: chunk " << address << " holds state "
                          << chunk_state << " beyond the committed state " << max;
    }
    if (last && !valid && !header.isEmpty() && chunk_state <= max) {
      const auto page_begin = payload.begin() + kHeaderSize;
      const bool zeroed = page_num == 0 &&
                          std::all_of(page_begin, page_begin + m_page_size, [](std::uint8_t b) { return b == 0; });
      suspects.push_back(Suspect{address, header, zeroed});
    }
    if (last && !valid && !header.isEmpty() && chunk_state == std::uint64_t{max} + 1) {
      ahead.emplace_back(address, std::vector<std::uint8_t>(payload.begin(), payload.begin() + size));
    }
    if (read_write) discarded.push_back(address);
  };
  std::vector<std::uint8_t> payload;
  for (;;) {
    const auto start = getBlockPosition();
    std::uint64_t address = 0;
    // Every chunk is one page version: a size word that says otherwise is
    // damage (followed, it would run past chunks that are committed).
    const std::uint32_t size = readChunk(payload, m_payload_size, &address);
    if (size == 0) break;
    if (start.second != 0) THROWF(IOException) << "DRAM_IOStream::load error: unaligned block";
    if (getBlockPosition().second != 0) {
      // Ended inside a block: acceptable for the stream's last chunk only.
      std::vector<std::uint8_t> next;
      if (readChunk(next) != 0) THROWF(IOException) << "DRAM_IOStream::load error: unaligned block";
      take(address, payload, size);
      break;
    }
    take(address, payload, size);
  }
  // The last record's chunks are never overwritten before a newer record is
  // committed: each must have been found whole, at its state.
  if (!last_listed.empty()) {
    THROWF(IOException) << "DRAM_IOStream::load error: chunk " << *last_listed.begin()
                        << " of the last committed state is damaged";
  }
  // A chunk failing its hash is only ever an outdated version that a later
  // flush began to overwrite: a flush writes over free chunks only, whose
  // version (the one written by the last committed record naming the chunk)
  // its page has replaced by a newer committed version, loaded here.
  if (!suspects.empty() || !ahead.empty()) {
    // The state that last wrote each of these chunks, by the log. Read from
    // a checkpoint, `logged` lacks the chunks last written before it: the
    // log is read again from its start for them.
    std::unordered_map<std::uint64_t, std::uint32_t> older_writes;
    if (from_checkpoint) {
      std::unordered_set<std::uint64_t> unlisted;
      for (const auto& suspect : suspects) unlisted.insert(suspect.address);
      for (const auto& chunk : ahead) unlisted.insert(chunk.first);
      for (auto it = unlisted.begin(); it != unlisted.end();) {
        it = logged.find(*it) != logged.end() ? unlisted.erase(it) : std::next(it);
      }
      if (!unlisted.empty()) older_writes = lastWrites(change_log, last->getStateNum(), unlisted);
    }
    const auto writtenAt = [&](std::uint64_t address) -> std::optional<std::uint32_t> {
      if (const auto it = logged.find(address); it != logged.end()) return it->second;
      if (const auto it = older_writes.find(address); it != older_writes.end()) return it->second;
      return std::nullopt;
    };
    const auto isNewerLoaded = [&](std::uint64_t page_num, std::uint32_t state) {
      const auto it = m_page_map.find(page_num);
      return it != m_page_map.end() && it->second.state > state;
    };
    // A suspect's page is the one its header names, but its state is the
    // log's, never the header's: a rewrite cut inside the header leaves the
    // new header's first bytes over the old one's, so the state may be a mix
    // of both (its low bytes new, its high bytes old: any value up to the new
    // state, max + 1, below or above the old one), while the page number,
    // written last, is still the old one's (a cut past it left the whole new
    // state). Damage to the state of a page's newest chunk thus cannot make
    // an older chunk of the page pass for its newest version. A chunk that
    // no committed record names (the chunks a prefix copy appends) has only
    // its header's state to go by.
    //
    // A suspect naming page 0 over page bytes all zero is what is left of a
    // rewrite over a zeroed chunk cut inside the hash or the state (the
    // header goes first, hash first, the page number last: the state then
    // holds the new state's low bytes, or nothing): an open zeroes and frees
    // the chunks a crashed commit left, and a later commit may take one. It
    // is discarded like the other leftovers. A zeroed chunk is free: no
    // committed version lives there. Page 0 is never allocated (its address
    // is the null address), so the check below would refuse every such
    // chunk. The only other thing that reads the same is damage zeroing a
    // live chunk's page field and every byte of its page but not its hash;
    // the page it held is then not loaded from it (it reads as all zero, as
    // a DRAM page not loaded does, or as an older version of it). A chunk of
    // the last record is refused above even so.
    for (const auto& [address, header, zeroed] : suspects) {
      if (zeroed) continue;
      if (!isNewerLoaded(header.m_page_num, writtenAt(address).value_or(header.m_state_num))) {
        THROWF(IOException) << "DRAM_IOStream::load error: damaged chunk " << address;
      }
    }
    // A chunk naming the next state is left out of the load, and a cut
    // rewrite makes many such. But one whose bytes pass the hash under the
    // state the log says wrote it is that version, whole, with a damaged
    // state (a cut writes the hash before the state, and the new hash
    // matches no old bytes): it must be outdated too.
    for (const auto& [address, chunk] : ahead) {
      const std::optional<std::uint32_t> written = writtenAt(address);
      if (!written) continue;
      o_dram_chunk_header header = readHeader(chunk.data(), chunk.size());
      header.m_state_num = *written;
      const auto* bytes = reinterpret_cast<const std::byte*>(chunk.data());
      if (isDRAM_ChunkValid(m_page_size, header, bytes + kHeaderSize, bytes + chunk.size()) &&
          !isNewerLoaded(header.m_page_num, *written)) {
        THROWF(IOException) << "DRAM_IOStream::load error: damaged chunk " << address;
      }
    }
  }
  // Zeroed only now: the walk reads blocks into the stream's buffer, which
  // the in-place writes must not race with.
  if (!discarded.empty()) {
    const std::vector<std::byte> zeros(m_page_size);
    for (std::uint64_t address : discarded) {
      rewriteChunk(address, o_dram_chunk_header{}, zeros.data());
      addFreeChunk(address);
    }
    flush(true);
  }
  m_allocator->update(loaded);
}

std::unordered_map<std::uint64_t, std::uint32_t> DRAM_IOStream::lastWrites(
    ChangeLog& change_log, std::uint32_t last_state, const std::unordered_set<std::uint64_t>& addresses) const {
  // A walk of its own from the log's first block: the log's position, its
  // records and what load() truncated or dropped are left alone. Records
  // past `last_state` are not committed (or were dropped as cut), and are
  // not read.
  ChangeLog walk(*change_log.getFile(), change_log.getFirstBlock(), change_log.getBlockSize(), nullptr,
                 AccessType::READ_ONLY);
  std::unordered_map<std::uint64_t, std::uint32_t> written;
  while (const auto* item = walk.readNext()) {
    const std::uint32_t item_state = item->getStateNum();
    if (item_state > last_state) break;
    for (std::uint64_t address : *item) {
      if (addresses.count(address)) written[address] = item_state;
    }
    if (item_state == last_state) break;
  }
  return written;
}

bool DRAM_IOStream::isRecordCut(std::uint32_t state, const std::vector<std::uint64_t>& addresses) const {
  if (addresses.empty()) return false;
  // The chunks that hold a version of `state`, found by a walk of their own
  // (a reader's view of the file may have grown since it was measured).
  getFile()->refresh();
  std::set<std::uint64_t> holding;
  BlockIOStream walk(*getFile(), getFirstBlock(), getBlockSize(), nullptr, AccessType::READ_ONLY, false);
  std::vector<std::uint8_t> payload;
  std::uint64_t address = 0;
  while (const std::uint32_t size = walk.readChunk(payload, m_payload_size, &address)) {
    o_dram_chunk_header header;
    if (isPayloadValid(payload.data(), size, header) && header.m_state_num == state) holding.insert(address);
  }
  // A cut leaves the addresses before it whole: only the last one can be
  // wrong. Any other that fails is damage, for the load to refuse.
  std::set<std::uint64_t> seen;
  for (std::size_t i = 0; i + 1 < addresses.size(); ++i) {
    if (!holding.count(addresses[i]) || !seen.insert(addresses[i]).second) return false;
  }
  return !holding.count(addresses.back()) || seen.count(addresses.back());
}

void DRAM_IOStream::rewriteChunk(std::uint64_t address, const o_dram_chunk_header& header, const std::byte* page) {
  m_chunk_copies.erase(address);
  std::vector<std::uint8_t> payload(m_payload_size);
  std::memcpy(payload.data(), &header, kHeaderSize);
  std::memcpy(payload.data() + kHeaderSize, page, m_page_size);
  writeToChunk(address + kSizeWord, payload.data(), payload.size());
  ++m_rewrite_count;
}

void DRAM_IOStream::updateChunk(std::uint64_t address, std::uint64_t page_num, std::uint32_t state,
                                const std::byte* page) {
  // The bytes left alone are those the file holds already: whatever part of
  // these writes a crash lets through, the chunk holds bytes of the old or
  // of the new payload at each offset, as a whole rewrite cut short would
  // leave it, and only the whole new payload passes the hash. The header
  // goes whole, so that its fields are never a mix of two headers beyond
  // what a whole rewrite's cut could make (the page bytes are only ever
  // judged through the hash).
  const std::uint64_t payload_at = address + kSizeWord;
  // What the chunk's page bytes are now: the copy, taken out while the chunk
  // is being written (should a write fail, what the chunk holds is no longer
  // known), or else the file's, read.
  std::unique_ptr<std::uint8_t[]> copy;
  const std::uint8_t* was = nullptr;
  // The scratch holds the first write, then the file's payload when read.
  m_chunk_scratch.resize(2 * std::size_t{m_payload_size});
  if (auto it = m_chunk_copies.find(address); it != m_chunk_copies.end()) {
    copy = std::move(it->second);
    m_chunk_copies.erase(it);
    was = copy.get() + kHeaderSize;
  } else {
    std::uint8_t* read = m_chunk_scratch.data() + m_payload_size;
    readFromChunk(payload_at, read, m_payload_size);
    was = read + kHeaderSize;
  }
  const auto* now = reinterpret_cast<const std::uint8_t*>(page);
  // The page is hashed and compared in one pass: which 64-byte blocks differ.
  m_differs.resize((m_page_size + 64 * kHashCompareBlock - 1) / (64 * kHashCompareBlock));
  o_dram_chunk_header header;
  header.m_hash = murmurHash64AComparing(now, was, m_page_size, page_num + state, m_differs.data());
  header.m_state_num = state;
  header.m_page_num = page_num;

  // Writes payload bytes [at, end): the first write begins with the header.
  const auto write = [&](std::size_t at, std::size_t end) {
    if (at == 0) {
      std::memcpy(m_chunk_scratch.data(), &header, kHeaderSize);
      std::memcpy(m_chunk_scratch.data() + kHeaderSize, now, end - kHeaderSize);
      writeToChunk(payload_at, m_chunk_scratch.data(), end);
    } else {
      writeToChunk(payload_at + at, now + (at - kHeaderSize), end - at);
    }
    if (copy && end > kHeaderSize) {
      const std::size_t from = std::max(at, kHeaderSize);
      std::memcpy(copy.get() + from, now + (from - kHeaderSize), end - from);
    }
  };
  // Stretches of changes closer than this go in one write: the bytes
  // between are the file's already, and the file is written back in pages.
  constexpr std::size_t kJoinGap = 512;
  // Offsets of the payload (the page's plus the header's size).
  std::size_t at = 0;
  std::size_t end = kHeaderSize;
  const std::size_t blocks = (m_page_size + kHashCompareBlock - 1) / kHashCompareBlock;
  const auto blockLength = [&](std::size_t block) {
    return std::min<std::size_t>(kHashCompareBlock, m_page_size - block * kHashCompareBlock);
  };
  const auto differs = [&](std::size_t block) { return (m_differs[block / 64] >> (block % 64)) & 1; };
  for (std::size_t block = 0; block < blocks;) {
    if (!differs(block)) {
      ++block;
      continue;
    }
    // A run of differing blocks, narrowed to its first and last differing
    // bytes.
    const std::size_t first = block * kHashCompareBlock;
    while (block < blocks && differs(block)) ++block;
    const std::size_t last = (block - 1) * kHashCompareBlock;
    const std::size_t run_begin =
        kHeaderSize + first + firstDifference(now + first, was + first, blockLength(first / kHashCompareBlock));
    const std::size_t run_end =
        kHeaderSize + last + lastDifferenceEnd(now + last, was + last, blockLength(block - 1));
    if (run_begin - end >= kJoinGap) {
      write(at, end);
      at = run_begin;
    }
    end = run_end;
  }
  write(at, end);
  ++m_rewrite_count;
  if (copy) {
    m_chunk_copies.emplace(address, std::move(copy));
  } else {
    keepChunkCopy(address, page);
  }
}

void DRAM_IOStream::keepChunkCopy(std::uint64_t address, const std::byte* page) {
  auto it = m_chunk_copies.find(address);
  if (it == m_chunk_copies.end()) {
    // Past the bound, further chunks are read back when rewritten.
    if (m_chunk_copies.size() >= kMaxChunkCopies) return;
    it = m_chunk_copies.emplace(address, std::make_unique<std::uint8_t[]>(m_payload_size)).first;
  }
  std::memcpy(it->second.get() + kHeaderSize, page, m_page_size);
}

void DRAM_IOStream::addFreeChunk(std::uint64_t address) {
  m_free_chunks.insert(address);
  if (!m_spare_owners.count(address)) m_unowned_free.insert(address);
}

void DRAM_IOStream::removeFreeChunk(std::uint64_t address) {
  m_free_chunks.erase(address);
  m_unowned_free.erase(address);
  if (auto owner = m_spare_owners.find(address); owner != m_spare_owners.end()) {
    m_spare_chunks.erase(owner->second);
    m_spare_owners.erase(owner);
  }
}

void DRAM_IOStream::setSpareChunk(std::uint64_t page_num, std::uint64_t address) {
  if (auto old = m_spare_chunks.find(page_num); old != m_spare_chunks.end() && old->second != address) {
    // The older spare stays free, kept by no page.
    m_spare_owners.erase(old->second);
    if (m_free_chunks.count(old->second)) m_unowned_free.insert(old->second);
  }
  if (auto owner = m_spare_owners.find(address); owner != m_spare_owners.end()) m_spare_chunks.erase(owner->second);
  m_spare_chunks[page_num] = address;
  m_spare_owners[address] = page_num;
  m_unowned_free.erase(address);
}

std::optional<std::uint64_t> DRAM_IOStream::takeFreeChunk(std::uint64_t page_num,
                                                          const std::unordered_set<std::uint64_t>& protected_chunks) {
  // The page's own older version first: the rewrite then sends only what
  // changed since. Otherwise a chunk no page keeps as its spare; the spares
  // of other pages are left alone (a new chunk is appended instead), so
  // that a page's spare is still there when it is written next. The stream
  // then holds at most two chunks per page, besides free ones no page
  // keeps, which go first.
  std::optional<std::uint64_t> chosen;
  if (auto spare = m_spare_chunks.find(page_num);
      spare != m_spare_chunks.end() && m_free_chunks.count(spare->second) && !protected_chunks.count(spare->second)) {
    chosen = spare->second;
  }
  for (auto it = m_unowned_free.begin(); !chosen && it != m_unowned_free.end(); ++it) {
    if (!protected_chunks.count(*it)) chosen = *it;
  }
  if (chosen) removeFreeChunk(*chosen);
  return chosen;
}

void DRAM_IOStream::flushUpdates(std::uint32_t state, ChangeLog& change_log) {
  if (getAccessType() != AccessType::READ_WRITE) {
    THROWF(IOException) << "DRAM_IOStream::flushUpdates error: read-only stream";
  }
  // The chunks of the last committed state: a reader may be reading them,
  // and they are what a reopening writer loads should this flush not reach
  // its commit point.
  std::unordered_set<std::uint64_t> protected_chunks;
  if (const auto* last = change_log.getLastItem()) protected_chunks.insert(last->begin(), last->end());

  std::vector<std::uint64_t> written;
  try {
    writeDirtyPages(state, protected_chunks, written);
  } catch (...) {
    // A chunk may now hold bytes its copy does not.
    m_chunk_copies.clear();
    throw;
  }

  o_dram_changelog_header log_header;
  log_header.m_state_num = state;
  change_log.appendChangeLog(log_header, o_change_log<o_dram_changelog_header>::Builder(std::move(written), false));
  for (const auto& [page_num, address] : m_freed_in_flush) {
    addFreeChunk(address);
    setSpareChunk(page_num, address);
  }
  m_freed_in_flush.clear();
}

void DRAM_IOStream::writeDirtyPages(std::uint32_t state, const std::unordered_set<std::uint64_t>& protected_chunks,
                                    std::vector<std::uint64_t>& written) {
  m_prefix->forEachDirty([&](std::uint64_t page_num, std::byte* page) {
    std::uint64_t address = 0;
    if (const auto reused = takeFreeChunk(page_num, protected_chunks)) {
      address = *reused;
      updateChunk(address, page_num, state, page);
    } else {
      o_dram_chunk_header header;
      header.m_hash = chunkHash(page, m_page_size, page_num, state);
      header.m_state_num = state;
      header.m_page_num = page_num;
      addChunk(m_payload_size, &address);
      appendToChunk(&header, kHeaderSize);
      appendToChunk(page, m_page_size);
      keepChunkCopy(address, page);
    }
    written.push_back(address);
    auto [it, inserted] = m_page_map.try_emplace(page_num, Location{state, address});
    if (!inserted) {
      // The previous version may be the last committed one: reusable only
      // once this flush is committed.
      m_freed_in_flush.emplace_back(page_num, it->second.address);
      it->second = Location{state, address};
    }
  });
  flush(true);
}

std::optional<std::uint32_t> DRAM_IOStream::beginApplyChanges(ChangeLog& change_log,
                                                               std::optional<std::uint32_t> max_state) {
  if (getAccessType() != AccessType::READ_ONLY) {
    THROWF(InternalException) << "DRAM_IOStream::applyChanges require read-only stream";
  }
  const BlockIOStream::State saved = change_log.saveState();
  std::optional<std::uint32_t> result;
  try {
    for (;;) {
      const BlockIOStream::State here = change_log.saveState();
      const auto* item = change_log.readNext();
      if (!item) break;
      if (max_state && item->getStateNum() > *max_state) {
        // Not committed yet: read again once it is.
        change_log.restoreState(here);
        change_log.endHere();
        break;
      }
      result = item->getStateNum();
      for (std::uint64_t address : *item) {
        ChunkImage& image = m_pending[address];
        image.resize(kSizeWord + m_payload_size);
        readFromChunk(address, image.data(), image.size());
      }
    }
  } catch (const IOException&) {
    change_log.restoreState(saved);
    m_pending.clear();
    throw;
  }
  return result;
}

bool DRAM_IOStream::isPendingComplete(std::uint32_t state) const {
  for (const auto& [address, image] : m_pending) {
    o_dram_chunk_header header;
    // An empty chunk was discarded by a writer's recovery: only torn chunks
    // and versions of uncommitted states are, never one a committed state
    // needs.
    if (readHeader(image.data() + kSizeWord, image.size() - kSizeWord).isEmpty()) continue;
    // Torn: the writer was rewriting it while it was read.
    if (!isPayloadValid(image.data() + kSizeWord, image.size() - kSizeWord, header)) return false;
    // A commit reuses only chunks freed by commits before it: one holding
    // state + 1 held a version that a record taken replaced; one holding a
    // later state may have held a version still current at `state`.
    if (header.m_state_num > std::uint64_t{state} + 1) return false;
  }
  return true;
}

bool DRAM_IOStream::completeApplyChanges(std::uint32_t state) {
  // All or nothing: a reader's DRAM space holds one committed state, never
  // a mix of two.
  if (!isPendingComplete(state)) {
    m_pending.clear();
    return false;
  }
  for (const auto& [address, image] : m_pending) {
    const o_dram_chunk_header header = readHeader(image.data() + kSizeWord, image.size() - kSizeWord);
    if (std::byte* dest = applyChunk(address, nullptr, header, state, nullptr)) {
      std::memcpy(dest, image.data() + kSizeWord + kHeaderSize, m_page_size);
    }
  }
  m_pending.clear();
  return true;
}

void DRAM_IOStream::appendValidChunks(const std::vector<ChunkImage>& chunks) {
  for (const ChunkImage& image : chunks) {
    o_dram_chunk_header header;
    if (image.size() < kSizeWord ||
        !isPayloadValid(image.data() + kSizeWord, image.size() - kSizeWord, header)) {
      continue;
    }
    const auto size = static_cast<std::uint32_t>(image.size() - kSizeWord);
    addChunk(size);
    appendToChunk(image.data() + kSizeWord, size);
  }
}

void DRAM_IOStream::writeValidChunks(const std::unordered_map<std::uint64_t, ChunkImage>& chunks) {
  for (const auto& [address, image] : chunks) {
    o_dram_chunk_header header;
    if (image.size() < kSizeWord ||
        !isPayloadValid(image.data() + kSizeWord, image.size() - kSizeWord, header)) {
      continue;
    }
    m_chunk_copies.erase(address);
    writeToChunk(address, image.data(), image.size());
  }
}

}  // namespace kvl
