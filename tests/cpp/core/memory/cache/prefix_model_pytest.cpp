// A randomized model test of the page cache through PrefixImpl, over the
// in-memory versioned storage and over a prefix file, against a byte array
// of the whole address space with a copy per committed state.
//
// What it varies, because the cache quietly depends on each: records
// allocated, freed and reused at the same addresses with other sizes and
// shapes (inside a page, across one boundary, whole pages, pages plus a part,
// three or more pages from inside a page); typed-record creation (write-only,
// the whole record filled) and plain reuse (read-write, a part written, the
// rest still the bytes the space held); mappings of parts of records and of
// arbitrary ranges across records; writable mappings held and written again;
// read mappings held across commits; the cache kept, dropped, tiny (the
// recycler evicting and writing back at every turn) or roomy; nested atomic
// sections ended and cancelled; snapshot views of older states; a read-only
// follower; reopening. Freed space is reused only after the next commit, as
// the allocators do.
//
// Rounds: KVL_TEST_ROUNDS seeds per configuration (make test-long), else a
// bounded default.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/memory/cache/CacheRecycler.hpp"
#include "core/memory/cache/PrefixImpl.hpp"
#include "core/storage/BDevStorage.hpp"
#include "support/PrefixBytes.hpp"
#include "support/RecordWorkload.hpp"
#include "support/TempDir.hpp"
#include "support/VersionedStorage.hpp"

namespace kvl {
namespace {

using test::Bytes;

constexpr AccessFlags kRead = AccessOptions::read;
constexpr AccessFlags kWrite = AccessOptions::write;
constexpr AccessFlags kReadWrite = AccessOptions::read | AccessOptions::write;
constexpr std::uint64_t kSpacePages = 16;
constexpr std::uint32_t kDramPage = 16128;

struct Range {
  std::uint64_t address;
  std::uint64_t size;
  std::uint64_t end() const { return address + size; }
  bool overlaps(const Range& other) const { return address < other.end() && other.address < end(); }
};

struct Config {
  const char* name;
  bool file;
  std::uint64_t page;
  bool tiny_cache;
};

class Model {
public:
  Model(const Config& config, std::uint32_t seed) : m_config(config), m_page(config.page), m_rng(seed) {
    m_space = kSpacePages * m_page;
    if (m_config.file) {
      m_path = m_dir.file("m.kvl");
      BDevStorage::create(m_path, m_page, kDramPage);
    } else {
      m_storage = std::make_shared<test::VersionedStorage>(m_page);
    }
    const std::uint64_t capacity = m_config.tiny_cache ? 6 * m_page + 4 * 160 : 64 << 20;
    m_recycler = std::make_unique<CacheRecycler>(capacity, &m_meter, m_page, [this](std::uint64_t bytes) {
      if (m_prefix) m_prefix->flushDirty(bytes);
    });
    m_prefix = open(AccessType::READ_WRITE);
    // Every page exists from the first commit on: the space starts zero.
    m_model.assign(m_space, std::byte{0});
    {
      MemLock lock = m_prefix->mapRange(0, m_space, kWrite);
      std::memset(lock.data(), 0, m_space);
      lock.setDirty();
    }
    commit();
  }

  ~Model() {
    m_held.clear();
    m_writable.clear();
    m_reader.reset();
    if (m_prefix) m_prefix->close(nullptr);
    m_prefix.reset();
  }

  enum class Op {
    kAllocate, kRelease, kWriteRecord, kWriteInPage, kHoldWritable, kWriteThroughHeld, kReadAndCompare,
    kReadInPage, kBeginSection, kEndSection, kCancelSection, kCommit, kDropCache, kHoldOrLetGo, kCompareView,
    kCompareReader, kReopen,
  };
  struct Weighted {
    Op op;
    int weight;  // of 100
  };

  // Every kind of change and check of whole records.
  static constexpr Weighted kEverything[] = {
      {Op::kAllocate, 14},      {Op::kRelease, 6},     {Op::kWriteRecord, 16},  {Op::kWriteThroughHeld, 6},
      {Op::kReadAndCompare, 18}, {Op::kBeginSection, 6}, {Op::kEndSection, 5},  {Op::kCancelSection, 4},
      {Op::kCommit, 8},         {Op::kDropCache, 3},   {Op::kHoldOrLetGo, 4},   {Op::kCompareView, 4},
      {Op::kCompareReader, 3},  {Op::kReopen, 3},
  };
  // Writes and reads inside one page of a record, whole records mapped
  // writable and held over them, and the commits, sections, views, readers
  // and reopens between: a writer's page mapped again is served without a
  // lookup until something (a range lock listed over the page, a commit, a
  // section step, a lock dropped) may change the answer. Long runs between
  // commits and sections: a page met again at the same state is what is
  // served without a lookup.
  static constexpr Weighted kPagesAndRangesOverThem[] = {
      {Op::kAllocate, 10},     {Op::kRelease, 2},      {Op::kWriteInPage, 30}, {Op::kHoldWritable, 8},
      {Op::kWriteThroughHeld, 12}, {Op::kReadInPage, 24}, {Op::kBeginSection, 2}, {Op::kEndSection, 2},
      {Op::kCancelSection, 1}, {Op::kCommit, 3},       {Op::kDropCache, 1},    {Op::kCompareView, 2},
      {Op::kCompareReader, 2}, {Op::kReopen, 1},
  };

