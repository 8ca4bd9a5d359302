// kovrel against its peers, LMDB (default flags) and SQLite (WAL, synchronous
// FULL), on the same transactions in one run on the same machine.
//
// Every store holds a pool of fixed-size records; a commit overwrites N
// distinct records picked at random from the pool. kovrel addresses a record
// by its address (an object reference); the peers by an 8-byte integer key in
// their own B-tree. The three stores take turns in slices (one slice of
// kovrel, then one of LMDB, then one of SQLite, repeated), so that the load of
// the machine falls on all three alike.
//
// Bytes written and syncs are counted from the real calls: this program
// defines write, pwrite, writev, pwritev, fsync, fdatasync and msync, counts
// them and passes them on to the C library (a write to a file opened with
// O_SYNC or O_DSYNC, as LMDB's meta page is, counts as a sync too; open is
// defined to tell those files) (the engine is linked statically,
// LMDB and SQLite resolve them here). While a store is being filled or its
// history built up outside a measured window, syncs are skipped (counted
// apart, not performed): the files end up the same, only their durability
// between windows is not waited for. Every measured figure is taken with
// real syncs.
//
// Rows (ratio: kovrel's figure over the best peer's, so that above 1 is
// better for speeds and below 1 is better for sizes and times):
//   - commits/s for 1, 64 and 4096 x 100 B and 64 x 4 KiB, with the bytes
//     written and syncs per commit;
//   - durable overwrites/s at 1000 per commit, and the file size after 10
//     overwrites of every record;
//   - commits/s, bytes written per commit and cold open + first read after
//     1k, 10k and 100k commits of 64 x 100 B;
//   - warm random reads of 100 B records and of 4 KiB records in a 1 GiB
//     store, and a cold open + first read of that store;
//   - a b-index of 1M random 8-byte keys on a prefix file and in the DRAM
//     space, and a morphing index of the same keys on a prefix file (the
//     object model's item indexes: it passes through its small kinds to the
//     b-index), against std::map (insert, lookup).
//
//   build/bench/peers [scale] [directory] [parts]
// `scale` (default 1) multiplies the size of the large store, the commit
// counts, the index's key count and the length of the time slices: 0.1 runs
// about a tenth of the work. The pool of small records stays 16,384.
// `parts` picks parts of the run, e.g. "history,index" (for profiling); all by
// default: small (commit rows, 100 B reads), history, large (4 KiB records),
// index.
#include <dlfcn.h>
#include <stdarg.h>
#include <fcntl.h>
#include <lmdb.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/collections/b_index/mb_index.hpp"
#include "core/collections/b_index/v_bindex.hpp"
#include "core/dram/DRAMSpace.hpp"
#include "core/memory/cache/CacheRecycler.hpp"
#include "core/memory/alloc/Memspace.hpp"
#include "core/memory/alloc/MetaAllocator.hpp"
#include "core/memory/cache/PrefixImpl.hpp"
#include "core/memory/alloc/SlabCache.hpp"
#include "core/storage/BDevStorage.hpp"

// ---------------------------------------------------------------------------
// Counting the real calls.

