// Allocation and free of small records (16 to 256 bytes) in one realm of a
// prefix: the meta allocator with deferred frees, as a workspace runs it,
// over an in-memory prefix. Prints ns per operation for a fill, a mixed
// phase (frees and allocations at random, a commit every 10000 operations)
// and a drain.
//
//   build/bench/memory_realm_alloc_bench [records]
#include <sys/mman.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "core/memory/alloc/MetaAllocator.hpp"
#include "core/memory/cache/Prefix.hpp"
#include "core/memory/cache/ResourceLock.hpp"

namespace {

using namespace kvl;

// A lock that only keeps the mapping: nothing is written back.
class BenchLock final : public ResourceLock {
public:
  BenchLock(std::uint64_t address, std::uint64_t size, AccessFlags access, std::byte* buffer)
      : ResourceLock(address, size, access, buffer) {}
  bool flush(std::uint8_t) override { return true; }
  bool flushAll() override { return true; }

protected:
  void registerDirty() override {}
  void addModifiedRange(std::uint16_t, std::uint16_t) override {}
  void setModifiedOverflow() override {}
};

// One anonymous mapping as the whole address space.
class BenchPrefix final : public Prefix {
public:
  explicit BenchPrefix(std::uint64_t capacity) : Prefix("bench"), m_capacity(capacity) {
    void* base = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) std::abort();
    m_base = static_cast<std::byte*>(base);
  }
  ~BenchPrefix() override { ::munmap(m_base, m_capacity); }

  MemLock mapRange(std::uint64_t address, std::uint64_t size, AccessFlags options) override {
    if (address + size > m_capacity) std::abort();
    return MemLock(m_base + address, std::make_shared<BenchLock>(address, size, options, m_base + address));
  }
  std::uint64_t getPageSize() const override { return 4096; }
  std::uint32_t getStateNum(bool) const override { return m_state; }
  std::uint32_t commit(ProcessTimer*) override { return ++m_state; }
  void close(ProcessTimer*) override {}
  std::int64_t getLastUpdated() const override { return 0; }
  AccessType getAccessType() const override { return AccessType::READ_WRITE; }
  BaseStorage* getStorage() const override { return nullptr; }
  std::shared_ptr<Prefix> getSnapshot(std::optional<std::uint32_t>) const override { return nullptr; }
  std::uint64_t getDirtySize() const override { return 0; }
  std::uint64_t flushDirty(std::uint64_t) override { return 0; }

private:
  std::uint64_t m_capacity;
  std::byte* m_base;
  std::uint32_t m_state = 0;
};

double nsPerOp(std::chrono::steady_clock::duration elapsed, std::uint64_t ops) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) /
         static_cast<double>(ops);
}

struct Result {
  double fill, mixed, drain;
  std::uint32_t slabs;
};

// Fill with `records` records, mix twice as many frees and allocations at
// random, drain; sizes drawn by `size`.
template <typename SizeF>
Result run(std::uint64_t records, SizeF size, std::mt19937_64& rng) {
  auto prefix = std::make_shared<BenchPrefix>(std::uint64_t{16} << 30);
  MetaAllocator::formatPrefix(prefix, 4096, std::uint64_t{64} << 20);
  MetaAllocator meta(prefix, std::make_shared<SlabCache>(), true);
  auto commit = [&] {
    meta.commit();
    prefix->commit(nullptr);
  };
  std::vector<std::uint64_t> live;
  live.reserve(2 * records);
  Result result{};

  using clock = std::chrono::steady_clock;
  auto start = clock::now();
  for (std::uint64_t i = 0; i < records; ++i) live.push_back(meta.alloc(size(), 0, false, 0, 0));
  result.fill = nsPerOp(clock::now() - start, records);
  commit();

  const std::uint64_t mixed_ops = 2 * records;
  start = clock::now();
  for (std::uint64_t i = 0; i < mixed_ops; ++i) {
    if (rng() % 2 == 0 && !live.empty()) {
      const std::size_t at = rng() % live.size();
      meta.free(live[at]);
      live[at] = live.back();
      live.pop_back();
    } else {
      live.push_back(meta.alloc(size(), 0, false, 0, 0));
    }
    if (i % 10000 == 9999) commit();
  }
  result.mixed = nsPerOp(clock::now() - start, mixed_ops);
  commit();
  result.slabs = meta.getSlabManager(0).getNextSlabId() / 2;

  const std::uint64_t drained = live.size();
  start = clock::now();
  for (std::uint64_t a : live) meta.free(a);
  commit();
  result.drain = nsPerOp(clock::now() - start, drained);
  return result;
}

void print(const char* title, std::uint64_t records, const Result& r) {
  std::printf("%s\n", title);
  std::printf("  fill   %9llu allocs               %8.1f ns/op\n", static_cast<unsigned long long>(records), r.fill);
  std::printf("  mixed  %9llu allocs and frees     %8.1f ns/op (commit every 10000; %u slabs)\n",
              static_cast<unsigned long long>(2 * records), r.mixed, r.slabs);
  std::printf("  drain  all frees, one commit        %8.1f ns/op\n", r.drain);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t records = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
  std::mt19937_64 rng(7);
  // Every size from 16 to 256 in steps of 8: more sizes than the four-slot
  // stripe cache holds.
  print("realm allocation, 31 sizes of 16-256 bytes, deferred frees", records,
        run(records, [&] { return 16 + 8 * (rng() % 31); }, rng));
  // A few sizes, as records of a handful of classes give.
  const std::uint64_t few[] = {24, 48, 96, 200};
  print("realm allocation, 4 sizes of 24-200 bytes, deferred frees", records,
        run(records, [&] { return few[rng() % 4]; }, rng));
  return 0;
}
