// Prefix storage: commits of N changed pages each (N = 1, 64, 4096), then
// random page reads at the committed state.
//
//   build/bench/storage_page_store_bench [directory]
//
// Each commit changes N distinct pages of a pool by a few bytes: a page seen
// before goes in as a diff (as the page cache writes it), a new one whole.
// Prints pages/s of the commits (writes and flush together), fsyncs per
// commit (the program's fsync calls, counted by wrapping fsync) and pages/s
// of the reads.
// The file lives in the given directory (default: the system's temporary
// directory); it is opened without the lock file.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/memory/cache/diff_utils.hpp"
#include "core/storage/BDevStorage.hpp"
#include "FsyncCounter.hpp"

namespace {

using kvl::BDevStorage;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kPage = 4096;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void run(const std::filesystem::path& dir, std::uint32_t pages_per_commit, std::uint32_t commits) {
  const std::string path = (dir / ("page_store_bench_" + std::to_string(pages_per_commit) + ".kvl")).string();
  std::filesystem::remove(path);
  BDevStorage::create(path, kPage, 16128, 4 * 1024 * 1024);
  BDevStorage storage(path, kvl::AccessType::READ_WRITE, kvl::LockFlags(true));
  const std::uint64_t syncs_before = kvl::bench::fsyncCalls();

  const std::uint64_t pool = std::max<std::uint64_t>(4 * pages_per_commit, 1024);
  std::vector<std::vector<std::byte>> images(pool);
  std::mt19937_64 rng(pages_per_commit);
  std::vector<std::uint16_t> lengths;
  kvl::DiffRange none;
  std::vector<std::byte> before(kPage);

  const auto start = Clock::now();
  for (std::uint32_t state = 1; state <= commits; ++state) {
    std::unordered_set<std::uint64_t> chosen;
    while (chosen.size() < pages_per_commit) chosen.insert(rng() % pool);
    for (std::uint64_t page : chosen) {
      std::vector<std::byte>& image = images[page];
      const bool existed = !image.empty();
      if (!existed) image.assign(kPage, std::byte{0});
      before = image;
      const std::size_t at = rng() % (kPage - 64);
      for (std::size_t i = 0; i < 64; ++i) image[at + i] = std::byte(rng());
      const bool diffable = existed && kvl::getDiffs(image.data(), before.data(), kPage, lengths, 0, std::nullopt,
                                                     kvl::DiffRange::View(none));
      if (!diffable || !storage.writeDiffs(page * kPage, state, kPage, image.data(), lengths, 32)) {
        storage.write(page * kPage, state, kPage, image.data());
      }
    }
    storage.flush();
  }
  const double commit_seconds = secondsSince(start);
  const std::uint64_t syncs = kvl::bench::fsyncCalls() - syncs_before;

  const std::uint32_t reads = 20000;
  std::vector<std::byte> buffer(kPage);
  std::uint64_t checksum = 0;
  const auto read_start = Clock::now();
  for (std::uint32_t i = 0; i < reads; ++i) {
    std::uint64_t page = rng() % pool;
    while (images[page].empty()) page = (page + 1) % pool;
    storage.read(page * kPage, commits, kPage, buffer.data(), kvl::AccessOptions::read);
    checksum += static_cast<std::uint8_t>(buffer[i % kPage]);
  }
  const double read_seconds = secondsSince(read_start);
  for (std::uint64_t page = 0; page < pool; ++page) {
    if (images[page].empty()) continue;
    storage.read(page * kPage, commits, kPage, buffer.data(), kvl::AccessOptions::read);
    if (buffer != images[page]) std::printf("  MISMATCH at page %llu\n", static_cast<unsigned long long>(page));
  }
  storage.close();
  const auto file_size = std::filesystem::file_size(path);
  std::filesystem::remove(path);

  std::printf("N=%-5u commits=%-4u commit: %10.0f pages/s  %7.3f ms/commit  %.1f fsyncs/commit  | "
              "read: %10.0f pages/s  | file %.1f MiB (checksum %llu)\n",
              pages_per_commit, commits, pages_per_commit * commits / commit_seconds, 1000 * commit_seconds / commits,
              static_cast<double>(syncs) / commits, reads / read_seconds, file_size / 1048576.0,
              static_cast<unsigned long long>(checksum));
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path dir = argc > 1 ? argv[1] : std::filesystem::temp_directory_path();
  run(dir, 1, 400);
  run(dir, 64, 100);
  run(dir, 4096, 12);
  return 0;
}
