// Fuzz target: a prefix file made of the input bytes is opened read-only and
// everything it names is read (every page of every state its data-page change
// log lists, the statistics), then it is copied and the copy read the same
// way. Any outcome is fine but a crash, a hang, a sanitizer report or an
// exception outside the engine's own family: a damaged file must fail with
// a clear message.
//
// An input that is the seed "states" with bytes changed only inside its
// streams' blocks (not in the header or the data pages, which carry no
// checksum) must read exactly as committed: every page at every state equal
// to what the seed's writer wrote, or an IOException. A silent difference
// aborts.
//
// An input that opens as a prefix of records (the layout of the test
// support's FilePrefix: a meta allocator, slabs, a directory record naming
// the others) is then read on past the open as a reader of the workspace
// does: the slabs' allocation trees are asked for every record's size at
// the address the directory gives, and the record is read through a
// memspace of that allocator. Sizes and counts read from the file are
// divisors and shifts on these paths: a damaged one must fail as the
// engine's exception, never as a signal.
//
// The seeds (kvlFuzzMakeCorpus) are small prefix files of a few states, with
// and without the ext space, with whole and diff pages, and prefixes of
// records.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/memory/cache/diff_utils.hpp"
#include "core/storage/BDevStorage.hpp"
#include "core/storage/DiffRange.hpp"
#include "core/storage/copy_prefix.hpp"
#include "core/utils/Exception.hpp"
#include "support/FilePrefix.hpp"
#include "support/PrefixLayout.hpp"
#include "support/RecordWorkload.hpp"

namespace {

using namespace kvl;

// Reads beyond this many pages would only slow the search down.
constexpr std::size_t kMaxReads = 256;

std::string scratchPath(const char* name) {
  const std::filesystem::path dir = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
  return (dir / ("kvl-fuzz-" + std::to_string(::getpid()) + "-" + name)).string();
}

void writeFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

void readEverything(BDevStorage& storage) {
  const std::uint64_t page_size = storage.getPageSize();
  const std::uint32_t last = storage.getMaxStateNum();
  std::vector<std::pair<std::uint64_t, std::uint32_t>> versions;
  storage.fetchDP_ChangeLogs(0, std::nullopt, [&](const o_change_log<o_dp_changelog_header>& record) {
    for (std::uint64_t page : record) {
      if (versions.size() < kMaxReads) versions.emplace_back(page, record.getStateNum());
    }
  });
  std::vector<std::uint8_t> buffer(page_size);
  for (const auto& [page, state] : versions) {
    try {
      storage.read(page * page_size, std::min(state, last), page_size, buffer.data(),
                   AccessFlags(AccessOptions::read));
      std::uint32_t mutation = 0;
      storage.tryFindMutation(page, last, mutation);
    } catch (const AbstractException&) {
    }
  }
  storage.getStats([](const std::string&, std::uint64_t) {});
}

// Seeds -----------------------------------------------------------------

void fillPage(std::mt19937_64& rng, std::vector<std::uint8_t>& page, std::size_t offset, std::size_t length) {
  for (std::size_t i = offset; i < offset + length; ++i) page[i] = static_cast<std::uint8_t>(rng());
}

// The pages' contents at each state (an absent page reads as zeros).
using History = std::map<std::pair<std::uint32_t, std::uint64_t>, std::vector<std::uint8_t>>;

// A prefix file of `states` commits, each changing a few of `pages` pages
// whole or (small changes) as diffs.
History makeSeed(const std::string& path, std::uint64_t page_size, std::uint32_t dram_page_size,
                 std::optional<std::uint64_t> step, std::uint32_t states, std::uint64_t pages, std::uint64_t seed) {
  History history;
  std::filesystem::remove(path);
  BDevStorage::create(path, page_size, dram_page_size, step);
  BDevStorage storage(path, AccessType::READ_WRITE, LockFlags(true));
  std::mt19937_64 rng(seed);
  std::vector<std::vector<std::uint8_t>> current(pages);
  for (std::uint32_t state = 1; state <= states; ++state) {
    for (int change = 0; change < 3; ++change) {
      const std::uint64_t page = rng() % pages;
      auto& bytes = current[page];
      std::vector<std::uint8_t> before = bytes;
      if (bytes.empty()) {
        bytes.assign(page_size, 0);
        fillPage(rng, bytes, 0, page_size);
      } else {
        fillPage(rng, bytes, rng() % (page_size - 64), 1 + rng() % 64);
      }
      std::vector<std::uint16_t> lengths;
      DiffRange none;
      const bool diff = !before.empty() &&
                        getDiffs(bytes.data(), before.data(), page_size, lengths, 0, std::nullopt,
                                 DiffRange::View(none)) &&
                        !lengths.empty() &&
                        storage.writeDiffs(page * page_size, state, page_size, bytes.data(), lengths, 32);
      if (!diff) storage.write(page * page_size, state, page_size, bytes.data());
    }
    storage.flush();
    for (std::uint64_t page = 0; page < pages; ++page) {
      history[{state, page}] = current[page].empty() ? std::vector<std::uint8_t>(page_size, 0) : current[page];
    }
  }
  storage.close();
  return history;
}

// The seed "states" as written, with its history and the map of its
// structures.
struct Reference {
  static constexpr std::uint32_t kStates = 6;
  static constexpr std::uint64_t kPages = 4;
  std::vector<std::uint8_t> bytes;
  History history;
  std::optional<test::PrefixLayout> layout;

