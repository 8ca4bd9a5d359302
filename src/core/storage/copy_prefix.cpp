#include "core/storage/copy_prefix.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

#include "core/dram/DRAM_IOStream.hpp"
#include "core/storage/BDevStorage.hpp"
#include "core/storage/BlockIOStream.hpp"
#include "core/storage/CFile.hpp"
#include "core/storage/Diff_IO.hpp"
#include "core/storage/FileChangeWatch.hpp"
#include "core/storage/MetaIOStream.hpp"
#include "core/storage/Page_IO.hpp"
#include "core/storage/PrefixConfig.hpp"
#include "core/storage/REL_Index.hpp"
#include "core/utils/Exception.hpp"

namespace kvl {

namespace {

constexpr std::uint32_t kSizeWord = 4;
constexpr std::uint64_t kCopyBatchBytes = 0x4000000;    // 64 MiB
constexpr std::uint64_t kDefaultCopyStepBytes = 0x400000;  // 4 MiB

using DRAM_Record = o_change_log<o_dram_changelog_header>;

// A DRAM chunk payload that holds an intact page version of at most
// `max_state`.
bool isCopiedChunk(const DRAM_IOStream& stream, const std::uint8_t* payload, std::uint32_t size,
                   std::uint32_t max_state) {
  const std::uint32_t page_size = stream.getPageSize();
  if (size != page_size + sizeof(o_dram_chunk_header)) return false;
  o_dram_chunk_header header;
  std::memcpy(&header, payload, sizeof(header));
  const auto* bytes = reinterpret_cast<const std::byte*>(payload + sizeof(header));
  return header.m_state_num <= max_state && isDRAM_ChunkValid(page_size, header, bytes, bytes + page_size);
}

// Collects in `writer` one DRAM change-log item of `state` with no chunk.
void appendEmptyItem(DRAM_ChangeLogStream::Writer& writer, std::uint32_t state) {
  DRAM_Record::Builder builder({}, false);
  std::vector<std::uint8_t> bytes(builder.sizeOf());
  o_dram_changelog_header header;
  header.m_state_num = state;
  builder.write(bytes.data(), header);
  writer.append(*reinterpret_cast<const DRAM_Record*>(bytes.data()));
}

}  // namespace

void copyStream(BlockIOStream& source, BlockIOStream& destination, ChunkAddressMap* address_map,
                const ChunkFilter& filter, bool skip_rejected) {
  source.rewind();
  std::vector<std::uint8_t> chunk;
  for (;;) {
    std::uint64_t address = 0;
    const std::uint32_t size = source.readChunk(chunk, 0, &address);
    if (size == 0) {
      // The file may have grown meanwhile.
      if (source.getAccessType() == AccessType::READ_ONLY && source.refresh()) continue;
      break;
    }
    if (filter && !filter(chunk.data(), size)) {
      if (skip_rejected) continue;
      break;
    }
    std::uint64_t destination_address = 0;
    destination.addChunk(size, &destination_address);
    destination.appendToChunk(chunk.data(), size);
    if (address_map) address_map->try_emplace(address, destination_address);
  }
  destination.flush(true);
}

std::optional<std::uint32_t> copyDRAM_IO(DRAM_IOStream& source, DRAM_ChangeLogStream& source_log,
                                         DRAM_IOStream& destination, DRAM_ChangeLogStream::Writer& writer) {
  const bool follows = source_log.getAccessType() == AccessType::READ_ONLY;
  // What a reader finds torn is read again while a writer changes the file;
  // in a file that does not change it is damage, and the copy fails at once.
  FileChangeWatch watch(*source_log.getFile());
  auto wait = [&](const char* what) {
    if (!watch.again()) THROWF(IOException) << "BDevStorage::copyTo: " << what;
  };
  std::optional<std::uint32_t> state;
  for (;;) {
    try {
      source_log.rewind();
      break;
    } catch (const IOException&) {
      // The log's first block caught mid-rewrite.
      if (!follows) throw;
      wait("the DRAM change log's first block fails its checksum");
    }
  }
  for (;;) {
    while (const auto* item = source_log.readNext()) state = item->getStateNum();
    if (source_log.getAccessType() != AccessType::READ_ONLY || !source_log.refresh()) break;
  }
  if (!state) return std::nullopt;

  ChunkAddressMap address_map;
  std::uint32_t max_state = *state;
  copyStream(
      source, destination, &address_map,
      [&](const std::uint8_t* payload, std::uint32_t size) { return isCopiedChunk(source, payload, size, max_state); },
      true);

  // Catch-up passes: the chunks of the items appended since, read at the
  // addresses the items name. A writer reuses a chunk only once the record
  // of the commit that freed it is in the file, so a pass reading up to state
  // M may find a chunk rewritten at M + 1 (its version was replaced by a
  // record of the pass), never safely one rewritten later, nor one caught
  // half rewritten: such a pass copies nothing and is read again. The copy
  // ends after a whole pass once the log, read whole, holds nothing more.
  const std::uint32_t image_size = kSizeWord + source.getPageSize() + sizeof(o_dram_chunk_header);
  // The state of the last item given to `writer`.
  std::optional<std::uint32_t> recorded;
  for (;;) {
    std::map<std::uint64_t, DRAM_IOStream::ChunkImage> pending;
    const BlockIOStream::State saved = source_log.saveState();
    const std::uint64_t failed_before = source_log.getFailedChecksumCount();
    std::uint32_t pass_state = max_state;
    try {
      while (const auto* item = source_log.readNext()) {
        pass_state = item->getStateNum();
        for (std::uint64_t address : *item) {
          auto& image = pending[address];
          image.resize(image_size);
          source.readFromChunk(address, image.data(), image.size());
        }
      }
    } catch (const IOException&) {
      source_log.restoreState(saved);
      throw;
    }
    bool whole = true;
    for (const auto& [address, image] : pending) {
      const std::uint32_t size = static_cast<std::uint32_t>(image.size() - kSizeWord);
      std::uint32_t stored_size = 0;
      std::memcpy(&stored_size, image.data(), kSizeWord);
      o_dram_chunk_header header;
      std::memcpy(&header, image.data() + kSizeWord, sizeof(header));
      // Emptied by a writer's recovery: it held nothing a committed state needs.
      if (stored_size == size && header.isEmpty()) continue;
      if (stored_size != size || !isCopiedChunk(source, image.data() + kSizeWord, size, pass_state + 1)) {
        whole = false;
        break;
      }
    }
    if (!whole) {
      source_log.restoreState(saved);
      wait("a DRAM chunk stays torn or rewritten");
      continue;
    }
    max_state = pass_state;
    std::vector<DRAM_IOStream::ChunkImage> appended;
    std::unordered_map<std::uint64_t, DRAM_IOStream::ChunkImage> in_place;
    for (auto& [address, image] : pending) {
      const std::uint32_t size = static_cast<std::uint32_t>(image.size() - kSizeWord);
      // A chunk rewritten at max_state + 1 held a replaced version.
      if (!isCopiedChunk(source, image.data() + kSizeWord, size, max_state)) continue;
      if (auto it = address_map.find(address); it != address_map.end()) {
        in_place.emplace(it->second, std::move(image));
      } else {
        appended.push_back(std::move(image));
      }
    }
    destination.writeValidChunks(in_place);
    destination.appendValidChunks(appended);
    if (recorded != max_state) appendEmptyItem(writer, max_state);
    recorded = max_state;
    if (!follows) break;
    bool more = source_log.refresh();
    // A log block caught while the writer rewrote it hides whether records
    // follow: the pass is read again.
    if (!more && source_log.getFailedChecksumCount() != failed_before) {
      wait("a DRAM change-log block fails its checksum");
      continue;
    }
    if (!more) break;
  }
  destination.close();
  return max_state;
}

std::optional<o_dp_changelog_header> copyDPStream(DP_ChangeLogStream& source, DP_ChangeLogStream& destination,
                                                  std::uint32_t state) {
  // A reader's pass may meet a block that the writer is rewriting: it cannot
  // start, or it ends before the record of `state`. It is made again over
  // the destination's start while the file changes (see FileChangeWatch).
  FileChangeWatch watch(*source.getFile());
  const bool follows = source.getAccessType() == AccessType::READ_ONLY;
  for (;;) {
    std::optional<o_dp_changelog_header> last;
    const std::uint64_t failed = source.getFailedChecksumCount();
    bool again = false;
    try {
      copyStream(
          source, destination, nullptr,
          [&](const std::uint8_t* payload, std::uint32_t size) {
            const auto* record = o_change_log<o_dp_changelog_header>::check(payload, size);
            std::memcpy(&last.emplace(), &record->header(), sizeof(o_dp_changelog_header));
            const std::uint32_t record_state = record->getStateNum();
            if (record_state == state) {
              // The last record copied: appended here, and the copy stops.
              destination.addChunk(size);
              destination.appendToChunk(payload, size);
              return false;
            }
            return record_state < state;
          },
          false);
      // Packed: read by value.
      const std::uint32_t last_state = last ? last->m_state_num : 0;
      again = follows && (!last || last_state < state) && source.getFailedChecksumCount() != failed;
      if (again && !watch.again()) return last;
    } catch (const IOException&) {
      if (!follows || source.getFailedChecksumCount() == failed || !watch.again()) throw;
      again = true;
    }
    if (!again) return last;
    destination.rewind();
    destination.truncate();
  }
}

void copyPageIO(Page_IO& source, REL_Index* source_rel, Page_IO& destination, std::uint64_t end_page,
                REL_Index& destination_rel) {
  const std::uint32_t page_size = source.getPageSize();
  if (page_size != destination.getPageSize()) {
    THROWF(IOException) << "copyPageIO: page size mismatch between input and output streams";
  }
  CFile& file = source.getFile();
  const std::uint64_t file_size = file.getSize();
  const std::uint64_t file_pages =
      file_size > PrefixConfig::kHeaderSize ? (file_size - PrefixConfig::kHeaderSize) / page_size : 0;
  const std::uint64_t end = std::min(file_pages, end_page);
  const std::uint64_t batch_limit = std::max<std::uint64_t>(1, kCopyBatchBytes / page_size);

  // The runs to read, as (absolute start, relative start, length or none for
  // the last run, which reaches the end page).
  struct Run {
    std::uint64_t absolute;
    std::uint64_t relative;
    std::optional<std::uint64_t> length;
  };
  std::vector<Run> runs;
  if (source_rel) {
    for (auto it = source_rel->begin(); it != source_rel->end(); ++it) {
      const REL_Item item = *it;
      if (!runs.empty()) runs.back().length = item.m_rel_page_num - runs.back().relative;
      runs.push_back({item.m_abs_page_num, item.m_rel_page_num, std::nullopt});
    }
  } else {
    runs.push_back({0, 0, std::nullopt});
  }

  std::vector<std::uint8_t> batch;
  for (const Run& run : runs) {
    std::uint64_t absolute = run.absolute;
    std::uint64_t relative = run.relative;
    const std::uint64_t run_end =
        run.length ? std::min(end, run.absolute + *run.length) : end;
    while (absolute < run_end) {
      const std::uint64_t count = std::min(batch_limit, run_end - absolute);
      batch.resize(count * page_size);
      file.read(PrefixConfig::kHeaderSize + absolute * page_size, batch.size(), batch.data());
      // Written in pieces that never cross a step of the destination.
      std::uint64_t done = 0;
      while (done < count) {
        destination.getCurrentBlock();
        const std::uint64_t piece =
            std::min<std::uint64_t>(count - done, destination.getCurrentStepRemainingPages());
        const std::uint64_t first =
            destination.appendPages(batch.data() + done * page_size, static_cast<std::uint32_t>(piece));
        destination_rel.addRange(first, relative, piece);
        relative += piece;
        done += piece;
      }
      absolute += count;
    }
  }
}

void BDevStorage::copyTo(BDevStorage& destination) {
  if (!destination.m_ext_space || !destination.m_ext_space->hasIndex()) {
    THROWF(IOException) << "BDevStorage::copyTo: destination storage must have ext-space initialized";
  }
  DRAM_ChangeLogStream::Writer writer(*destination.m_dram_changelog);
  const std::optional<std::uint32_t> state =
      copyDRAM_IO(*m_dram_io, *m_dram_changelog, *destination.m_dram_io, writer);
  // A prefix never committed (its DRAM change log holds only the item of
  // its creation, state 0) has no data page and no DP record: it copies as
  // the empty prefix it is.
  if (state && *state != 0) {
    const auto header = copyDPStream(*m_dp_changelog, *destination.m_dp_changelog, *state);
    if (!header) THROWF(IOException) << "BDevStorage::copyTo: failed to copy DP changelog";
    // The header is packed: its fields are read by value.
    const std::uint32_t dp_state = header->m_state_num;
    if (dp_state != *state) {
      THROWF(IOException) << "BDevStorage::copyTo: inconsistent max_state_num in DP changelog: " << dp_state
                          << " != " << *state;
    }
    // A read-only source loaded its relative-page runs when it was opened;
    // a writer may have committed S, and added runs, since. Runs are only
    // ever added, so the runs of any later state map S's pages as well.
    if (m_ext_dram_io && getAccessType() == AccessType::READ_ONLY) {
      const auto* last = m_ext_dram_changelog->getLastItem();
      std::uint32_t ext_state = last ? last->getStateNum() : 0;
      FileChangeWatch watch(*m_file);
      while (ext_state < *state) {
        m_ext_dram_changelog->refresh();
        const BlockIOStream::State saved = m_ext_dram_changelog->saveState();
        const std::optional<std::uint32_t> applied = m_ext_dram_io->beginApplyChanges(*m_ext_dram_changelog);
        if (applied && m_ext_dram_io->completeApplyChanges(*applied)) {
          ext_state = *applied;
          m_ext_space->refresh();
          continue;
        }
        // A chunk was being rewritten (nothing was applied: its items are
        // read again), or the log showed nothing new yet.
        if (applied) m_ext_dram_changelog->restoreState(saved);
        if (!watch.again()) {
          THROWF(IOException) << "BDevStorage::copyTo: relative page index behind state " << *state;
        }
      }
    }
    REL_Index* source_rel = m_ext_space && m_ext_space->hasIndex() ? &m_ext_space->getIndex() : nullptr;
    std::uint64_t end_page = header->m_end_page;
    if (source_rel) end_page = source_rel->getAbsolute(end_page);
    REL_Index& destination_rel = destination.m_ext_space->getIndex();
    copyPageIO(*m_page_io, source_rel, *destination.m_page_io, end_page, destination_rel);

    if (destination.m_meta->checkAndAppend(*state)) destination.m_meta->flush(true);
    destination.m_ext_space->flush();
    destination.m_ext_dram_io->flushUpdates(*state, *destination.m_ext_dram_changelog);
    destination.m_ext_dram_changelog->flush(true);
  }
  destination.m_file->fsync();
  writer.flush();
  destination.m_dram_changelog->flush(true);
  destination.m_file->fsync();
}

void copyPrefix(BDevStorage& source, const std::string& output_path, std::optional<std::uint64_t> meta_io_step_size,
                const LockFlags& lock_flags, std::optional<std::uint64_t> page_io_step_size) {
  if (!output_path.empty() && output_path.back() == '/') {
    THROWF(IOException) << "Output file points to a directory:  '" << output_path << "'";
  }
  // Created here, exclusively: the file that a failure removes is known to
  // be this call's own.
  const int fd = ::open(output_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) THROWF(IOException) << "Output file already exists:  '" << output_path << "'";
    THROWF(IOException) << "Unable to open file: " << output_path << ": " << std::strerror(errno);
  }
  struct stat created {};
  bool known = ::fstat(fd, &created) == 0;
  ::close(fd);

  try {
    const PrefixConfig& config = source.getConfig();
    const std::uint64_t block_size = config.getBlockSize();
    const std::uint64_t step = page_io_step_size ? *page_io_step_size
                               : config.getPageIOStep() < 2 ? kDefaultCopyStepBytes
                                                             : config.getPageIOStep() * block_size;
    BDevStorage::create(output_path, config.getPageSize(), config.getDramPageSize(), step, true);
    // The new file took the placeholder's name: it is the one to remove.
    known = ::stat(output_path.c_str(), &created) == 0;
    BDevStorage destination(output_path, AccessType::READ_WRITE, lock_flags, meta_io_step_size);
    source.copyTo(destination);
    destination.close();
  } catch (...) {
    struct stat now {};
    if (known && ::stat(output_path.c_str(), &now) == 0 && now.st_dev == created.st_dev &&
        now.st_ino == created.st_ino) {
      ::unlink(output_path.c_str());
    }
    throw;
  }
}

}  // namespace kvl
