// Sets and dicts through their bucket protocols (set_buckets.hpp,
// dict_buckets.hpp) in the in-memory test space, with a lean stub member
// layer (a member is the integer itself, equality compares words), against
// std::unordered_set / std::unordered_map in the same run:
//   - set add and has, dict set and get of N distinct integers with distinct
//     hashes: operations per second, the ratio to the peer, and the records
//     allocated per member beyond the bucket index's own (expect 0: a member
//     of a unique hash lives in its entry);
//   - the same operations on buckets of 48 and 200 members of one hash.
//
//   build/bench/object_model_value_hash_buckets_bench [N]   (default 1000000)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "object_model/value/dict_buckets.hpp"
#include "object_model/value/set_buckets.hpp"
#include "support/TestMemspace.hpp"

namespace {

namespace om = kvl::object_model;

class LeanMembers : public om::CollectionOwner {
public:
  std::uint64_t count() const override { return m_count; }
  void setCount(std::uint64_t count) override { m_count = count; }
  om::o_typed_item makeMember(Value value) override {
    return om::o_typed_item(1, reinterpret_cast<std::uintptr_t>(value));
  }
  Value loadMember(const om::o_typed_item& member) override {
    return reinterpret_cast<Value>(static_cast<std::uintptr_t>(member.value()));
  }
  void dropValue(Value) noexcept override {}
  void releaseMember(const om::o_typed_item&) override {}
  int compare(const om::o_typed_item& member, Value probe) override {
    return member.value() == reinterpret_cast<std::uintptr_t>(probe) ? 1 : 0;
  }

private:
  std::uint64_t m_count = 0;
};

om::CollectionOwner::Value box(std::uint64_t n) { return reinterpret_cast<om::CollectionOwner::Value>(n + 1); }

double secondsOf(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

kvl::test::TestSpaceOptions bigSpace() {
  kvl::test::TestSpaceOptions options;
  options.prefix.capacity = std::uint64_t{8} << 30;
  options.allocator.region_size = std::uint64_t{512} << 20;
  return options;
}

void line(const char* what, std::uint64_t ops, double ours, double peer) {
  std::printf("%-34s %12.0f ops/s   peer %12.0f ops/s   ratio %6.2f\n", what, static_cast<double>(ops) / ours,
              static_cast<double>(ops) / peer, ours / peer);
}

// N values; the hash of value v is hashOf(v).
void run(const char* label, std::uint64_t n, const std::function<std::uint64_t(std::uint64_t)>& hashOf) {
  std::vector<std::uint64_t> values(n);
  for (std::uint64_t i = 0; i < n; ++i) values[i] = i * 2654435761u;
  std::vector<std::uint64_t> probes = values;
  std::shuffle(probes.begin(), probes.end(), std::mt19937_64(3));
  std::printf("-- %s: %llu members\n", label, static_cast<unsigned long long>(n));
  {
    kvl::test::TestMemspace space(bigSpace());
    LeanMembers members;
    om::SetBuckets set(space, members);
    std::unordered_set<std::uint64_t> peer;
    const double add = secondsOf([&] {
      for (std::uint64_t v : values) set.append(hashOf(v), box(v));
    });
    const double peerAdd = secondsOf([&] {
      for (std::uint64_t v : values) peer.insert(v);
    });
    std::uint64_t found = 0;
    const double has = secondsOf([&] {
      for (std::uint64_t v : probes) found += set.has(hashOf(v), box(v));
    });
    const double peerHas = secondsOf([&] {
      for (std::uint64_t v : probes) found += peer.count(v);
    });
    line("set add", n, add, peerAdd);
    line("set has", n, has, peerHas);
    const std::uint64_t own = 2 + 2 * set.index().nodeCount();
    std::printf("%-34s %12.3f   (%llu found)\n", "set records per member beyond index",
                static_cast<double>(space.allocator().getLiveCount() - own) / static_cast<double>(n),
                static_cast<unsigned long long>(found));
    set.destroy();
  }
  {
    kvl::test::TestMemspace space(bigSpace());
    LeanMembers members;
    om::DictBuckets dict(space, members);
    std::unordered_map<std::uint64_t, std::uint64_t> peer;
    const double put = secondsOf([&] {
      for (std::uint64_t v : values) dict.set(hashOf(v), box(v), box(v + 1));
    });
    const double peerPut = secondsOf([&] {
      for (std::uint64_t v : values) peer[v] = v + 1;
    });
    std::uint64_t sum = 0;
    const double get = secondsOf([&] {
      for (std::uint64_t v : probes) sum += reinterpret_cast<std::uintptr_t>(*dict.get(hashOf(v), box(v)));
    });
    const double peerGet = secondsOf([&] {
      for (std::uint64_t v : probes) sum += peer.find(v)->second;
    });
    line("dict set", n, put, peerPut);
    line("dict get", n, get, peerGet);
    const std::uint64_t own = 2 + 2 * dict.index().nodeCount();
    std::printf("%-34s %12.3f   (checksum %llu)\n", "dict records per pair beyond index",
                static_cast<double>(space.allocator().getLiveCount() - own) / static_cast<double>(n),
                static_cast<unsigned long long>(sum));
    dict.destroy();
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  run("distinct hashes", n, [](std::uint64_t v) { return v * 0x9E3779B97F4A7C15ull; });
  // Buckets of 48 and 200 members: v / size shares one hash.
  for (std::uint64_t size : {48u, 200u}) {
    char label[64];
    std::snprintf(label, sizeof(label), "buckets of %llu", static_cast<unsigned long long>(size));
    const std::uint64_t total = std::min<std::uint64_t>(n, 200000) / size * size;
    run(label, total, [size](std::uint64_t v) { return (v / 2654435761u) / size; });
  }
  return 0;
}