namespace {

std::atomic<std::uint64_t> g_bytes_written{0};
std::atomic<std::uint64_t> g_syncs{0};
std::atomic<bool> g_skip_syncs{false};
// Files opened with O_SYNC or O_DSYNC (LMDB writes its meta page through
// one): every write to them is a sync as well.
constexpr int kMaxFd = 4096;
std::array<std::atomic<bool>, kMaxFd> g_sync_fds{};

template <typename Fn>
Fn realCall(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

void countWritten(int fd, ssize_t n) {
  if (n > 0) g_bytes_written += static_cast<std::uint64_t>(n);
  if (fd >= 0 && fd < kMaxFd && g_sync_fds[fd] && !g_skip_syncs) ++g_syncs;
}

int noteOpened(int fd, int flags) {
  if (fd >= 0 && fd < kMaxFd) g_sync_fds[fd] = (flags & (O_SYNC | O_DSYNC)) != 0;
  return fd;
}

int countSync(int (*real)(int), int fd) {
  if (g_skip_syncs) return 0;
  ++g_syncs;
  return real(fd);
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* data, size_t n) {
  static auto real = realCall<ssize_t (*)(int, const void*, size_t)>("write");
  const ssize_t done = real(fd, data, n);
  if (fd > 2) countWritten(fd, done);
  return done;
}

ssize_t pwrite(int fd, const void* data, size_t n, off_t offset) {
  static auto real = realCall<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  const ssize_t done = real(fd, data, n, offset);
  countWritten(fd, done);
  return done;
}

ssize_t pwrite64(int fd, const void* data, size_t n, off64_t offset) {
  static auto real = realCall<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
  const ssize_t done = real(fd, data, n, offset);
  countWritten(fd, done);
  return done;
}

ssize_t writev(int fd, const struct iovec* iov, int count) {
  static auto real = realCall<ssize_t (*)(int, const struct iovec*, int)>("writev");
  const ssize_t done = real(fd, iov, count);
  if (fd > 2) countWritten(fd, done);
  return done;
}

ssize_t pwritev(int fd, const struct iovec* iov, int count, off_t offset) {
  static auto real = realCall<ssize_t (*)(int, const struct iovec*, int, off_t)>("pwritev");
  const ssize_t done = real(fd, iov, count, offset);
  countWritten(fd, done);
  return done;
}

int open(const char* path, int flags, ...) {
  static auto real = realCall<int (*)(const char*, int, ...)>("open");
  va_list args;
  va_start(args, flags);
  const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(args, mode_t) : 0;
  va_end(args);
  return noteOpened(real(path, flags, mode), flags);
}

int open64(const char* path, int flags, ...) {
  static auto real = realCall<int (*)(const char*, int, ...)>("open64");
  va_list args;
  va_start(args, flags);
  const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(args, mode_t) : 0;
  va_end(args);
  return noteOpened(real(path, flags, mode), flags);
}

int fsync(int fd) {
  static auto real = realCall<int (*)(int)>("fsync");
  return countSync(real, fd);
}

int fdatasync(int fd) {
  static auto real = realCall<int (*)(int)>("fdatasync");
  return countSync(real, fd);
}

int msync(void* address, size_t length, int flags) {
  static auto real = realCall<int (*)(void*, size_t, int)>("msync");
  if (g_skip_syncs) return 0;
  ++g_syncs;
  return real(address, length, flags);
}

}  // extern "C"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Skips syncs while alive (filling stores, building history).
struct UnsyncedSection {
  UnsyncedSection() { g_skip_syncs = true; }
  ~UnsyncedSection() { g_skip_syncs = false; }
};

// A record's bytes: its key and a version stamped over a pattern; a reader
// checks the key.
void fillRecord(std::uint64_t key, std::uint64_t version, std::uint8_t* bytes, std::uint32_t size) {
  for (std::uint32_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(key * 131 + version * 7 + i);
  std::memcpy(bytes, &key, sizeof key);
  std::memcpy(bytes + 8, &version, sizeof version);
}

// Reads that returned another record's bytes, by store name; printed at the
// end (a store that returns wrong bytes is not stopped, so that its speed is
// still shown beside the fault).
std::map<std::string, std::uint64_t> g_wrong_reads;

void checkRecord(const char* store, std::uint64_t key, const std::uint8_t* bytes) {
  std::uint64_t stored;
  std::memcpy(&stored, bytes, sizeof stored);
  if (stored != key) ++g_wrong_reads[store];
}

void dropFromSystemCache(const std::filesystem::path& path) {
  if (!std::filesystem::exists(path)) return;
  const auto drop = [](const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY);
    if (fd < 0) return;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  };
  if (std::filesystem::is_directory(path)) {
    for (const auto& entry : std::filesystem::directory_iterator(path)) drop(entry.path());
  } else {
    drop(path);
  }
}

std::uint64_t bytesOnDisk(const std::filesystem::path& path) {
  std::uint64_t total = 0;
  if (std::filesystem::is_directory(path)) {
    for (const auto& entry : std::filesystem::directory_iterator(path)) total += entry.file_size();
  } else if (std::filesystem::exists(path)) {
    total = std::filesystem::file_size(path);
  }
  return total;
}

// ---------------------------------------------------------------------------
// The stores.

class Store {
public:
  virtual ~Store() = default;
  virtual const char* name() const = 0;
  // A new store of `count` records of `size` bytes, committed.
  virtual void create(std::uint64_t count, std::uint32_t size) = 0;
  virtual void put(std::uint64_t key, const std::uint8_t* bytes) = 0;
  virtual void commit() = 0;
  // Reads a whole record into `out`.
  virtual void get(std::uint64_t key, std::uint8_t* out) = 0;
  // Reads happen between beginReads and endReads (a read transaction).
  virtual void beginReads() {}
  virtual void endReads() {}
  virtual void close() = 0;
  virtual void open() = 0;
  virtual std::filesystem::path path() const = 0;
  void remove() {
    close();
    std::filesystem::remove_all(path());
  }
};

// A prefix file opened as the workspace opens it.
class KovrelStore final : public Store {
public:
  explicit KovrelStore(std::filesystem::path dir) : m_path(dir / "store.kvl") {}
  ~KovrelStore() override { close(); }
  const char* name() const override { return "kovrel"; }

  void create(std::uint64_t count, std::uint32_t size) override {
    std::filesystem::remove(m_path);
    m_size = size;
    kvl::BDevStorage::create(m_path.string(), 4096, 16128);
    openAs(true);
    std::vector<std::uint8_t> bytes(size);
    m_addresses.clear();
    m_addresses.reserve(count);
    for (std::uint64_t key = 0; key < count; ++key) {
      m_addresses.push_back(m_memspace->alloc(size));
      fillRecord(key, 0, bytes.data(), size);
      // A new record: mapped for writing only, as record handles create one.
      kvl::MemLock lock = m_prefix->mapRange(m_addresses.back(), m_size, kvl::AccessFlags(kvl::AccessOptions::write));
      std::memcpy(lock.setDirty(), bytes.data(), m_size);
      if (key % 4096 == 4095) commit();
    }
    commit();
  }