  template <std::size_t N>
  void run(int steps, const Weighted (&mix)[N]) {
    for (int step = 0; step < steps && !::testing::Test::HasFailure(); ++step) {
      m_steps = step;
      int roll = static_cast<int>(pick(100));
      std::size_t i = 0;
      while (i + 1 < N && roll >= mix[i].weight) roll -= mix[i++].weight;
      apply(mix[i].op);
    }
    if (::testing::Test::HasFailure()) return;
    while (!m_sections.empty()) endSection();
    compareAll(*m_prefix, m_model, "end");
    commit();
    reopen();
    compareAll(*m_prefix, m_model, "after reopening");
  }

  void apply(Op op) {
    switch (op) {
      case Op::kAllocate: allocate(); break;
      case Op::kRelease: release(); break;
      case Op::kWriteRecord: writeRecord(); break;
      case Op::kWriteInPage: writeInPage(); break;
      case Op::kHoldWritable: holdWritable(); break;
      case Op::kWriteThroughHeld: writeThroughHeld(); break;
      case Op::kReadAndCompare: readAndCompare(); break;
      case Op::kReadInPage: readInPage(); break;
      case Op::kBeginSection:
        if (m_sections.size() < 3) beginSection();
        break;
      case Op::kEndSection:
        if (!m_sections.empty()) endSection();
        break;
      case Op::kCancelSection:
        if (!m_sections.empty()) cancelSection();
        break;
      case Op::kCommit:
        if (m_sections.empty()) commit();
        break;
      case Op::kDropCache:
        log("drop cache");
        m_recycler->clear();
        m_prefix->cleanup(true);
        break;
      case Op::kHoldOrLetGo: holdOrLetGo(); break;
      case Op::kCompareView: compareView(); break;
      case Op::kCompareReader: compareReader(); break;
      case Op::kReopen:
        if (m_sections.empty()) reopen();
        break;
    }
  }

private:
  struct Section {
    Bytes model;
    std::vector<Range> records;
    std::vector<Range> freed;
  };
  struct Writable {
    Range record;
    MemLock lock;
  };

  std::size_t pick(std::size_t n) { return static_cast<std::size_t>(m_rng() % n); }
  std::byte value() { return static_cast<std::byte>(1 + pick(255)); }

  // Steps are logged with the range they touch; a failure shows the last
  // steps and every earlier one that touched the failing address.
  void log(const std::string& what, Range touched = {0, 0}) {
    m_log.push_back({std::to_string(m_steps) + ": " + what, touched});
  }
  std::string history(std::uint64_t address) const {
    std::ostringstream out;
    out << "state " << m_prefix->getStateNum(false) << ", sections " << m_sections.size() << "; steps:";
    for (std::size_t i = 0; i < m_log.size(); ++i) {
      const bool recent = i + 40 >= m_log.size();
      const bool touched = m_log[i].touched.overlaps({address, 1});
      const bool boundary = m_log[i].touched.size == 0 && m_log[i].text.find("read") == std::string::npos &&
                            m_log[i].text.find("hold") == std::string::npos;
      if (recent || touched || boundary) out << "\n  " << m_log[i].text;
    }
    return out.str();
  }
  static std::string text(const Range& r) {
    return "[" + std::to_string(r.address) + ", +" + std::to_string(r.size) + ")";
  }

  std::shared_ptr<PrefixImpl> open(AccessType access) {
    std::shared_ptr<BaseStorage> storage;
    if (m_config.file) {
      storage = std::make_shared<BDevStorage>(m_path, access);
    } else {
      storage = access == AccessType::READ_WRITE ? std::shared_ptr<BaseStorage>(m_storage) : m_storage->openReader();
    }
    return std::make_shared<PrefixImpl>("model", &m_meter, m_recycler.get(), std::move(storage));
  }

