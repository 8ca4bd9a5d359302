/*
 * Produces random batches of record creates, modifies and frees, and models the bytes they should
 * leave behind. An operation carries a seed instead of its contents, and fillPattern expands that
 * seed to the same bytes wherever it is used. nextBatch only reads the model, so the caller has to
 * apply a batch to it, in order, before asking for the next one.
 */
#include "support/RecordWorkload.hpp"

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace kvl::test {

namespace {

std::uint64_t splitmix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace

std::string RecordOp::describe() const {
  std::ostringstream out;
  switch (kind) {
    case Kind::Create: out << "create slot " << slot << " size " << size; break;
    case Kind::Modify: out << "modify slot " << slot << " [" << offset << ", +" << length << ")"; break;
    case Kind::Free: out << "free slot " << slot; break;
  }
  return out.str();
}

// Takes eight bytes from each word, low byte first, and cuts the last word short: 10 bytes use one
// word and two bytes of the next.
void fillPattern(std::uint64_t seed, std::span<std::uint8_t> out) {
  std::uint64_t state = seed;
  std::size_t i = 0;
  while (i < out.size()) {
    std::uint64_t word = splitmix(state);
    for (int b = 0; b < 8 && i < out.size(); ++b, ++i, word >>= 8) out[i] = static_cast<std::uint8_t>(word);
  }
}

void RecordModel::apply(const RecordOp& op) {
  switch (op.kind) {
    case RecordOp::Kind::Create: {
      auto& bytes = m_records[op.slot];
      bytes.assign(op.size, 0);
      fillPattern(op.seed, bytes);
      break;
    }
    case RecordOp::Kind::Modify: {
      // A modify needs a live slot: at() throws for an unknown one, where the create above would
      // add it.
      auto& bytes = m_records.at(op.slot);
      fillPattern(op.seed, std::span(bytes).subspan(op.offset, op.length));
      break;
    }
    case RecordOp::Kind::Free:
      m_records.erase(op.slot);
      break;
  }
}

RecordWorkload::RecordWorkload(std::uint64_t seed, WorkloadOptions options)
    : m_rng(seed), m_options(options) {}

std::uint32_t RecordWorkload::uniform(std::uint32_t low, std::uint32_t high) {
  return std::uniform_int_distribution<std::uint32_t>(low, high)(m_rng);
}

std::uint32_t RecordWorkload::drawSize() {
  // The class is drawn first, then a size within it, which favours small records: 60 falls in the
  // second class and gives 201 to 3000 bytes.
  const std::uint32_t cls = uniform(0, 99);
  const std::uint32_t top = std::max<std::uint32_t>(m_options.max_size, 4200);
  if (cls < 55) return uniform(8, 200);
  if (cls < 80) return uniform(201, 3000);
  if (cls < 90) return uniform(3001, 4200);
  return uniform(4201, top);
}

std::vector<RecordOp> RecordWorkload::nextBatch(const RecordModel& model) {
  // Slots as this batch leaves them, so that later operations of the batch
  // see what the earlier ones did.
  std::map<std::uint32_t, std::uint32_t> live;  // slot -> size
  for (const auto& [slot, bytes] : model.records()) live[slot] = static_cast<std::uint32_t>(bytes.size());

  std::vector<RecordOp> batch;
  const std::uint32_t count = uniform(m_options.min_ops, m_options.max_ops);
  while (batch.size() < count) {
    RecordOp op;
    op.seed = m_rng();
    const std::uint32_t roll = uniform(0, 99);
    // With every slot taken, a roll below 45 becomes a modify, so a full model gets 80% modifies
    // and 20% frees.
    const bool full = live.size() >= m_options.slots;
    // Few records: mostly create; otherwise create 45%, modify 35%, free 20%.
    const bool create = !full && (live.size() < 4 || roll < 45);
    if (create) {
      // Probes upward from a random slot and wraps around; this ends because a create is chosen
      // only while some slot is free.
      std::uint32_t slot = uniform(0, m_options.slots - 1);
      while (live.count(slot)) slot = (slot + 1) % m_options.slots;
      op.kind = RecordOp::Kind::Create;
      op.slot = slot;
      op.size = drawSize();
      live[slot] = op.size;
    } else {
      auto it = live.begin();
      std::advance(it, uniform(0, static_cast<std::uint32_t>(live.size() - 1)));
      op.slot = it->first;
      if (roll < 80) {
        op.kind = RecordOp::Kind::Modify;
        const std::uint32_t size = it->second;
        if (uniform(0, 3) == 0) {
          op.offset = 0;
          op.length = size;
        } else {
          // The range stays inside the record: for size 600, offset 500 allows lengths 1 to 100,
          // while offset 10 allows up to 512.
          op.offset = uniform(0, size - 1);
          op.length = uniform(1, std::min<std::uint32_t>(size - op.offset, 512));
        }
      } else {
        op.kind = RecordOp::Kind::Free;
        // The slot number is already in op, and a later create in this batch may take the slot
        // again.
        live.erase(it);
      }
    }
    batch.push_back(op);
  }
  return batch;
}

unsigned roundCount(unsigned bounded_default) {
  // Text without a leading number parses as 0 and, like zero or a negative value, leaves the
  // default in force.
  if (const char* text = std::getenv("KVL_TEST_ROUNDS")) {
    const long value = std::strtol(text, nullptr, 10);
    if (value > 0) return static_cast<unsigned>(value);
  }
  return bounded_default;
}

}  // namespace kvl::test
