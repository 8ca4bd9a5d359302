// The storage engine's baseline: one million small records (32 to 64 bytes)
// written through record handles into a new prefix file, 1000 records per
// commit, then read back in random order, cold (the prefix opened again, its
// file dropped from the system's cache) and warm (read again).
//
// Prints records per second for each phase, the file's bytes per record and
// the fsyncs per commit (counted by wrapping fsync in this program).
//
//   build/bench/storage_prefix_records_bench [records] [directory]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/memory/cache/CacheRecycler.hpp"
#include "core/memory/alloc/Memspace.hpp"
#include "core/memory/alloc/MetaAllocator.hpp"
#include "core/memory/cache/PrefixImpl.hpp"
#include "core/memory/alloc/SlabCache.hpp"
#include "core/storage/BDevStorage.hpp"
#include "core/vspace/v_object.hpp"
#include "FsyncCounter.hpp"

namespace {

using namespace kvl;
using Clock = std::chrono::steady_clock;

// Overlay for a record whose length is not fixed by the type: m_first marks its first byte, and
// the real size is passed to createNew.
struct o_record {
  static constexpr bool is_variable_size = true;
  std::uint8_t m_first;
};

// What is needed to find a record and rebuild its expected bytes. Keeping the seed instead of the
// contents keeps the list small even for a million records.
struct Record {
  std::uint64_t address;
  std::uint32_t size;
  std::uint32_t seed;
};

// Derives each byte from seed and position alone, so the reader can recompute what the writer
// stored. The unsigned arithmetic wraps and the cast keeps the low 8 bits: seed 0 gives 0, 55,
// 110, and seed 1 starts with 177.
void fill(std::uint32_t seed, std::uint8_t* bytes, std::uint32_t size) {
  for (std::uint32_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed * 2654435761u + i * 40503u);
}

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// A prefix opened as the workspace opens it.
struct OpenPrefix {
  // The build order matters: the recycler's callback uses prefix, which is set only after the
  // recycler exists, so it must not run before then. The callback holds this and others are handed
  // the address of dirty, so the object has to stay where it was built.
  OpenPrefix(const std::string& path, AccessType access, bool is_new) {
    storage = std::make_shared<BDevStorage>(path, access, LockFlags(true));
    // The shift is done in 64 bits because 2 << 30 is 2147483648, one more than a 32-bit int can
    // hold.
    recycler = std::make_unique<CacheRecycler>(std::uint64_t{2} << 30, &dirty, std::nullopt,
                                               [this](std::uint64_t bytes) { prefix->flushDirty(bytes); });
    prefix = std::make_shared<PrefixImpl>("bench", &dirty, recycler.get(), storage);
    // A read-only opener gets no allocator and no memspace; it reads through prefix alone.
    if (access == AccessType::READ_WRITE) {
      // A new prefix is formatted before the allocator is constructed on it; an existing one must
      // skip this step.
      if (is_new) MetaAllocator::formatPrefix(prefix, 4096, 0x4000000);
      allocator = std::make_shared<MetaAllocator>(prefix, std::make_shared<SlabCache>(), true);
      memspace = std::make_unique<Memspace>(prefix, allocator);
    }
  }
  // The memspace is closed while its storage is still open. It is null for a read-only opener,
  // hence the test.
  void close() {
    if (memspace) memspace->close();
    storage->close();
  }