  // A range of a random shape inside the space.
  Range shape() {
    const std::uint64_t P = m_page;
    const std::uint64_t page = pick(kSpacePages);
    const std::uint64_t inside = 1 + pick(P - 1);
    switch (pick(6)) {
      case 0: {  // inside a page
        const std::uint64_t offset = pick(P - 1);
        return {page * P + offset, 1 + pick(P - offset)};
      }
      case 1:  // across one boundary
        return {page * P + inside, P - inside + 1 + pick(P - 1)};
      case 2:  // a whole page
        return {page * P, P};
      case 3:  // whole pages
        return {page * P, (2 + pick(3)) * P};
      case 4:  // pages plus a part
        return {page * P, (1 + pick(3)) * P + inside};
      default:  // three or more pages from inside a page
        return {page * P + inside, (2 + pick(2)) * P + pick(P)};
    }
  }

  bool free(const Range& r) const {
    if (r.end() > m_space) return false;
    for (const Range& other : m_records) {
      if (other.overlaps(r)) return false;
    }
    for (const Range& other : m_freed) {
      if (other.overlaps(r)) return false;
    }
    return true;
  }

  void allocate() {
    for (int attempt = 0; attempt < 20; ++attempt) {
      const Range r = shape();
      if (!free(r)) continue;
      m_records.push_back(r);
      if (pick(2) == 0) {
        // A typed record: mapped write-only and filled whole.
        log("create " + text(r), r);
        MemLock lock = m_prefix->mapRange(r.address, r.size, kWrite);
        const std::byte v = value();
        std::memset(lock.data(), static_cast<int>(v), r.size);
        lock.setDirty();
        std::fill_n(m_model.begin() + static_cast<long>(r.address), r.size, v);
      } else {
        // Reused as it is: the bytes the space held, a part overwritten.
        log("reuse " + text(r), r);
        writePart(r, r);
      }
      return;
    }
  }

  void release() {
    if (m_records.empty()) return;
    const std::size_t i = pick(m_records.size());
    const Range r = m_records[i];
    log("free " + text(r), r);
    m_records.erase(m_records.begin() + static_cast<long>(i));
    m_freed.push_back(r);
    std::erase_if(m_writable, [&](const Writable& w) { return w.record.overlaps(r); });
  }

  // A random part of the record.
  Range partOf(const Range& r) {
    const std::uint64_t offset = pick(r.size);
    return {r.address + offset, 1 + pick(r.size - offset)};
  }

  // Maps `mapped` (a part of a record, or the record) writable and changes a
  // random part of it.
  void writePart(const Range& mapped, const Range& record) {
    MemLock lock = m_prefix->mapRange(mapped.address, mapped.size, kReadWrite);
    if (!compareBytes(lock.data(), mapped, "mapped for writing")) return;
    const Range part = partOf(mapped);
    const std::byte v = value();
    std::byte* data = lock.data() + (part.address - mapped.address);
    std::memset(data, static_cast<int>(v), part.size);
    lock.setDirtyRange(data, part.size);
    std::fill_n(m_model.begin() + static_cast<long>(part.address), part.size, v);
    if (pick(4) == 0 && mapped.address == record.address && mapped.size == record.size) {
      m_writable.push_back({record, std::move(lock)});
    }
  }

  void writeRecord() {
    if (m_records.empty()) return;
    const Range r = m_records[pick(m_records.size())];
    const Range mapped = pick(2) == 0 ? r : partOf(r);
    log("write " + text(mapped) + " of " + text(r), mapped);
    writePart(mapped, r);
  }

  // A part of the record that lies in one page.
  Range inPage(const Range& r) {
    const Range part = partOf(r);
    const std::uint64_t page_end = (part.address / m_page + 1) * m_page;
    return {part.address, std::min(part.size, page_end - part.address)};
  }

  void writeInPage() {
    if (m_records.empty()) return;
    const Range r = m_records[pick(m_records.size())];
    const Range mapped = inPage(r);
    log("write in page " + text(mapped) + " of " + text(r), mapped);
    writePart(mapped, r);
  }

  void readInPage() {
    if (m_records.empty()) return;
    const Range r = inPage(m_records[pick(m_records.size())]);
    log("read in page " + text(r), r);
    compareRange(*m_prefix, r, m_model, "read in page");
  }

  // The whole record mapped writable, a part written, the mapping held.
  void holdWritable() {
    if (m_records.empty() || m_writable.size() >= 4) return;
    const Range r = m_records[pick(m_records.size())];
    const Range part = partOf(r);
    log("hold writable " + text(r) + ", write " + text(part), part);
    MemLock lock = m_prefix->mapRange(r.address, r.size, kReadWrite);
    if (!compareBytes(lock.data(), r, "mapped whole for writing")) return;
    const std::byte v = value();
    std::byte* data = lock.data() + (part.address - r.address);
    std::memset(data, static_cast<int>(v), part.size);
    lock.setDirtyRange(data, part.size);
    std::fill_n(m_model.begin() + static_cast<long>(part.address), part.size, v);
    m_writable.push_back({r, std::move(lock)});
  }

