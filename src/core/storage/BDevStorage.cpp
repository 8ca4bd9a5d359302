#include "core/storage/BDevStorage.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <limits>

#include "core/dram/DRAM_IOStream.hpp"
#include "core/memory/cache/InlineVector.hpp"
#include "core/storage/CFile.hpp"
#include "core/storage/Diff_IO.hpp"
#include "core/storage/FileChangeWatch.hpp"
#include "core/storage/MetaIOStream.hpp"
#include "core/storage/REL_Index.hpp"
#include "core/storage/SparsePair.hpp"
#include "core/storage/SyncWait.hpp"
#include "core/utils/Exception.hpp"
#include "core/utils/ProcessTimer.hpp"

namespace kvl {

namespace {

constexpr std::uint64_t kHeaderSize = PrefixConfig::kHeaderSize;

std::uint64_t endOf(const BlockIOStream* stream) {
  if (!stream) return 0;
  // Writers' streams stand at their ends (closed ones too: at their last
  // block); for any other the current block's end is the most that is known.
  return stream->isEndOfStream() ? stream->tail() : stream->getCurrentBlock() + stream->getBlockSize();
}

bool isPowerOfTwo(std::uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

[[noreturn]] void damaged(const std::string& path, const char* what) {
  THROWF(IOException) << "Damaged prefix file: " << path << ": " << what;
  __builtin_unreachable();
}

}  // namespace

// The base of a page at a state and the diffs to replay on it, in absolute
// storage pages. A page read after an open is looked up once: its few diffs
// are kept inline, with no allocation per page.
struct BDevStorage::Version {
  bool exists = false;
  std::uint32_t base_state = 0;
  std::uint64_t base_page = 0;  // 0: the page began as a diff against zeros
  InlineVector<std::pair<std::uint32_t, std::uint64_t>, 4> diffs;
};

// --- create ---------------------------------------------------------------------

void BDevStorage::create(const std::string& path, std::optional<std::uint64_t> page_size,
                         std::uint32_t dram_page_size, std::optional<std::uint64_t> page_io_step_size,
                         bool replace_placeholder) {
  const auto header = PrefixConfig::makeHeader(page_size.value_or(PrefixConfig::kDefaultPageSize), dram_page_size,
                                               page_io_step_size);
  const PrefixConfig config(header);
  if (!replace_placeholder && CFile::exists(path)) THROWF(IOException) << "File already exists: " << path;
  // The file is made whole under a name of its own and synced, then given
  // its name: a crash leaves either no prefix file or a complete one, and
  // of two creators of one name one fails.
  static std::atomic<std::uint32_t> made_count{0};
  char suffix[kLongestNameSuffix + 1];
  std::snprintf(suffix, sizeof(suffix), ".new-%08x-%08x", static_cast<unsigned>(::getpid()),
                static_cast<unsigned>(made_count.fetch_add(1)));
  const std::string made = path + suffix;
  CFile::create(made, header, true);
  try {
    build(made, config);
  } catch (...) {
    ::unlink(made.c_str());
    throw;
  }
  CFile::publish(made, path, replace_placeholder);
}

void BDevStorage::build(const std::string& made, const PrefixConfig& config) {
  CFile file(made, AccessType::READ_WRITE);

  std::unique_ptr<DRAM_ChangeLogStream> dram_changelog, ext_changelog;
  std::unique_ptr<DRAM_IOStream> dram_io, ext_io;
  const std::uint64_t reserved_end = config.getFirstBlocksEnd();
  auto tail = [&]() {
    return std::max({reserved_end, endOf(dram_changelog.get()), endOf(dram_io.get()), endOf(ext_changelog.get()),
                     endOf(ext_io.get())});
  };
  const std::uint32_t block_size = config.getBlockSize();
  dram_changelog = std::make_unique<DRAM_ChangeLogStream>(file, config.getDramChangeLogFirstBlock(), block_size,
                                                          tail, AccessType::READ_WRITE);
  dram_io = std::make_unique<DRAM_IOStream>(file, config.getDramFirstBlock(), block_size, tail,
                                            AccessType::READ_WRITE, config.getDramPageSize());
  dram_io->load(*dram_changelog);
  std::uint32_t state = 0;
  {
    SparsePair pair(SparsePair::kCreate, dram_io->getDRAMPair());
    state = pair.getMaxStateNum();
  }
  dram_io->flushUpdates(state, *dram_changelog);
  dram_changelog->flush(true);
  dram_io->close();
  dram_changelog->close();

  if (config.hasExtSpace()) {
    ext_changelog = std::make_unique<DRAM_ChangeLogStream>(file, config.getExtDramChangeLogFirstBlock(), block_size,
                                                           tail, AccessType::READ_WRITE);
    ext_io = std::make_unique<DRAM_IOStream>(file, config.getExtDramFirstBlock(), block_size, tail,
                                             AccessType::READ_WRITE, config.getExtDramPageSize());
    // The ext stream's first block may lie in the file already, zero-filled
    // below the main DRAM stream's second block: walk it to its end.
    ext_io->load(*ext_changelog);
    ExtSpace::create(ext_io->getDRAMPair())->flush();
    ext_io->flushUpdates(state, *ext_changelog);
    ext_changelog->flush(true);
    ext_io->close();
    ext_changelog->close();
  }
  file.fsync();
  file.close();
}

// --- open -------------------------------------------------------------------------

PrefixConfig BDevStorage::readConfig(CFile& file, const std::string& path) {
  std::array<std::uint8_t, kHeaderSize> header{};
  if (file.getSize() < kHeaderSize) THROWF(IOException) << "Not a kovrel file: " << path;
  file.read(0, header.size(), header.data());
  const PrefixConfig config(header);
  if (config.getMagic() != PrefixConfig::kMagic) THROWF(IOException) << "Not a kovrel file: " << path;
  // Every size below sizes later reads: a header that does not describe a
  // file this storage could have made is refused here.
  const std::uint64_t page_size = config.getPageSize();
  const std::uint64_t block_size = config.getBlockSize();
  const std::uint64_t dram_page_size = config.getDramPageSize();
  const auto in_file_area = [](std::uint64_t offset) { return offset >= kHeaderSize; };
  if (!isPowerOfTwo(page_size) || page_size < 64 || page_size > 0x8000 || block_size % page_size != 0 ||
      block_size > (std::uint64_t{1} << 24) || dram_page_size + 32 != block_size || config.getPageIOStep() == 0 ||
      !in_file_area(config.getDramFirstBlock()) || !in_file_area(config.getDramChangeLogFirstBlock()) ||
      !in_file_area(config.getDpChangeLogFirstBlock()) || !in_file_area(config.getMetaFirstBlock())) {
    damaged(path, "invalid header");
  }
  if (config.hasExtSpace() &&
      (config.getExtDramPageSize() + 32 != block_size || !in_file_area(config.getExtDramFirstBlock()) ||
       !in_file_area(config.getExtDramChangeLogFirstBlock()))) {
    damaged(path, "invalid header");
  }
  return config;
}

BDevStorage::BDevStorage(const std::string& path, AccessType access, const LockFlags& lock_flags,
                         std::optional<std::uint64_t> meta_step, StorageFlags flags)
    : BaseStorage(access, flags),
      m_path(path),
      m_file(std::make_unique<CFile>(path, access, lock_flags)),
      m_config(readConfig(*m_file, path)) {
  if (access == AccessType::READ_WRITE && flags[StorageOptions::NO_LOAD]) {
    THROWF(IOException) << "Cannot open prefix in READ_WRITE mode with NO_LOAD option";
  }
  // A reader loads without a lock while a writer may commit: what looks
  // like damage may be a chunk the writer reused after the reader read the
  // change log, or a block caught while it was rewritten. While the file
  // keeps changing, the reader loads again; a file that does not change is
  // damaged, and fails at once.
  FileChangeWatch watch(*m_file);
  for (;;) {
    try {
      try {
        open(meta_step);
      } catch (const InternalException& e) {
        // Stream and index structures that do not hold together can only
        // come from a damaged file.
        reportDamage(e);
      }
      break;
    } catch (const IOException&) {
      if (access != AccessType::READ_ONLY || !watch.again()) throw;
      resetStreams();
    }
  }
  if (access == AccessType::READ_ONLY && !flags[StorageOptions::NO_LOAD]) {
    // Catches up with a commit that ended while the file was being loaded.
    BaseStorage::refresh();
  }
}

void BDevStorage::open(std::optional<std::uint64_t> meta_step) {
  forgetFoundVersion();
  const AccessType access = getAccessType();
  const bool no_load = getFlags()[StorageOptions::NO_LOAD];
  const std::uint32_t block_size = m_config.getBlockSize();
  auto tail = [this]() { return streamTail(); };

  // Creation writes the first blocks of the DRAM stream and its change log
  // (and of the ext ones) before the file gets its name: a file that ends
  // before them was cut short (or its creation never completed). Read on, it
  // would pass for a prefix with nothing committed: a reader would show an
  // empty store where commits were.
  std::uint64_t made_end = std::max(m_config.getDramFirstBlock(), m_config.getDramChangeLogFirstBlock());
  if (m_config.hasExtSpace()) {
    made_end = std::max({made_end, m_config.getExtDramFirstBlock(), m_config.getExtDramChangeLogFirstBlock()});
  }
  if (const std::uint64_t size = m_file->getSize(); size < made_end || size - made_end < block_size) {
    THROWF(IOException) << "Damaged prefix file: " << m_path << ": truncated (" << size
                        << " bytes, inside the blocks made at its creation)";
  }

  m_dram_changelog = std::make_unique<DRAM_ChangeLogStream>(*m_file, m_config.getDramChangeLogFirstBlock(),
                                                            block_size, tail, access);
  m_dp_changelog = std::make_unique<DP_ChangeLogStream>(*m_file, m_config.getDpChangeLogFirstBlock(), block_size,
                                                        tail, access);
  // The meta checkpoints take the DP change log to its end, and say where
  // the DRAM change log stood: the DRAM space is loaded from the log's
  // records since then.
  m_meta = std::make_unique<MetaIOStream>(*m_file, std::vector<BlockIOStream*>{m_dp_changelog.get()},
                                          m_config.getMetaFirstBlock(), block_size, tail, access, false,
                                          meta_step.value_or(MetaIOStream::kDefaultStep),
                                          std::vector<BlockIOStream*>{m_dram_changelog.get()});
  if (!no_load) m_meta->setTailAll();

  m_dram_io = std::make_unique<DRAM_IOStream>(*m_file, m_config.getDramFirstBlock(), block_size, tail, access,
                                              m_config.getDramPageSize());
  if (!no_load) m_dram_io->load(*m_dram_changelog, std::nullopt, m_meta->getTailPosition(0));
  m_sparse_pair = std::make_unique<SparsePair>(m_dram_io->getDRAMPair(), access, getFlags());
  if (access == AccessType::READ_WRITE && !m_sparse_pair->getSparseIndex().hasTree()) {
    damaged(m_path, "no page index in the DRAM space");
  }
  // Every commit's DRAM record carries the state its indexes reached: an
  // index that ends elsewhere was loaded from versions of other states.
  if (const auto* last = m_dram_changelog->getLastItem();
      !no_load && last && m_sparse_pair->getSparseIndex().hasTree() &&
      last->getStateNum() != m_sparse_pair->getMaxStateNum()) {
    THROWF(IOException) << "Damaged prefix file: " << m_path << ": the page index ends at state "
                        << m_sparse_pair->getMaxStateNum() << ", the DRAM change log at "
                        << last->getStateNum();
  }

  if (m_config.hasExtSpace()) {
    m_ext_dram_changelog = std::make_unique<DRAM_ChangeLogStream>(
        *m_file, m_config.getExtDramChangeLogFirstBlock(), block_size, tail, access);
    m_ext_dram_io = std::make_unique<DRAM_IOStream>(*m_file, m_config.getExtDramFirstBlock(), block_size, tail,
                                                    access, m_config.getExtDramPageSize());
    // The ext space is written before the commit point: its log may hold a
    // record of the state after the last committed one.
    std::optional<std::uint32_t> max_state;
    if (!no_load) max_state = m_sparse_pair->getMaxStateNum();
    m_ext_dram_io->load(*m_ext_dram_changelog, max_state);
    m_ext_space = ExtSpace::open(m_ext_dram_io->getDRAMPair(), access);
    // The indexes hold relative page numbers: without the ext space's runs
    // (or with runs older than the indexes) none of them can be placed.
    const auto next_page = m_sparse_pair->getNextStoragePageNum();
    if (!m_ext_space->hasIndex()) {
      if (access == AccessType::READ_WRITE || next_page) damaged(m_path, "no relative page index in the ext space");
    } else if (next_page && m_ext_space->getIndex().getMaxRelative() + 1 < *next_page) {
      damaged(m_path, "the relative page index is behind the page indexes");
    }
  } else {
    m_ext_space = std::make_unique<ExtSpace>();
  }

  positionPageStore();

  if (const auto* last = m_dp_changelog->getLastItem()) {
    const std::uint32_t dram_state = m_sparse_pair->getMaxStateNum();
    const std::uint32_t dp_state = last->getStateNum();
    if (dram_state > dp_state) {
      THROWF(IOException) << "Inconsistent state: DRAM state number " << dram_state
                          << " exceeds DP changelog state number " << dp_state;
    }
    // One commit at most is under way past the commit point: more DP records
    // than that mean the DRAM change log lost committed records.
    if (!no_load && dp_state > dram_state + 1) {
      damaged(m_path, "the DRAM change log ends before the DP change log's committed states");
    }
    if (dp_state > dram_state) {
      // A commit that has not reached (or never reached) its commit point.
      // A writer drops its record; a reader reads it again once the state is
      // committed, so that it hears of every page that state changed.
      if (positionDPLogAt(dram_state) && access == AccessType::READ_WRITE) m_dp_changelog->truncate();
    }
  }
  if (access == AccessType::READ_ONLY) {
    // A reader took the whole records of blocks a crash tore, as a writer
    // would; from here on it waits for blocks written whole. It goes on
    // reading the DP change log's torn block, whose committed records
    // fetchDP_ChangeLogs reads again (it hands out none of a state past the
    // committed one); a DRAM change log's block, whose last record makes a
    // state committed, only once written whole.
    for (BlockIOStream* log : std::initializer_list<BlockIOStream*>{m_dram_changelog.get(), m_ext_dram_changelog.get()}) {
      if (log) log->endTornRecovery();
    }
    m_dp_changelog->endTornRecovery(true);
  }
}

void BDevStorage::resetStreams() {
  forgetFoundVersion();
  m_page_io.reset();
  m_ext_space.reset();
  m_ext_dram_io.reset();
  m_ext_dram_changelog.reset();
  m_sparse_pair.reset();
  m_dram_io.reset();
  m_meta.reset();
  m_dp_changelog.reset();
  m_dram_changelog.reset();
}

void BDevStorage::positionPageStore() {
  const std::uint64_t page_size = m_config.getPageSize();
  const std::uint64_t block_size = m_config.getBlockSize();
  const std::uint64_t pages_per_block = block_size / page_size;
  std::optional<std::uint64_t> next;
  if (getFlags()[StorageOptions::NO_LOAD]) {
    next = (m_file->getSize() - kHeaderSize) / page_size;
  } else if (const auto relative = m_sparse_pair->getNextStoragePageNum()) {
    next = m_ext_space->hasIndex() ? m_ext_space->getIndex().getAbsolute(*relative) : *relative;
  }
  Page_IO::Position position;
  if (next) {
    // The block holding page `next`; a page at a block start means that the
    // block before it is full.
    const std::uint64_t n = *next;
    if (n > (std::numeric_limits<std::uint64_t>::max() - kHeaderSize) / page_size || n * page_size < block_size) {
      damaged(m_path, "data pages end outside the file's page area");
    }
    const std::uint64_t r = n % pages_per_block;
    position.current_block = n * page_size - (n * page_size) % block_size + kHeaderSize;
    position.position = static_cast<std::uint32_t>(r);
    if (r == 0) {
      position.current_block -= block_size;
      position.position = static_cast<std::uint32_t>(pages_per_block);
    }
    position.block_index = 0;
    position.step_reserved = false;
  } else {
    position.current_block = blockTail();
    position.position = 0;
    position.block_index = 0;
    position.step_reserved = true;
  }
  m_page_io = std::make_unique<Diff_IO>(*m_file, kHeaderSize, m_config.getPageSize(), m_config.getBlockSize(),
                                        m_config.getPageIOStep(), [this]() { return blockTail(); }, position);
}

void BDevStorage::seekDPLogNear(std::uint32_t state) {
  // A writer's meta stream that has not written its first block yet holds no
  // checkpoint; it is written (empty) so that it can be read.
  if (m_meta->isModified()) m_meta->flush(true);
  std::vector<std::uint8_t> checkpoint;
  if (const auto* record = m_meta->findRecord(state, checkpoint); record && record->getCount() > 0) {
    const auto [block, position] = record->getEntry(0);
    m_dp_changelog->setStreamPos(block, position);
  } else {
    m_dp_changelog->rewind();
  }
}

bool BDevStorage::positionDPLogAt(std::uint32_t state) {
  // The records are read again from the last checkpoint at or below the
  // state (the start of the log when there is none), noting where each
  // begins.
  seekDPLogNear(state);
  for (;;) {
    const auto [block, position] = m_dp_changelog->getStreamPos();
    const auto* record = m_dp_changelog->readNext();
    if (!record) break;
    if (record->getStateNum() > state) {
      m_dp_changelog->setStreamPos(block, position);
      return true;
    }
  }
  return false;
}

BDevStorage::~BDevStorage() = default;

void BDevStorage::reportDamage(const InternalException& e) const {
  std::string message = e.getMessage();
  while (!message.empty() && message.back() == '\n') message.pop_back();
  damaged(m_path, message.c_str());
}

std::uint64_t BDevStorage::streamTail() const {
  return std::max(blockTail(), m_page_io ? m_page_io->getStepEnd() : 0);
}

std::uint64_t BDevStorage::blockTail() const {
  return std::max({m_config.getFirstBlocksEnd(), endOf(m_meta.get()), endOf(m_dram_io.get()),
                   endOf(m_dram_changelog.get()), endOf(m_dp_changelog.get()), endOf(m_ext_dram_io.get()),
                   endOf(m_ext_dram_changelog.get())});
}

// --- pages ------------------------------------------------------------------------

std::uint64_t BDevStorage::getPageSize() const { return m_config.getPageSize(); }

std::uint32_t BDevStorage::getMaxStateNum() const { return m_sparse_pair->getMaxStateNum(); }

std::uint64_t BDevStorage::toAbsolute(std::uint64_t storage_page) {
  return m_ext_space->hasIndex() ? m_ext_space->getIndex().getAbsolute(storage_page) : storage_page;
}

std::uint64_t BDevStorage::addPage(std::uint64_t absolute, bool new_step) {
  return m_ext_space->hasIndex() ? m_ext_space->getIndex().addPage(absolute, new_step) : absolute;
}

BDevStorage::Version BDevStorage::findVersion(std::uint64_t page_num, std::uint32_t state) {
  std::lock_guard<std::mutex> lock(m_index_mutex);
  if (m_found_valid) {
    m_found_valid = false;
    // The version at the state asked for is also the one at the state the
    // page was last written in (nothing changed it in between): the page
    // cache reads at the latter.
    if (m_found_page == page_num && (m_found_state == state || m_found_mutation == state)) {
      return std::move(*m_found_version);
    }
  }
  return lookUpVersion(page_num, state);
}

void BDevStorage::forgetFoundVersion() noexcept {
  {
    std::lock_guard<std::mutex> lock(m_index_mutex);
    m_found_valid = false;
    m_lookup_hints.reset();
  }
  // The kept diff pages go at the same steps (every write, flush, refresh,
  // open, close and stream reset).
  if (m_page_io) m_page_io->forgetReadPages();
}

BDevStorage::Version BDevStorage::lookUpVersion(std::uint64_t page_num, std::uint32_t state) {
  Version version;
  PageVersionCursor cursor(m_sparse_pair->getSparseIndex(), m_sparse_pair->getDiffIndex(), page_num, state,
                           &m_lookup_hints);
  if (cursor.isEmpty()) return version;
  version.exists = true;
  version.base_state = cursor.getBase().m_state_num;
  if (cursor.getBase().m_storage_page_num != 0) version.base_page = toAbsolute(cursor.getBase().m_storage_page_num);
  std::uint32_t diff_state;
  std::uint64_t diff_page;
  while (cursor.nextDiff(diff_state, diff_page)) version.diffs.push_back({diff_state, toAbsolute(diff_page)});
  return version;
}

void BDevStorage::read(std::uint64_t address, std::uint32_t state, std::uint64_t size, void* buffer,
                       AccessFlags flags) {
  read(address, state, size, buffer, flags, nullptr);
}

void BDevStorage::read(std::uint64_t address, std::uint32_t state, std::uint64_t size, void* buffer,
                       AccessFlags flags, std::uint32_t* diff_count) {
  std::shared_lock<std::shared_mutex> lock(m_storage_lock);
  try {
    readLocked(address, state, size, buffer, flags, diff_count);
  } catch (const InternalException& e) {
    // Indexes, relative pages and diff pages that do not agree (a diff
    // block missing from its page, a page outside every run) come from the
    // file: damaged data, not a state of this process.
    reportDamage(e);
  }
}

void BDevStorage::readLocked(std::uint64_t address, std::uint32_t state, std::uint64_t size, void* buffer,
                             AccessFlags flags, std::uint32_t* diff_count) {
  if (flags[AccessOptions::write] && getAccessType() == AccessType::READ_ONLY) {
    THROWF(IOException) << "BDevStorage::read: invalid write fiag to access read-only resource";
  }
  if (diff_count) *diff_count = 0;
  const std::uint64_t page_size = m_config.getPageSize();
  auto* bytes = static_cast<std::byte*>(buffer);
  for (std::uint64_t i = 0; i < size / page_size; ++i, bytes += page_size) {
    const std::uint64_t page_num = address / page_size + i;
    const Version version = findVersion(page_num, state);
    if (!version.exists) {
      if (flags[AccessOptions::read] && !flags[AccessOptions::create]) {
        THROWF(IOException) << "BDevStorage::read: page not found: " << page_num << ", state: " << state;
      }
      std::memset(bytes, 0, page_size);
      continue;
    }
    // A page with no whole version starts as the zero page: its first diff
    // clears it (a diff against the zero page clears it itself).
    bool clear = false;
    if (version.base_page != 0) {
      m_page_io->read(version.base_page, bytes);
    } else if (version.diffs.empty()) {
      std::memset(bytes, 0, page_size);
    } else {
      clear = true;
    }
    for (const auto& [diff_state, diff_page] : version.diffs) {
      m_page_io->applyFrom(diff_page, bytes, page_num, diff_state, clear);
      clear = false;
      if (diff_count) ++*diff_count;
    }
  }
}

void BDevStorage::checkWritable(const char* operation) const {
  if (getAccessType() == AccessType::READ_ONLY) {
    THROWF(IOException) << "BDevStorage::" << operation << " error: read-only stream";
  }
  if (m_failed) {
    THROWF(IOException) << "BDevStorage: a commit failed; close and reopen the prefix";
  }
  if (m_closed) THROWF(IOException) << "BDevStorage::" << operation << " error: storage is closed";
}

void BDevStorage::write(std::uint64_t address, std::uint32_t state, std::uint64_t size, const void* buffer) {
  std::unique_lock<std::shared_mutex> lock(m_storage_lock);
  forgetFoundVersion();
  checkWritable("write");
  const std::uint64_t page_size = m_config.getPageSize();
  const auto* bytes = static_cast<const std::byte*>(buffer);
  SparseIndex& index = m_sparse_pair->getSparseIndex();
  try {
    for (std::uint64_t i = 0; i < size / page_size; ++i, bytes += page_size) {
      const std::uint64_t page_num = address / page_size + i;
      const SI_Item written = index.lookupExact(page_num, state);
      if (state != 0 && written.m_state_num == state) {
        // Written whole in this state already: in place, nothing else changes.
        m_page_io->write(toAbsolute(written.m_storage_page_num), bytes);
        continue;
      }
      bool new_step = false;
      const std::uint64_t absolute = m_page_io->append(bytes, &new_step);
      const SI_Item item{page_num, state, addPage(absolute, new_step)};
      try {
        index.insert(item);
      } catch (...) {
        m_diff_chains.clear();  // the insert may be made in part
        throw;
      }
      m_diff_chains.wholeWritten(page_num, state);
    }
  } catch (...) {
    // The pages indexed before the failure would go into the next commit
    // without the rest of the write: the transaction cannot be committed.
    m_failed = true;
    throw;
  }
}

bool BDevStorage::writeDiffs(std::uint64_t address, std::uint32_t state, std::uint64_t, const void* buffer,
                             const std::vector<std::uint16_t>& diff_lengths, std::uint32_t max_chain) {
  std::unique_lock<std::shared_mutex> lock(m_storage_lock);
  forgetFoundVersion();
  checkWritable("writeDiffs");
  // An entry without runs could not be read back (its reader would take the
  // next entry's bytes for its own).
  if (diff_lengths.empty()) return false;
  const std::uint64_t page_num = address / m_config.getPageSize();
  DiffIndex& diffs = m_sparse_pair->getDiffIndex();
  const DiffChains::Chain chain = m_diff_chains.get(m_sparse_pair->getSparseIndex(), diffs, page_num, state);
  if (chain.base_state == state || chain.diffs >= max_chain) return false;
  // A second diff of the page in one state would be computed against the
  // same base as the first one and could not be replayed after it: the page
  // is written whole instead.
  if (state != 0 && chain.last_diff_state == state) return false;
  bool new_step = false;
  const auto placed = m_page_io->appendDiff(buffer, page_num, state, diff_lengths, &new_step);
  if (!placed) return false;
  const auto [absolute, spills] = *placed;
  const std::uint64_t storage_page = addPage(absolute, new_step);
  // The page the entry spills into is part of the numbering as well.
  if (spills) addPage(absolute + 1, false);
  try {
    diffs.insert(page_num, state, storage_page, spills);
  } catch (...) {
    m_diff_chains.clear();  // the insert may be made in part
    throw;
  }
  m_diff_chains.diffWritten(page_num, state);
  return true;
}

std::uint32_t BDevStorage::findMutation(std::uint64_t page_num, std::uint32_t state) {
  std::uint32_t mutation = 0;
  if (!tryFindMutation(page_num, state, mutation)) {
    THROWF(IOException) << "BDevStorage::findMutation: page_num " << page_num << " not found, state: " << state;
  }
  return mutation;
}

bool BDevStorage::tryFindMutation(std::uint64_t page_num, std::uint32_t state, std::uint32_t& mutation) {
  std::shared_lock<std::shared_mutex> lock(m_storage_lock);
  std::lock_guard<std::mutex> index_lock(m_index_mutex);
  return m_sparse_pair->tryFindMutation(page_num, state, mutation);
}

bool BDevStorage::tryFindMutationToRead(std::uint64_t page_num, std::uint32_t state, std::uint32_t& mutation) {
  std::shared_lock<std::shared_mutex> lock(m_storage_lock);
  std::lock_guard<std::mutex> index_lock(m_index_mutex);
  m_found_valid = false;
  // The version's storage stays from one look-up to the next.
  if (!m_found_version) m_found_version = std::make_unique<Version>();
  Version* const version = m_found_version.get();
  try {
    *version = lookUpVersion(page_num, state);
  } catch (const InternalException&) {
    // Indexes that do not agree: the plain look-up answers (or fails) as it
    // always did, and the read meets the damage again on its own.
    return m_sparse_pair->tryFindMutation(page_num, state, mutation);
  }
  // The newest of the whole version and the diffs after it up to the state:
  // the state the page was last written in.
  mutation = version->base_state;
  for (const auto& diff : version->diffs) mutation = std::max(mutation, diff.first);
  if (!version->exists) return false;
  m_found_valid = true;
  m_found_page = page_num;
  m_found_state = state;
  m_found_mutation = mutation;
  return true;
}

// --- commit -----------------------------------------------------------------------

void BDevStorage::afterStep(FlushStep step) {
  if (m_flush_hook) m_flush_hook(step);
}

bool BDevStorage::flush(ProcessTimer* parent) {
  std::unique_lock<std::shared_mutex> lock(m_storage_lock);
  forgetFoundVersion();
  ProcessTimerScope timer("BDevStorage::flush", parent);
  if (getAccessType() == AccessType::READ_ONLY) {
    THROWF(IOException) << "BDevStorage::flush error: read-only stream";
  }
  checkWritable("flush");
  if (m_sparse_pair->getChangeList().empty()) return false;
  try {
    // Writing the commit out and waiting for its syncs touches nothing but
    // the file: the caller's hook may let others run meanwhile (SyncWait.hpp).
    const SyncWait wait;
    return flushLocked(timer.get());
  } catch (...) {
    // Part of the commit may be in the file and its change list is gone: no
    // later flush could tell what to write. The last committed state is
    // what a reopening writer recovers.
    m_failed = true;
    throw;
  }
}

bool BDevStorage::flushLocked(ProcessTimer*) {
  const std::uint32_t state = m_sparse_pair->getMaxStateNum();
  m_meta->checkAndAppend(state);
  m_meta->flush(true);
  afterStep(FlushStep::meta);

  m_page_io->flush();
  afterStep(FlushStep::diff_pages);

  bool new_step = false;
  const std::uint64_t next_page = m_page_io->getNextPageNum(&new_step);
  const std::uint64_t end_page = addPage(next_page, new_step);
  m_sparse_pair->writeChangeLog(*m_dp_changelog, end_page);
  afterStep(FlushStep::dp_record);

  m_dram_io->flushUpdates(state, *m_dram_changelog);
  afterStep(FlushStep::dram_pages);

  m_dp_changelog->flush(true);
  afterStep(FlushStep::dp_log);

  if (m_ext_space->hasIndex()) {
    m_ext_space->flush();
    m_ext_dram_io->flushUpdates(state, *m_ext_dram_changelog);
    m_ext_dram_changelog->flush(true);
    afterStep(FlushStep::ext_space);
  }

  m_file->fsync();
  afterStep(FlushStep::first_sync);

  // The commit point: the block with the end of this state's DRAM record.
  m_dram_changelog->flush(true);
  afterStep(FlushStep::commit_point);

  m_file->fsync();
  afterStep(FlushStep::second_sync);

  m_sparse_pair->detach();
  return true;
}

void BDevStorage::closeStreams() {
  for (BlockIOStream* stream : std::initializer_list<BlockIOStream*>{
           m_ext_dram_io.get(), m_ext_dram_changelog.get(), m_dram_io.get(), m_dram_changelog.get(),
           m_dp_changelog.get(), m_meta.get()}) {
    if (stream) stream->close();
  }
}

void BDevStorage::close() {
  forgetFoundVersion();
  if (m_closed) return;
  try {
    // Only a commit makes a state: what the open transaction wrote ahead
    // (data pages past the committed ones, index changes in memory) is
    // dropped, and the next writer takes up the last committed state.
    // After a failed commit nothing more is written: the streams' buffered
    // blocks could complete the commit without its order of syncs.
    if (!m_failed) closeStreams();
  } catch (...) {
    m_closed = true;
    m_file->close();
    throw;
  }
  m_closed = true;
  m_file->close();
}

// --- refresh ----------------------------------------------------------------------

bool BDevStorage::beginRefresh() {
  forgetFoundVersion();
  if (getAccessType() != AccessType::READ_ONLY) {
    THROWF(IOException) << "BDevStorage::refresh allowed only in read-only mode";
  }
  if (m_refresh_pending) return true;
  m_refresh_pending = m_dram_changelog->refresh();
  return m_refresh_pending;
}

namespace {

// Reads a reader's change-log block again (see BlockIOStream::reloadBlock).
// A block caught while being rewritten fails the pass (IOException): the
// copy in memory may hold records that a killed writer wrote past the last
// committed state and that the next writer replaced.
void reloadLogBlock(BlockIOStream& log, std::uint32_t state) {
  const std::uint64_t failed = log.getFailedChecksumCount();
  if (!log.reloadBlock() && log.getFailedChecksumCount() != failed) {
    THROWF(IOException) << "change log: a block past state " << state << " cannot be read whole yet";
  }
}

}  // namespace

std::vector<std::pair<std::uint64_t, std::uint32_t>> BDevStorage::readDPRecords(std::uint32_t max_state) {
  // The block in memory may hold records past the last state taken that a
  // writer killed inside its commit wrote, and that the next writer
  // replaced with records of the same state numbers: it is read again first
  // (whole: a torn read would leave those records in place).
  reloadLogBlock(*m_dp_changelog, max_state);
  DP_ChangeLogStream::Reader reader(*m_dp_changelog);
  // A state's DP records (a commit that changed no data page has none)
  // reach the file before its commit point. The log's end tells that no
  // more follow only when it was read whole: a block caught while the next
  // commit rewrote it fails the pass, which the caller reads again.
  for (;;) {
    const std::uint64_t failed = m_dp_changelog->getFailedChecksumCount();
    if (const auto* record = reader.next()) {
      if (record->getStateNum() > max_state) {
        THROWF(InternalException) << "Inconsistent state: DP changelog state number " << record->getStateNum()
                                  << " exceeds max known state number " << max_state;
      }
      if (record->getStateNum() == max_state) break;
      continue;
    }
    if (m_dp_changelog->refresh()) continue;
    if (m_dp_changelog->getFailedChecksumCount() == failed) break;
    THROWF(IOException) << "DP change log: a block past state " << max_state << " cannot be read whole yet";
  }
  std::vector<std::pair<std::uint64_t, std::uint32_t>> pages;
  reader.rewind();
  while (const auto* record = reader.next()) {
    const std::uint32_t record_state = record->getStateNum();
    for (const std::uint64_t page : *record) pages.emplace_back(page, record_state);
    if (record_state == max_state) break;
  }
  return pages;
}

std::uint64_t BDevStorage::completeRefresh(UpdatedPageSink sink) {
  forgetFoundVersion();
  const bool ext = m_ext_dram_io != nullptr;
  std::uint64_t result = 0;
  bool ok = true;
  // Passes that met a chunk or block being rewritten are read again while
  // the file changes (see FileChangeWatch); otherwise the reader stays
  // where it was until the next refresh.
  FileChangeWatch watch(*m_file);
  do {
    const auto dram_saved = m_dram_changelog->saveState();
    const auto dp_saved = m_dp_changelog->saveState();
    std::optional<BlockIOStream::State> ext_saved;
    if (ext) ext_saved = m_ext_dram_changelog->saveState();
    // Where the DRAM change logs stand once this pass took its records.
    std::optional<BlockIOStream::State> dram_taken, ext_taken;
    auto restore = [&] {
      m_dram_io->dropPendingChanges();
      if (ext) m_ext_dram_io->dropPendingChanges();
      m_dram_changelog->restoreState(dram_taken.value_or(dram_saved));
      if (ext) m_ext_dram_changelog->restoreState(ext_taken.value_or(*ext_saved));
      m_dp_changelog->restoreState(dp_saved);
      m_refresh_pending = true;
    };
    try {
      const auto dram_state = m_dram_io->beginApplyChanges(*m_dram_changelog);
      if (!dram_state) {
        // The log changed without a whole new record yet (a block it runs
        // into is not in the file): the next beginRefresh must look at the
        // log again rather than report the same news for ever.
        m_refresh_pending = false;
        break;
      }
      const auto dram_read = m_dram_changelog->saveState();
      std::optional<BlockIOStream::State> ext_read;
      std::optional<std::uint32_t> ext_state;
      if (ext) {
        // As for the DP change log: records past the state taken may be
        // a killed writer's, replaced since. Records of a state not
        // committed yet are left for later.
        reloadLogBlock(*m_ext_dram_changelog, *dram_state);
        ext_state = m_ext_dram_io->beginApplyChanges(*m_ext_dram_changelog, *dram_state);
        ext_read = m_ext_dram_changelog->saveState();
      }
      // A chunk caught while a newer commit rewrote it may have held the
      // version current at this state: the pass takes nothing and is read
      // again (the commit under way ends soon; a writer killed inside it
      // leaves the file to the next writer's recovery, and the reader at its
      // state until then).
      ok = m_dram_io->isPendingComplete(*dram_state) &&
           (!ext_state || m_ext_dram_io->isPendingComplete(*ext_state));
      if (!ok) {
        restore();
        if (!watch.again()) return result;
        continue;
      }
      // The pages the new states changed are read before anything is
      // applied: the state is taken with all of them or not at all.
      std::vector<std::pair<std::uint64_t, std::uint32_t>> updated;
      if (sink) updated = readDPRecords(*dram_state);
      m_dram_io->completeApplyChanges(*dram_state);
      // Applied: a failure from here on leaves the logs past these records.
      dram_taken = dram_read;
      ext_taken = ext_read;
      if (ext && ext_state) {
        m_ext_dram_io->completeApplyChanges(*ext_state);
        m_ext_space->refresh();
      }
      m_sparse_pair->refresh();
      const std::uint32_t max_state = m_sparse_pair->getMaxStateNum();
      if (*dram_state != max_state) {
        THROWF(InternalException) << "Inconsistent state: DRAM changelog state number " << *dram_state
                                  << " does not match max known state number " << max_state;
      }
      for (const auto& [page, state] : updated) sink(page, state);
      if (result == 0) result = getLastModified();
      m_meta->refresh();
      m_refresh_pending = false;
    } catch (const IOException&) {
      // A record, block or chunk that cannot be read whole yet: back to
      // before what this pass could not finish, and read again now while
      // the writer is at work, else at the next refresh.
      restore();
      ok = false;
      if (!watch.again()) return result;
    } catch (...) {
      // Any other failure leaves the logs where this pass found them too.
      restore();
      throw;
    }
  } while (!ok || beginRefresh());
  return result;
}

std::uint64_t BDevStorage::getLastModified() const { return m_file->getLastModified(); }

// --- change logs and statistics -----------------------------------------------------

void BDevStorage::fetchDP_ChangeLogs(std::uint32_t begin_state, std::optional<std::uint32_t> end_state,
                                     ChangeLogSink sink) {
  std::unique_lock<std::shared_mutex> lock(m_storage_lock);
  if (m_dp_changelog->isModified()) {
    // A commit writes the log's block before it returns: what a writer's log
    // holds unwritten here is the cut its recovery made (or the first block
    // of a new file), the committed state's log, which the next commit would
    // write as it is. After a failed commit nothing more is written.
    if (m_failed) {
      THROWF(IOException) << "BDevStorage::fetchChangeLogs: dp-changelog is modified and needs to be flushed first";
    }
    m_dp_changelog->flush(true);
  }
  // Records of states not committed yet (a reader's view of a commit in
  // progress) are not handed out.
  const std::uint32_t committed_end = m_sparse_pair->getMaxStateNum() + 1;
  if (!end_state || *end_state > committed_end) end_state = committed_end;
  const auto saved = m_dp_changelog->saveState();
  try {
    seekDPLogNear(begin_state);
    while (const auto* record = m_dp_changelog->readNext()) {
      const std::uint32_t state = record->getStateNum();
      if (end_state && state >= *end_state) break;
      if (state < begin_state) continue;
      sink(*record);
    }
  } catch (...) {
    m_dp_changelog->restoreState(saved);
    throw;
  }
  m_dp_changelog->restoreState(saved);
}

void BDevStorage::getStats(StatsSink sink) {
  std::unique_lock<std::shared_mutex> lock(m_storage_lock);
  const auto [rand_reads, rand_writes] = m_file->getRandOps();
  const auto [bytes_read, bytes_written] = m_file->getIOBytes();
  const auto [page_io_total, page_io_diff] = m_page_io->getStats();
  sink("dram_io_rand_ops", m_dram_io->getRewriteCount());
  sink("dram_io_size", m_dram_io->getDRAMPair().prefix->getSize());
  sink("file_rand_read_ops", rand_reads);
  sink("file_rand_write_ops", rand_writes);
  sink("file_bytes_read", bytes_read);
  sink("file_bytes_written", bytes_written);
  sink("dp_size_total", m_config.getPageSize() * m_sparse_pair->size());
  sink("prefix_size", m_file->getSize());
  sink("page_io_total_bytes", page_io_total);
  sink("page_io_diff_bytes", page_io_diff);
  if (m_ext_dram_io) sink("ext_dram_io_size", m_ext_dram_io->getDRAMPair().prefix->getSize());
}

}  // namespace kvl
