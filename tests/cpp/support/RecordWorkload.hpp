// Test helper: random record workloads and their in-memory model, for the
// tests that drive a whole prefix (end-to-end, kill, reader and damage tests).
//
// A workload is a seeded generator of batches of record operations (create,
// rewrite part of, free), one batch per commit. Records are named by a slot
// of a fixed directory; their sizes range from a few bytes to several pages,
// so that records cross page boundaries and span whole pages. The model is
// what the prefix must hold after the batches: slot -> record bytes.
//
// Everything here is deterministic: two processes that start from the same
// model with the same seed draw the same batches, so a parent can tell what
// a child it forked has written without hearing it, and the bytes an
// operation writes follow from its own seed.
#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace kvl::test {

struct RecordOp {
  enum class Kind : std::uint8_t { Create, Modify, Free };
  Kind kind = Kind::Create;
  std::uint32_t slot = 0;
  // Create: the record size. Modify: the range rewritten.
  std::uint32_t size = 0;
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
  // Seed of the bytes written (Create: the whole record; Modify: the range).
  std::uint64_t seed = 0;

  std::string describe() const;
};

// Deterministic bytes of a seed.
void fillPattern(std::uint64_t seed, std::span<std::uint8_t> out);

class RecordModel {
public:
  using Records = std::map<std::uint32_t, std::vector<std::uint8_t>>;

  void apply(const RecordOp& op);
  void apply(const std::vector<RecordOp>& batch) {
    for (const auto& op : batch) apply(op);
  }
  const Records& records() const noexcept { return m_records; }
  bool has(std::uint32_t slot) const { return m_records.count(slot) != 0; }
  std::size_t size() const noexcept { return m_records.size(); }
  bool operator==(const RecordModel& other) const = default;

private:
  Records m_records;
};

struct WorkloadOptions {
  // Directory slots: at most this many live records.
  std::uint32_t slots = 256;
  // Operations per batch.
  std::uint32_t min_ops = 1;
  std::uint32_t max_ops = 24;
  // Largest record size drawn (the "large" class lies above one page).
  std::uint32_t max_size = 20000;
};

class RecordWorkload {
public:
  explicit RecordWorkload(std::uint64_t seed, WorkloadOptions options = {});

  // The next batch for a prefix that holds `model` (never empty).
  std::vector<RecordOp> nextBatch(const RecordModel& model);
  const WorkloadOptions& options() const noexcept { return m_options; }

private:
  std::uint32_t drawSize();
  std::uint32_t uniform(std::uint32_t low, std::uint32_t high);

  std::mt19937_64 m_rng;
  WorkloadOptions m_options;
};

// The round count of a long-running test: KVL_TEST_ROUNDS when set (`make
// test-long`), else the given bounded default.
unsigned roundCount(unsigned bounded_default);

}  // namespace kvl::test