  void put(std::uint64_t key, const std::uint8_t* bytes) override {
    kvl::MemLock lock = m_prefix->mapRange(m_addresses[key], m_size, kWrite);
    std::memcpy(lock.setDirty(), bytes, m_size);
  }
  void commit() override { m_memspace->commit(); }
  void get(std::uint64_t key, std::uint8_t* out) override {
    kvl::MemLock lock = m_prefix->mapRange(m_addresses[key], m_size, kRead);
    std::memcpy(out, lock.data(), m_size);
  }
  void close() override {
    if (m_memspace) m_memspace->close();
    if (m_storage) m_storage->close();
    m_memspace.reset();
    m_allocator.reset();
    m_prefix.reset();
    m_recycler.reset();
    m_storage.reset();
  }
  void open() override { openAs(false); }
  std::filesystem::path path() const override { return m_path; }
  kvl::Memspace& memspace() { return *m_memspace; }

private:
  static constexpr kvl::AccessFlags kRead{kvl::AccessOptions::read};
  static constexpr kvl::AccessFlags kWrite = kvl::AccessOptions::read | kvl::AccessOptions::write;

  void openAs(bool is_new) {
    m_storage = std::make_shared<kvl::BDevStorage>(m_path.string(), kvl::AccessType::READ_WRITE, kvl::LockFlags(true));
    m_recycler = std::make_unique<kvl::CacheRecycler>(std::uint64_t{2} << 30, &m_dirty, std::nullopt,
                                                      [this](std::uint64_t bytes) { m_prefix->flushDirty(bytes); });
    m_prefix = std::make_shared<kvl::PrefixImpl>("peers", &m_dirty, m_recycler.get(), m_storage);
    if (is_new) kvl::MetaAllocator::formatPrefix(m_prefix, 4096, 0x4000000);
    m_allocator = std::make_shared<kvl::MetaAllocator>(m_prefix, std::make_shared<kvl::SlabCache>(), true);
    m_memspace = std::make_unique<kvl::Memspace>(m_prefix, m_allocator);
  }

  std::filesystem::path m_path;
  std::uint32_t m_size = 0;
  std::vector<std::uint64_t> m_addresses;
  std::shared_ptr<kvl::BDevStorage> m_storage;
  std::atomic<std::uint64_t> m_dirty{0};
  std::unique_ptr<kvl::CacheRecycler> m_recycler;
  std::shared_ptr<kvl::PrefixImpl> m_prefix;
  std::shared_ptr<kvl::MetaAllocator> m_allocator;
  std::unique_ptr<kvl::Memspace> m_memspace;
};

void checkLmdb(int rc, const char* what) {
  if (rc != 0) throw std::runtime_error(std::string("LMDB ") + what + ": " + mdb_strerror(rc));
}

// An environment directory with default flags; one write transaction per
// commit, one read transaction around a run of reads.
class LmdbStore final : public Store {
public:
  explicit LmdbStore(std::filesystem::path dir) : m_path(dir / "lmdb") {}
  ~LmdbStore() override { close(); }
  const char* name() const override { return "LMDB"; }

  void create(std::uint64_t count, std::uint32_t size) override {
    std::filesystem::remove_all(m_path);
    std::filesystem::create_directories(m_path);
    m_size = size;
    open();
    std::vector<std::uint8_t> bytes(size);
    for (std::uint64_t key = 0; key < count; ++key) {
      fillRecord(key, 0, bytes.data(), size);
      put(key, bytes.data());
      if (key % 4096 == 4095) commit();
    }
    commit();
  }