  void writeThroughHeld() {
    if (m_writable.empty()) return;
    Writable& w = m_writable[pick(m_writable.size())];
    const Range part = partOf(w.record);
    log("write through held " + text(w.record) + " at " + text(part), part);
    const std::byte v = value();
    std::byte* data = w.lock.data() + (part.address - w.record.address);
    std::memset(data, static_cast<int>(v), part.size);
    w.lock.setDirtyRange(data, part.size);
    std::fill_n(m_model.begin() + static_cast<long>(part.address), part.size, v);
  }

  bool compareBytes(const std::byte* data, const Range& r, const char* what) {
    return compareWith(data, r, m_model, what);
  }

  bool compareWith(const std::byte* data, const Range& r, const Bytes& expected, const std::string& what) {
    for (std::uint64_t i = 0; i < r.size; ++i) {
      if (data[i] != expected[r.address + i]) {
        ADD_FAILURE() << what << ": " << text(r) << " differs at address " << r.address + i << ": "
                      << static_cast<int>(data[i]) << " instead of " << static_cast<int>(expected[r.address + i])
                      << "\n"
                      << history(r.address + i);
        return false;
      }
    }
    return true;
  }

  bool compareRange(Prefix& prefix, const Range& r, const Bytes& expected, const std::string& what) {
    MemLock lock = prefix.mapRange(r.address, r.size, kRead);
    return compareWith(lock.data(), r, expected, what);
  }

  void compareAll(Prefix& prefix, const Bytes& expected, const std::string& what) {
    for (std::uint64_t page = 0; page < kSpacePages; ++page) {
      if (!compareRange(prefix, {page * m_page, m_page}, expected, what)) return;
    }
  }

  void readAndCompare() {
    Range r = shape();
    if (!m_records.empty() && pick(3) != 0) {
      r = m_records[pick(m_records.size())];
      if (pick(2) == 0) r = partOf(r);
    }
    if (r.end() > m_space) return;
    log("read " + text(r), r);
    compareRange(*m_prefix, r, m_model, "read");
  }

  void holdOrLetGo() {
    if (m_held.size() < 6 && pick(3) != 0) {
      Range r = shape();
      if (!m_records.empty() && pick(2) == 0) r = partOf(m_records[pick(m_records.size())]);
      if (r.end() > m_space) return;
      log("hold " + text(r));
      m_held.push_back(m_prefix->mapRange(r.address, r.size, kRead));
    } else if (!m_held.empty()) {
      log("let go");
      m_held.erase(m_held.begin() + static_cast<long>(pick(m_held.size())));
    }
  }

  // Writable mappings are not used across a commit or section boundary.
  void boundary() { m_writable.clear(); }

  void beginSection() {
    log("begin");
    boundary();
    m_prefix->beginAtomic();
    m_sections.push_back({m_model, m_records, m_freed});
  }
  void endSection() {
    log("end");
    boundary();
    m_prefix->endAtomic();
    m_sections.pop_back();
  }
  void cancelSection() {
    log("cancel");
    boundary();
    m_prefix->cancelAtomic();
    m_model = std::move(m_sections.back().model);
    m_records = std::move(m_sections.back().records);
    m_freed = std::move(m_sections.back().freed);
    m_sections.pop_back();
  }

  void commit() {
    boundary();
    const std::uint32_t writing = m_prefix->getStateNum(false);
    const std::uint32_t after = m_prefix->commit(nullptr);
    log("commit " + std::to_string(writing) + " -> " + std::to_string(after));
    if (after != writing) m_committed[after - 1] = m_model;
    m_freed.clear();
  }

  void compareView() {
    if (m_committed.empty()) return;
    auto it = std::next(m_committed.begin(), static_cast<long>(pick(m_committed.size())));
    log("view at " + std::to_string(it->first));
    auto view = m_prefix->getSnapshot(it->first);
    for (int i = 0; i < 4; ++i) {
      const Range r = shape();
      if (r.end() <= m_space && !compareRange(*view, r, it->second, "view at " + std::to_string(it->first))) return;
    }
  }

