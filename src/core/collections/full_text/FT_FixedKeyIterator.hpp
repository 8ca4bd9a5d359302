// FT_FixedKeyIterator: a stream over an explicit list of keys held in
// memory, sorted ascending (duplicates allowed), in either direction. Serial
// type id 6.
//
// Positions: 0 .. n-1, and n for the end in both directions. operator++
// moves towards higher keys and operator-- towards lower keys whatever the
// direction; stepping below the first key gives the end. The end is final:
// join and peek find nothing there.
//
// join and peek cost O(log n) (binary search), steps O(1). Copies take a
// fresh unique id and start at the first key of their direction. detach does
// nothing; limitBy raises "Not implemented".
#pragma once

#include <optional>
#include <span>

#include "core/collections/full_text/FT_Iterator.hpp"

namespace kvl {

class FT_FixedKeyIterator final : public FT_Iterator {
public:
  // With `sorted` clear the keys are sorted ascending (equal keys keep their
  // order); with it set they are taken as given and must be ascending.
  FT_FixedKeyIterator(std::span<const UniqueAddress> keys, int direction, bool sorted = false);
  ~FT_FixedKeyIterator() override;

  bool isEnd() override { return m_pos == m_keys.size(); }
  void next(UniqueAddress* outKey = nullptr) override;
  const std::type_info& typeInfo() const override;
  std::ostream& dump(std::ostream& os) const override;
  double compareToImpl(const FT_IteratorBase& other) const override;

  std::unique_ptr<FT_Iterator> beginFT() override;
  UniqueAddress getKey() override { return m_keys[m_pos]; }
  void operator++() override;
  void operator--() override;
  bool join(UniqueAddress key, int direction) override;
  void joinBound(UniqueAddress key) override;
  std::optional<UniqueAddress> peek(UniqueAddress key) override;
  bool nextKeyEquals() override;
  std::unique_ptr<FT_Iterator> beginTyped(int direction) override;
  bool limitBy(UniqueAddress key) override;
  void stop() override;
  std::uint16_t getSerialTypeId() const override { return 6; }
  void serializeFTIterator(std::vector<std::byte>& buf) const override;

  int getDirection() const noexcept { return m_direction; }
  const std::vector<UniqueAddress>& keys() const noexcept { return m_keys; }

private:
  std::size_t endPos() const noexcept { return m_keys.size(); }
  void rewind() noexcept;
  // The first key >= key in [from, to), or to.
  std::size_t searchUp(UniqueAddress key, std::size_t from, std::size_t to) const;
  // The last key <= key in [from, to), or endPos().
  std::size_t searchDown(UniqueAddress key, std::size_t from, std::size_t to) const;

  std::vector<UniqueAddress> m_keys;
  int m_direction;
  std::size_t m_pos = 0;
};

}  // namespace kvl