  void put(std::uint64_t key, const std::uint8_t* bytes) override {
    if (!m_txn) checkLmdb(mdb_txn_begin(m_env, nullptr, 0, &m_txn), "txn_begin");
    MDB_val k{sizeof key, &key};
    MDB_val v{m_size, const_cast<std::uint8_t*>(bytes)};
    checkLmdb(mdb_put(m_txn, m_dbi, &k, &v, 0), "put");
  }
  void commit() override {
    if (!m_txn) return;
    checkLmdb(mdb_txn_commit(m_txn), "commit");
    m_txn = nullptr;
  }
  void beginReads() override { checkLmdb(mdb_txn_begin(m_env, nullptr, MDB_RDONLY, &m_read), "txn_begin"); }
  void endReads() override {
    mdb_txn_abort(m_read);
    m_read = nullptr;
  }
  void get(std::uint64_t key, std::uint8_t* out) override {
    MDB_val k{sizeof key, &key};
    MDB_val v;
    checkLmdb(mdb_get(m_read, m_dbi, &k, &v), "get");
    std::memcpy(out, v.mv_data, v.mv_size);
  }
  void close() override {
    if (!m_env) return;
    if (m_txn) mdb_txn_abort(m_txn);
    m_txn = nullptr;
    mdb_env_close(m_env);
    m_env = nullptr;
  }
  void open() override {
    checkLmdb(mdb_env_create(&m_env), "env_create");
    checkLmdb(mdb_env_set_mapsize(m_env, std::size_t{16} << 30), "set_mapsize");
    checkLmdb(mdb_env_open(m_env, m_path.c_str(), 0, 0664), "env_open");
    MDB_txn* txn;
    checkLmdb(mdb_txn_begin(m_env, nullptr, 0, &txn), "txn_begin");
    checkLmdb(mdb_dbi_open(txn, nullptr, MDB_INTEGERKEY, &m_dbi), "dbi_open");
    checkLmdb(mdb_txn_commit(txn), "commit");
  }
  std::filesystem::path path() const override { return m_path; }

private:
  std::filesystem::path m_path;
  std::uint32_t m_size = 0;
  MDB_env* m_env = nullptr;
  MDB_dbi m_dbi = 0;
  MDB_txn* m_txn = nullptr;
  MDB_txn* m_read = nullptr;
};

// One table (k INTEGER PRIMARY KEY, v BLOB); WAL, synchronous FULL, the other
// settings left at their defaults.
class SqliteStore final : public Store {
public:
  explicit SqliteStore(std::filesystem::path dir) : m_path(dir / "sqlite") {}
  ~SqliteStore() override { close(); }
  const char* name() const override { return "SQLite"; }

  void create(std::uint64_t count, std::uint32_t size) override {
    std::filesystem::remove_all(m_path);
    std::filesystem::create_directories(m_path);
    m_size = size;
    open();
    exec("CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB NOT NULL)");
    prepare();
    std::vector<std::uint8_t> bytes(size);
    for (std::uint64_t key = 0; key < count; ++key) {
      fillRecord(key, 0, bytes.data(), size);
      put(key, bytes.data());
      if (key % 4096 == 4095) commit();
    }
    commit();
  }

  void put(std::uint64_t key, const std::uint8_t* bytes) override {
    if (!m_in_txn) {
      exec("BEGIN");
      m_in_txn = true;
    }
    sqlite3_bind_int64(m_put, 1, static_cast<sqlite3_int64>(key));
    sqlite3_bind_blob(m_put, 2, bytes, static_cast<int>(m_size), SQLITE_STATIC);
    step(m_put, SQLITE_DONE);
    sqlite3_reset(m_put);
  }
  void commit() override {
    if (!m_in_txn) return;
    exec("COMMIT");
    m_in_txn = false;
  }
  void beginReads() override { exec("BEGIN"); }
  void endReads() override { exec("COMMIT"); }
  void get(std::uint64_t key, std::uint8_t* out) override {
    sqlite3_bind_int64(m_get, 1, static_cast<sqlite3_int64>(key));
    step(m_get, SQLITE_ROW);
    std::memcpy(out, sqlite3_column_blob(m_get, 0), static_cast<std::size_t>(sqlite3_column_bytes(m_get, 0)));
    sqlite3_reset(m_get);
  }
  void close() override {
    if (!m_db) return;
    sqlite3_finalize(m_put);
    sqlite3_finalize(m_get);
    m_put = m_get = nullptr;
    sqlite3_close(m_db);
    m_db = nullptr;
    m_in_txn = false;
  }
  void open() override {
    if (sqlite3_open((m_path / "db").c_str(), &m_db) != SQLITE_OK) throw std::runtime_error("SQLite open");
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=FULL");
    if (hasTable()) prepare();
  }
  std::filesystem::path path() const override { return m_path; }

private:
  void exec(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
      const std::string message = std::string("SQLite ") + sql + ": " + (error ? error : "?");
      sqlite3_free(error);
      throw std::runtime_error(message);
    }
  }
  void step(sqlite3_stmt* statement, int expected) {
    if (sqlite3_step(statement) != expected) throw std::runtime_error(std::string("SQLite step: ") + sqlite3_errmsg(m_db));
  }
  bool hasTable() {
    sqlite3_stmt* statement;
    sqlite3_prepare_v2(m_db, "SELECT 1 FROM sqlite_master WHERE name='t'", -1, &statement, nullptr);
    const bool found = sqlite3_step(statement) == SQLITE_ROW;
    sqlite3_finalize(statement);
    return found;
  }
  void prepare() {
    sqlite3_prepare_v2(m_db, "INSERT OR REPLACE INTO t (k, v) VALUES (?, ?)", -1, &m_put, nullptr);
    sqlite3_prepare_v2(m_db, "SELECT v FROM t WHERE k = ?", -1, &m_get, nullptr);
  }

  std::filesystem::path m_path;
  std::uint32_t m_size = 0;
  sqlite3* m_db = nullptr;
  sqlite3_stmt* m_put = nullptr;
  sqlite3_stmt* m_get = nullptr;
  bool m_in_txn = false;
};

using Stores = std::array<std::unique_ptr<Store>, 3>;