  static const Reference& get() {
    static const Reference reference = [] {
      Reference made;
      const std::string path = scratchPath("reference");
      made.history = makeSeed(path, 4096, 64, std::nullopt, kStates, kPages, 3);
      std::ifstream in(path, std::ios::binary);
      made.bytes.assign(std::istreambuf_iterator<char>(in), {});
      made.layout.emplace(path);
      std::filesystem::remove(path);
      return made;
    }();
    return reference;
  }

  // Whether the input differs from the seed only inside its streams.
  bool isDamagedCopy(const std::uint8_t* data, std::size_t size) const {
    if (size != bytes.size()) return false;
    bool differs = false;
    for (std::size_t at = 0; at < size; ++at) {
      if (data[at] == bytes[at]) continue;
      if (at < PrefixConfig::kHeaderSize || !layout->onlyStructures(at, 1)) return false;
      differs = true;
    }
    return differs;
  }

  // Every page at every state as committed, or an IOException.
  void check(const std::string& path) const {
    try {
      BDevStorage storage(path, AccessType::READ_ONLY, LockFlags(true));
      if (storage.getMaxStateNum() != kStates) {
        std::fprintf(stderr, "opened at state %u of %u\n", storage.getMaxStateNum(), kStates);
        std::abort();
      }
      std::vector<std::uint8_t> page(4096);
      for (const auto& [key, expected] : history) {
        storage.read(key.second * page.size(), key.first, page.size(), page.data(), AccessFlags());
        if (page != expected) {
          std::fprintf(stderr, "page %llu reads wrong at state %u\n", static_cast<unsigned long long>(key.second),
                       key.first);
          std::abort();
        }
      }
    } catch (const IOException&) {
    }
  }
};

// Prefixes of records: small pages and blocks, so that seeds stay small.
test::FilePrefixOptions recordOptions(bool ext_space) {
  test::FilePrefixOptions options;
  options.dram_page_size = 64;
  options.slab_size = 256 * 1024;
  options.cache_bytes = 1 << 20;
  options.lock_flags = LockFlags(true);
  if (ext_space) options.page_io_step_size = 2 * 4096;
  return options;
}

// A prefix of records after `batches` commits of a workload; its last
// state's records.
test::RecordModel makeRecordSeed(const std::string& path, bool ext_space, unsigned batches, std::uint64_t seed) {
  std::filesystem::remove(path);
  const test::FilePrefixOptions options = recordOptions(ext_space);
  test::FilePrefix::create(path, options);
  test::FilePrefix prefix(path, AccessType::READ_WRITE, options);
  test::WorkloadOptions workload_options;
  workload_options.max_ops = 6;
  test::RecordWorkload workload(seed, workload_options);
  test::RecordModel model;
  for (unsigned i = 0; i < batches; ++i) {
    const auto ops = workload.nextBatch(model);
    prefix.apply(ops);
    model.apply(ops);
    prefix.commit();
  }
  prefix.close();
  return model;
}

// The records of the seed "records", whose directory names them: any input
// that opens is read through its allocator at the addresses its directory
// gives for these slots.
const test::RecordModel& recordReference() {
  static const test::RecordModel model = [] {
    const std::string path = scratchPath("records");
    test::RecordModel made = makeRecordSeed(path, false, 4, 5);
    std::filesystem::remove(path);
    return made;
  }();
  return model;
}

void readRecords(const std::string& path) {
  for (const bool ext_space : {false, true}) {
    try {
      test::FilePrefix reader(path, AccessType::READ_ONLY, recordOptions(ext_space));
      if (reader.committedState() == 0) return;
      reader.compareThroughAllocator(recordReference());
      return;
    } catch (const AbstractException&) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = scratchPath("input");
  static const std::string copy = scratchPath("copy");
  writeFile(path, data, size);
  if (const Reference& reference = Reference::get(); reference.isDamagedCopy(data, size)) reference.check(path);
  try {
    BDevStorage storage(path, AccessType::READ_ONLY, LockFlags(true));
    readEverything(storage);
    storage.close();
  } catch (const AbstractException&) {
  }
  readRecords(path);
  std::filesystem::remove(copy);
  try {
    BDevStorage source(path, AccessType::READ_ONLY, LockFlags(true), std::nullopt,
                       StorageFlags(StorageOptions::NO_LOAD));
    copyPrefix(source, copy, std::nullopt, LockFlags(true));
    BDevStorage copied(copy, AccessType::READ_ONLY, LockFlags(true));
    readEverything(copied);
  } catch (const AbstractException&) {
  }
  return 0;
}

extern "C" int kvlFuzzMakeCorpus(const char* directory) {
  const std::filesystem::path dir(directory);
  std::filesystem::create_directories(dir);
  struct Seed {
    const char* name;
    std::optional<std::uint64_t> step;
    std::uint32_t states;
    std::uint64_t pages;
  };
  // Page size 4096 and DRAM page size 64: blocks of one page.
  const Seed seeds[] = {
      {"empty", std::nullopt, 0, 1},
      {"one-state", std::nullopt, 1, 2},
      {"states", std::nullopt, 6, 4},
      {"ext-states", 2 * 4096, 6, 4},
      {"ext-runs", 2 * 4096, 12, 8},
  };
  std::uint64_t seed = 1;
  for (const Seed& s : seeds) {
    makeSeed((dir / s.name).string(), 4096, 64, s.step, s.states, s.pages, seed++);
    std::printf("%s\n", s.name);
  }
  makeRecordSeed((dir / "records").string(), false, 4, 5);
  std::printf("records\n");
  makeRecordSeed((dir / "ext-records").string(), true, 4, 6);
  std::printf("ext-records\n");
  return 0;
}