  void compareReader() {
    if (!m_reader) m_reader = open(AccessType::READ_ONLY);
    m_reader->refresh();
    const std::uint32_t state = m_reader->getStateNum(false);
    log("reader at " + std::to_string(state));
    const Bytes& expected = m_committed.at(state);
    for (int i = 0; i < 4; ++i) {
      const Range r = shape();
      if (r.end() <= m_space && !compareRange(*m_reader, r, expected, "reader at " + std::to_string(state))) return;
    }
  }

  void reopen() {
    commit();
    log("reopen");
    m_held.clear();
    m_reader.reset();
    m_prefix->close(nullptr);
    m_prefix.reset();
    m_recycler->clear();
    m_prefix = open(AccessType::READ_WRITE);
  }

  Config m_config;
  std::uint64_t m_page;
  std::uint64_t m_space = 0;
  std::mt19937 m_rng;
  test::TempDir m_dir;
  std::string m_path;
  std::shared_ptr<test::VersionedStorage> m_storage;
  std::atomic<std::uint64_t> m_meter{0};
  std::unique_ptr<CacheRecycler> m_recycler;
  std::shared_ptr<PrefixImpl> m_prefix;
  std::shared_ptr<PrefixImpl> m_reader;
  Bytes m_model;
  std::map<std::uint32_t, Bytes> m_committed;
  std::vector<Range> m_records;
  std::vector<Range> m_freed;
  std::vector<Section> m_sections;
  std::vector<Writable> m_writable;
  std::vector<MemLock> m_held;
  struct Step {
    std::string text;
    Range touched;
  };
  std::vector<Step> m_log;
  int m_steps = 0;
};

class PrefixModel : public ::testing::TestWithParam<Config> {};

TEST_P(PrefixModel, RecordsFreedAndReusedWithOtherShapesReadBackAsWritten) {
  const unsigned seeds = test::roundCount(12);
  for (std::uint32_t seed = 1; seed <= seeds && !HasFailure(); ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Model(GetParam(), seed).run(500, Model::kEverything);
  }
}

TEST_P(PrefixModel, PagesWrittenAgainFollowTheRangesMappedOverThem) {
  const unsigned seeds = test::roundCount(12);
  for (std::uint32_t seed = 1; seed <= seeds && !HasFailure(); ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Model(GetParam(), seed).run(500, Model::kPagesAndRangesOverThem);
  }
}

// The fixture of the model run above, step by step: a page written and read
// again at the writer's state, then a range mapped writable over it, whose
// bytes a mapping of a part of it must show.
TEST(PrefixKeptPages, APartOfARangeMappedOverAPageReadAgainShowsTheRange) {
  constexpr std::uint64_t P = 4096;
  std::atomic<std::uint64_t> meter{0};
  auto storage = std::make_shared<test::VersionedStorage>(P);
  CacheRecycler recycler(64 << 20, &meter, P, [](std::uint64_t) {});
  auto prefix = std::make_shared<PrefixImpl>("kept", &meter, &recycler, storage);
  {
    MemLock lock = prefix->mapRange(0, 4 * P, kWrite);
    std::memset(lock.data(), 0, 4 * P);
    lock.setDirty();
  }
  prefix->commit(nullptr);
  const std::uint64_t page = P;
  for (int round = 0; round < 2; ++round) {
    {
      MemLock lock = prefix->mapRange(page + 10, 8, kReadWrite);
      std::memset(lock.data(), 'a', 8);
      lock.setDirty();
    }
    {
      MemLock lock = prefix->mapRange(page + 10, 8, kRead);
      EXPECT_EQ(lock.data()[0], std::byte{'a'});
    }
    MemLock range = prefix->mapRange(page + 100, P, kReadWrite);
    std::memset(range.data() + 100, 'b', 4);
    range.setDirtyRange(range.data() + 100, 4);
    {
      MemLock part = prefix->mapRange(page + 200, 4, kRead);
      EXPECT_EQ(part.data()[0], std::byte{'b'}) << "round " << round;
    }
    {
      MemLock part = prefix->mapRange(page + 200, 4, kReadWrite);
      std::memset(part.data(), 'c', 4);
      part.setDirty();
    }
    EXPECT_EQ(range.data()[100], std::byte{'c'}) << "round " << round;
    range = MemLock();
    prefix->commit(nullptr);
  }
  prefix->close(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Storages, PrefixModel,
                         ::testing::Values(Config{"memory_256_tiny", false, 256, true},
                                           Config{"memory_256_roomy", false, 256, false},
                                           Config{"memory_4096_tiny", false, 4096, true},
                                           Config{"file_256_tiny", true, 256, true},
                                           Config{"file_4096_roomy", true, 4096, false},
                                           Config{"file_4096_tiny", true, 4096, true}),
                         [](const ::testing::TestParamInfo<Config>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kvl