Stores makeStores(const std::filesystem::path& dir) {
  return {std::make_unique<KovrelStore>(dir), std::make_unique<LmdbStore>(dir), std::make_unique<SqliteStore>(dir)};
}

void createAll(Stores& stores, std::uint64_t count, std::uint32_t size) {
  UnsyncedSection unsynced;
  for (auto& store : stores) store->create(count, size);
}

// ---------------------------------------------------------------------------
// Measures and the table.

// What a run of commits cost one store.
struct Tally {
  double seconds = 0;
  std::uint64_t commits = 0;
  std::uint64_t bytes = 0;
  std::uint64_t syncs = 0;

  void add(const Tally& other) {
    seconds += other.seconds;
    commits += other.commits;
    bytes += other.bytes;
    syncs += other.syncs;
  }
  double perSecond() const { return static_cast<double>(commits) / seconds; }
  double bytesPerCommit() const { return static_cast<double>(bytes) / static_cast<double>(commits); }
  double syncsPerCommit() const { return static_cast<double>(syncs) / static_cast<double>(commits); }
};

// Overwrites distinct random records, `per_commit` per commit; `version`
// tells the stamps of one commit from the next.
class Workload {
public:
  Workload(std::uint64_t pool, std::uint32_t size, std::uint64_t per_commit, std::uint64_t seed)
      : m_pool(pool), m_per_commit(std::min(per_commit, pool)), m_size(size), m_rng(seed), m_order(pool), m_bytes(size) {
    for (std::uint64_t i = 0; i < pool; ++i) m_order[i] = i;
  }

  void commitOnce(Store& store) {
    ++m_version;
    // A partial shuffle picks distinct records.
    for (std::uint64_t i = 0; i < m_per_commit; ++i) {
      std::swap(m_order[i], m_order[i + m_rng() % (m_pool - i)]);
      fillRecord(m_order[i], m_version, m_bytes.data(), m_size);
      store.put(m_order[i], m_bytes.data());
    }
    store.commit();
  }

  // Commits until `count` commits or `seconds` have passed, whichever first.
  Tally run(Store& store, std::uint64_t count, double seconds = 1e30) {
    const std::uint64_t bytes = g_bytes_written;
    const std::uint64_t syncs = g_syncs;
    const auto start = Clock::now();
    Tally tally;
    while (tally.commits < count) {
      commitOnce(store);
      ++tally.commits;
      if ((tally.commits & 7) == 0 && secondsSince(start) >= seconds) break;
    }
    tally.seconds = secondsSince(start);
    tally.bytes = g_bytes_written - bytes;
    tally.syncs = g_syncs - syncs;
    return tally;
  }

private:
  std::uint64_t m_pool;
  std::uint64_t m_per_commit;
  std::uint32_t m_size;
  std::mt19937_64 m_rng;
  std::vector<std::uint64_t> m_order;
  std::vector<std::uint8_t> m_bytes;
  std::uint64_t m_version = 0;
};

enum class Better { higher, lower };

void printHeader() {
  std::printf("%-48s %14s %14s %14s %9s\n", "work", "kovrel", "LMDB", "SQLite", "ratio");
}

void printRow(const std::string& work, const std::array<double, 3>& values, Better better, const char* unit) {
  const double best = better == Better::higher ? std::max(values[1], values[2]) : std::min(values[1], values[2]);
  char cells[3][32];
  for (int i = 0; i < 3; ++i) std::snprintf(cells[i], sizeof cells[i], "%.4g%s", values[i], unit);
  std::printf("%-48s %14s %14s %14s %9.2f\n", work.c_str(), cells[0], cells[1], cells[2], values[0] / best);
  std::fflush(stdout);
}

// Commit rows: every store commits for `slice` seconds, in turns, `rounds`
// times.
void commitRows(Stores& stores, const std::string& work, std::uint64_t pool, std::uint32_t size,
                std::uint64_t per_commit, double slice, int rounds, bool overwrites_per_second = false) {
  std::array<Tally, 3> tallies;
  std::vector<Workload> workloads;
  for (int i = 0; i < 3; ++i) workloads.emplace_back(pool, size, per_commit, 7 + i);
  for (int round = 0; round < rounds; ++round) {
    for (int i = 0; i < 3; ++i) tallies[i].add(workloads[i].run(*stores[i], ~std::uint64_t{0}, slice));
  }
  std::array<double, 3> rate, bytes, syncs;
  for (int i = 0; i < 3; ++i) {
    rate[i] = tallies[i].perSecond() * (overwrites_per_second ? static_cast<double>(per_commit) : 1.0);
    bytes[i] = tallies[i].bytesPerCommit() / 1024;
    syncs[i] = tallies[i].syncsPerCommit();
  }
  printRow(work, rate, Better::higher, "");
  printRow("  KiB written / commit", bytes, Better::lower, "");
  printRow("  syncs / commit", syncs, Better::lower, "");
}