  // Members are destroyed in reverse order, so prefix lets go before the recycler and the dirty
  // counter it was given as raw pointers.
  std::shared_ptr<BDevStorage> storage;
  std::atomic<std::uint64_t> dirty{0};
  std::unique_ptr<CacheRecycler> recycler;
  std::shared_ptr<PrefixImpl> prefix;
  std::shared_ptr<MetaAllocator> allocator;
  std::unique_ptr<Memspace> memspace;
};

// Reads every record in the given order; the number of records that do not
// hold their bytes (0 expected).
std::uint64_t readAll(Prefix& prefix, const std::vector<Record>& records, const std::vector<std::uint32_t>& order) {
  std::uint64_t bad = 0;
  // Fits the largest record, 64 bytes; a longer one would overrun it in fill.
  std::uint8_t expected[64];
  for (std::uint32_t i : order) {
    const Record& r = records[i];
    // The lock lives until the end of the iteration, so the mapped bytes stay held during the
    // comparison.
    MemLock lock = prefix.mapRange(r.address, r.size, AccessFlags(AccessOptions::read));
    fill(r.seed, expected, r.size);
    if (std::memcmp(lock.data(), expected, r.size) != 0) ++bad;
  }
  return bad;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const std::filesystem::path dir = argc > 2 ? argv[2] : std::filesystem::temp_directory_path();
  // The process id keeps runs at the same time from sharing a file.
  const std::string path = (dir / ("kvl-bench-" + std::to_string(::getpid()) + ".kvl")).string();
  constexpr std::uint64_t kBatch = 1000;

  std::vector<Record> records;
  records.reserve(count);
  // The fixed seed repeats the same record sizes on every run.
  std::mt19937 rng(1);
  std::uint64_t commits = 0;
  std::uint64_t fsyncs_before = 0;
  double write_seconds = 0;
  {
    BDevStorage::create(path, 4096, 16128);
    OpenPrefix writer(path, AccessType::READ_WRITE, true);
    // Committing before the counter and clock are read keeps the setup out of both figures.
    writer.memspace->commit();
    fsyncs_before = kvl::bench::fsyncCalls();
    const auto start = Clock::now();
    while (records.size() < count) {
      // The second test cuts the last batch short: 2500 records make commits of 1000, 1000 and
      // 500.
      for (std::uint64_t i = 0; i < kBatch && records.size() < count; ++i) {
        // The remainder is 0 to 32, which gives sizes from 32 to 64 inclusive.
        const std::uint32_t size = 32 + rng() % 33;
        // Taken before the push_back below, so the seed equals the record's index.
        const std::uint32_t seed = static_cast<std::uint32_t>(records.size());
        v_object<o_record> record;
        record.createNew(*writer.memspace, size, AccessFlags());
        fill(seed, reinterpret_cast<std::uint8_t*>(record.modify()), size);
        records.push_back({record.getAddress(), size, seed});
      }
      writer.memspace->commit();
      ++commits;
    }
    write_seconds = seconds(start);
    // The clock has already stopped, so closing does not count towards the write rate.
    writer.close();
  }
  const std::uint64_t fsyncs = kvl::bench::fsyncCalls() - fsyncs_before;
  const std::uint64_t file_size = std::filesystem::file_size(path);

  std::vector<std::uint32_t> order(records.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);

  // Cold: a new opener, the file dropped from the system's page cache.
  const int fd = ::open(path.c_str(), O_RDONLY);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
  // Both passes share this opener, so the second can find what the first left in memory.
  OpenPrefix reader(path, AccessType::READ_ONLY, false);
  auto start = Clock::now();
  std::uint64_t bad = readAll(*reader.prefix, records, order);
  const double cold_seconds = seconds(start);
  // A new order keeps the warm pass from replaying the cold one's sequence.
  std::shuffle(order.begin(), order.end(), rng);
  start = Clock::now();
  bad += readAll(*reader.prefix, records, order);
  const double warm_seconds = seconds(start);
  reader.close();
  std::filesystem::remove(path);

  const double n = static_cast<double>(records.size());
  std::printf("records                 %llu (32-64 bytes), %llu per commit, %llu commits\n",
              static_cast<unsigned long long>(records.size()), static_cast<unsigned long long>(kBatch),
              static_cast<unsigned long long>(commits));
  std::printf("write + commit          %.0f records/s (%.2f s)\n", n / write_seconds, write_seconds);
  std::printf("read, random, cold      %.0f records/s (%.2f s)\n", n / cold_seconds, cold_seconds);
  std::printf("read, random, warm      %.0f records/s (%.2f s)\n", n / warm_seconds, warm_seconds);
  std::printf("bytes on disk / record  %.1f (file %llu bytes)\n", static_cast<double>(file_size) / n,
              static_cast<unsigned long long>(file_size));
  std::printf("fsyncs / commit         %.2f\n", static_cast<double>(fsyncs) / static_cast<double>(commits));
  // Sums both passes, so a record wrong in each counts twice. The exit status lets a script notice
  // the failure.
  if (bad != 0) {
    std::printf("%llu records read back wrong\n", static_cast<unsigned long long>(bad));
    return 1;
  }
  return 0;
}