// Random reads of `count` records, the same keys for every store, after a
// first pass over them that warms the caches; microseconds per read.
std::array<double, 3> warmReads(Stores& stores, std::uint64_t pool, std::uint32_t size, std::uint64_t count,
                                int rounds) {
  std::mt19937_64 rng(11);
  std::vector<std::uint64_t> keys(count);
  for (auto& key : keys) key = rng() % pool;
  std::vector<std::uint8_t> out(size);
  std::array<double, 3> seconds{};
  for (int i = 0; i < 3; ++i) {
    stores[i]->beginReads();
    for (std::uint64_t key : keys) stores[i]->get(key, out.data());
    stores[i]->endReads();
  }
  for (int round = 0; round < rounds; ++round) {
    for (int i = 0; i < 3; ++i) {
      std::shuffle(keys.begin(), keys.end(), rng);
      stores[i]->beginReads();
      const auto start = Clock::now();
      for (std::uint64_t key : keys) {
        stores[i]->get(key, out.data());
        checkRecord(stores[i]->name(), key, out.data());
      }
      seconds[i] += secondsSince(start);
      stores[i]->endReads();
    }
  }
  std::array<double, 3> micros;
  for (int i = 0; i < 3; ++i) micros[i] = seconds[i] * 1e6 / static_cast<double>(count * rounds);
  return micros;
}

// Closes every store, drops its files from the system's cache, and times an
// open and the read of one record; the median of `tries`, in ms.
std::array<double, 3> coldOpens(Stores& stores, std::uint64_t pool, std::uint32_t size, int tries) {
  std::array<std::vector<double>, 3> times;
  std::vector<std::uint8_t> out(size);
  std::mt19937_64 rng(5);
  for (int t = 0; t < tries; ++t) {
    const std::uint64_t key = rng() % pool;
    for (int i = 0; i < 3; ++i) {
      stores[i]->close();
      dropFromSystemCache(stores[i]->path());
      const auto start = Clock::now();
      try {
        stores[i]->open();
        stores[i]->beginReads();
        stores[i]->get(key, out.data());
        stores[i]->endReads();
        times[i].push_back(secondsSince(start) * 1e3);
        checkRecord(stores[i]->name(), key, out.data());
      } catch (const std::exception& e) {
        // Shown as nan; the next phase starts from new stores.
        std::fprintf(stderr, "%s: open + first read failed: %s\n", stores[i]->name(), e.what());
        times[i].push_back(std::numeric_limits<double>::quiet_NaN());
      }
    }
  }
  std::array<double, 3> median;
  for (int i = 0; i < 3; ++i) {
    std::sort(times[i].begin(), times[i].end());
    median[i] = times[i][times[i].size() / 2];
  }
  return median;
}

// The figures after commits of 64 x 100 B reach each checkpoint: every
// store commits in turns, syncs skipped, to a window before the checkpoint,
// which it commits with real syncs.
void historyRows(Stores& stores, std::uint64_t pool, const std::vector<std::uint64_t>& checkpoints,
                 std::uint64_t window) {
  std::vector<Workload> workloads;
  for (int i = 0; i < 3; ++i) workloads.emplace_back(pool, 100, 64, 21 + i);
  std::uint64_t done = 0;
  constexpr std::uint64_t kSlice = 1000;
  for (std::uint64_t checkpoint : checkpoints) {
    const std::uint64_t window_start = checkpoint > window ? checkpoint - window : 0;
    {
      UnsyncedSection unsynced;
      while (done < window_start) {
        const std::uint64_t step = std::min(kSlice, window_start - done);
        for (int i = 0; i < 3; ++i) workloads[i].run(*stores[i], step);
        done += step;
      }
    }
    std::array<Tally, 3> tallies;
    while (done < checkpoint) {
      const std::uint64_t step = std::min<std::uint64_t>(std::max<std::uint64_t>(window / 4, 1), checkpoint - done);
      for (int i = 0; i < 3; ++i) tallies[i].add(workloads[i].run(*stores[i], step));
      done += step;
    }
    std::array<double, 3> rate, bytes, size;
    for (int i = 0; i < 3; ++i) {
      rate[i] = tallies[i].perSecond();
      bytes[i] = tallies[i].bytesPerCommit() / 1024;
      size[i] = static_cast<double>(bytesOnDisk(stores[i]->path())) / (1 << 20);
    }
    const std::string after = " after " + std::to_string(checkpoint) + " commits";
    printRow("commits/s, 64 x 100 B," + after, rate, Better::higher, "");
    printRow("  KiB written / commit", bytes, Better::lower, "");
    printRow("  file MiB", size, Better::lower, "");
    printRow("  cold open + first read, ms", coldOpens(stores, pool, 100, 3), Better::lower, "");
  }
}

// ---------------------------------------------------------------------------
// b-index against std::map.

using Index = kvl::v_bindex<kvl::UniqueAddress, std::uint64_t, std::less<kvl::UniqueAddress>>;

struct IndexTimes {
  double insert_ns;
  double lookup_ns;
};

// The item sizes of the object model's indexes are bounded at this before
// their b-index (item_indexes.hpp).
constexpr std::uint32_t kMorphingMaxSize = 48;

template <typename Insert, typename Contains>
IndexTimes timeInsertsAndLookups(const char* what, const std::vector<std::uint64_t>& keys,
                                 const std::vector<std::uint64_t>& probes, Insert insert, Contains contains) {
  auto start = Clock::now();
  for (std::uint64_t key : keys) insert(kvl::UniqueAddress::fromValue(key));
  const double inserting = secondsSince(start);
  std::uint64_t found = 0;
  start = Clock::now();
  for (std::uint64_t key : probes) found += contains(kvl::UniqueAddress::fromValue(key));
  const double lookup = secondsSince(start);
  if (found != probes.size()) {
    std::fprintf(stderr, "%s: %llu of %llu keys found\n", what, static_cast<unsigned long long>(found),
                 static_cast<unsigned long long>(probes.size()));
    std::exit(1);
  }
  const double n = static_cast<double>(keys.size());
  return {inserting * 1e9 / n, lookup * 1e9 / static_cast<double>(probes.size())};
}

IndexTimes timeIndex(kvl::Memspace& memspace, const std::vector<std::uint64_t>& keys,
                     const std::vector<std::uint64_t>& probes) {
  Index index(memspace);
  return timeInsertsAndLookups(
      "b-index", keys, probes, [&](const kvl::UniqueAddress& item) { index.insert(item); },
      [&](const kvl::UniqueAddress& item) { return index.contains(item); });
}

IndexTimes timeMorphingIndex(kvl::Memspace& memspace, const std::vector<std::uint64_t>& keys,
                             const std::vector<std::uint64_t>& probes) {
  kvl::MorphingBIndex<kvl::UniqueAddress, kvl::Address, std::less<kvl::UniqueAddress>> index(memspace,
                                                                                            kMorphingMaxSize);
  index.createNew();
  return timeInsertsAndLookups(
      "morphing index", keys, probes, [&](const kvl::UniqueAddress& item) { index.morphToAndInsert(item); },
      [&](const kvl::UniqueAddress& item) { return index.contains(item); });
}

IndexTimes timeMap(const std::vector<std::uint64_t>& keys, const std::vector<std::uint64_t>& probes) {
  std::map<std::uint64_t, std::uint64_t> map;
  auto start = Clock::now();
  for (std::uint64_t key : keys) map.emplace(key, key);
  const double insert = secondsSince(start);
  std::uint64_t found = 0;
  start = Clock::now();
  for (std::uint64_t key : probes) found += map.count(key);
  const double lookup = secondsSince(start);
  if (found != probes.size()) std::exit(1);
  const double n = static_cast<double>(keys.size());
  return {insert * 1e9 / n, lookup * 1e9 / static_cast<double>(probes.size())};
}

void indexRows(const std::filesystem::path& dir, std::uint64_t count) {
  std::mt19937_64 rng(3);
  std::vector<std::uint64_t> keys(count);
  for (auto& key : keys) key = rng() | 1;
  std::vector<std::uint64_t> probes = keys;
  std::shuffle(probes.begin(), probes.end(), rng);

  const IndexTimes map_times = timeMap(keys, probes);
  IndexTimes file_times;
  {
    KovrelStore store(dir);
    store.create(0, 8);
    file_times = timeIndex(store.memspace(), keys, probes);
    store.remove();
  }
  IndexTimes morphing_times;
  {
    KovrelStore store(dir);
    store.create(0, 8);
    morphing_times = timeMorphingIndex(store.memspace(), keys, probes);
    store.remove();
  }
  IndexTimes dram_times;
  {
    kvl::DRAM_Pair pair{std::make_shared<kvl::DRAM_Prefix>(4096), std::make_shared<kvl::DRAM_Allocator>(4096)};
    kvl::Memspace memspace;
    kvl::DRAMSpace::create(memspace, pair);
    dram_times = timeIndex(memspace, keys, probes);
  }
  const std::string n = std::to_string(count);
  std::printf("\n%-48s %14s %14s %14s %9s\n", ("b-index, " + n + " random 8-byte keys").c_str(), "kovrel",
              "std::map", "", "ratio");
  const auto row = [](const char* work, double ours, double map) {
    std::printf("%-48s %12.0fns %12.0fns %14s %9.2f\n", work, ours, map, "", ours / map);
  };
  row("insert, prefix file", file_times.insert_ns, map_times.insert_ns);
  row("lookup, prefix file", file_times.lookup_ns, map_times.lookup_ns);
  row("insert, DRAM space", dram_times.insert_ns, map_times.insert_ns);
  row("lookup, DRAM space", dram_times.lookup_ns, map_times.lookup_ns);
  row("morphing index insert, prefix file", morphing_times.insert_ns, map_times.insert_ns);
  row("morphing index lookup, prefix file", morphing_times.lookup_ns, map_times.lookup_ns);
}

}  // namespace

int main(int argc, char** argv) {
  const double scale = argc > 1 ? std::strtod(argv[1], nullptr) : 1.0;
  const std::filesystem::path root =
      (argc > 2 ? std::filesystem::path(argv[2]) : std::filesystem::temp_directory_path()) /
      ("kvl-peers-" + std::to_string(::getpid()));
  const auto scaled = [scale](double n) { return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(n * scale)); };
  const double slice = std::max(0.05, 1.0 * scale);
  constexpr int kRounds = 3;
  const std::uint64_t pool = 16384;
  const std::string parts = argc > 3 ? argv[3] : "small,history,large,index";
  const auto runs = [&parts](const char* part) { return parts.find(part) != std::string::npos; };
  const auto started = Clock::now();

  std::printf("kovrel against LMDB and SQLite (WAL, synchronous FULL), scale %g, in %s\n", scale, root.c_str());
  std::printf("ratio: kovrel / best peer (speeds: above 1 is faster; sizes, times: below 1 is smaller)\n\n");
  printHeader();
  try {
    std::filesystem::create_directories(root);
    if (runs("small")) {
      Stores stores = makeStores(root / "small");
      for (auto& store : stores) std::filesystem::create_directories(store->path().parent_path());
      createAll(stores, pool, 100);
      // Ten overwrites of every record, 1000 per commit, in turns.
      std::array<Tally, 3> tallies;
      std::mt19937_64 rng(1);
      std::vector<std::uint64_t> order(pool);
      std::vector<std::uint8_t> bytes(100);
      for (int pass = 1; pass <= 10; ++pass) {
        for (std::uint64_t i = 0; i < pool; ++i) order[i] = i;
        std::shuffle(order.begin(), order.end(), rng);
        for (int s = 0; s < 3; ++s) {
          const std::uint64_t written = g_bytes_written, syncs = g_syncs;
          const auto start = Clock::now();
          for (std::uint64_t i = 0; i < pool; ++i) {
            fillRecord(order[i], pass, bytes.data(), 100);
            stores[s]->put(order[i], bytes.data());
            if (i % 1000 == 999 || i + 1 == pool) {
              stores[s]->commit();
              ++tallies[s].commits;
            }
          }
          tallies[s].seconds += secondsSince(start);
          tallies[s].bytes += g_bytes_written - written;
          tallies[s].syncs += g_syncs - syncs;
        }
      }
      std::array<double, 3> rate, size;
      for (int i = 0; i < 3; ++i) {
        rate[i] = static_cast<double>(pool * 10) / tallies[i].seconds;
        size[i] = static_cast<double>(bytesOnDisk(stores[i]->path())) / (1 << 20);
      }
      printRow("durable overwrites/s, 1000 per commit", rate, Better::higher, "");
      printRow("file MiB after 10 overwrites of " + std::to_string(pool) + " x 100 B", size, Better::lower, "");

      commitRows(stores, "commits/s, 1 x 100 B", pool, 100, 1, slice, kRounds);
      commitRows(stores, "commits/s, 64 x 100 B", pool, 100, 64, slice, kRounds);
      commitRows(stores, "commits/s, 4096 x 100 B", pool, 100, 4096, slice, kRounds);
      printRow("warm random read, 100 B records, us", warmReads(stores, pool, 100, pool * 4, kRounds), Better::lower,
               "");
      for (auto& store : stores) store->remove();
    }
    if (runs("history")) {
      Stores stores = makeStores(root / "history");
      for (auto& store : stores) std::filesystem::create_directories(store->path().parent_path());
      createAll(stores, pool, 100);
      historyRows(stores, pool, {scaled(1000), scaled(10000), scaled(100000)}, scaled(300));
      for (auto& store : stores) store->remove();
    }
    if (runs("large")) {
      Stores stores = makeStores(root / "large");
      for (auto& store : stores) std::filesystem::create_directories(store->path().parent_path());
      const std::uint64_t large = scaled(262144);
      createAll(stores, large, 4096);
      const std::string store_size = std::to_string(large * 4096 >> 20) + " MiB store";
      commitRows(stores, "commits/s, 64 x 4 KiB (" + store_size + ")", large, 4096, 64, slice, kRounds);
      printRow("warm random read, 4 KiB records, " + store_size + ", us",
               warmReads(stores, large, 4096, std::min<std::uint64_t>(large, scaled(200000)), kRounds), Better::lower,
               "");
      printRow("cold open + first read, " + store_size + ", ms", coldOpens(stores, large, 4096, 5), Better::lower, "");
      for (auto& store : stores) store->remove();
    }
    if (runs("index")) indexRows(root, scaled(1000000));
    std::filesystem::remove_all(root);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "peers: %s\n", e.what());
    std::filesystem::remove_all(root);
    return 1;
  }
  std::printf("\nrun time %.0f s\n", secondsSince(started));
  for (const auto& [store, count] : g_wrong_reads) {
    std::printf("%s: %llu reads returned wrong bytes\n", store.c_str(), static_cast<unsigned long long>(count));
  }
  return g_wrong_reads.empty() ? 0 : 1;
}
