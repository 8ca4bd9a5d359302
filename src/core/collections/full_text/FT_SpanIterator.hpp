// FT_SpanIterator: widens each key of an inner stream to a span of 2^s
// neighbouring addresses. Joining it to a key succeeds when the inner stream
// holds any key whose address lies in the same span ((key >> 14) >> s); the
// joined key is then held as the pending key until the next step. Used, as a
// child of an AND, to keep only the objects that lie in changed data pages.
//
// Keys it proposes: without a pending key (at the start, after a step, after
// a join that landed in another span) its key is the edge of the inner key's
// span that comes first in its direction: address span << s with instance 0
// ascending, address ((span + 1) << s) - 1 with instance 0x3fff descending.
// An AND that follows it therefore meets every key of that span, also those
// before the inner key. As a stream it holds every key of every span that
// holds an inner key: a step (next, ++, --) goes to the neighbouring key in
// the span, and from the span's last key to the edge of the next span that
// holds an inner key (so each span is entered once). It is meant to be
// joined, not read key by key. Invariant: a pending key lies in the span of
// the inner stream's key.
//
// It has no serialized form and no signature; getSignature, joinBound, peek,
// nextKeyEquals, limitBy, getSerialTypeId and serializeFTIterator (and so
// isSimple) raise "Not implemented". The defaults of scanQueryTree, forAll,
// applyVisitor, getDepth, fetchKeys and find do not descend into the inner
// stream. Copies take a fresh unique id; their inner stream is begun with
// direction -1.
#pragma once

#include <optional>

#include "core/collections/full_text/FT_Iterator.hpp"

namespace kvl {

class FT_SpanIterator final : public FT_Iterator {
public:
  // s in [0, 50].
  FT_SpanIterator(FT_IteratorPtr inner, int spanExponent, int direction);
  ~FT_SpanIterator() override;

  bool isEnd() override { return m_inner->isEnd(); }
  void next(UniqueAddress* outKey = nullptr) override;
  const std::type_info& typeInfo() const override;
  std::ostream& dump(std::ostream& os) const override;
  void getSignature(std::vector<std::uint8_t>& out) const override;
  void detach() override { m_inner->detach(); }
  double compareToImpl(const FT_IteratorBase& other) const override;

  UniqueAddress getKey() override;
  void operator++() override;
  void operator--() override;
  bool join(UniqueAddress key, int direction) override;
  void joinBound(UniqueAddress key) override;
  std::optional<UniqueAddress> peek(UniqueAddress key) override;
  bool nextKeyEquals() override;
  std::unique_ptr<FT_Iterator> beginTyped(int direction) override;
  bool limitBy(UniqueAddress key) override;
  void stop() override;
  std::uint16_t getSerialTypeId() const override;
  void serializeFTIterator(std::vector<std::byte>& buf) const override;

private:
  std::uint64_t spanOf(UniqueAddress key) const noexcept {
    return key.getAddress().getValue() >> m_spanExponent;
  }
  // The key of the span's edge that comes first in the direction.
  UniqueAddress edgeOf(std::uint64_t span, int direction) const noexcept;
  // One key on, towards higher keys when `up` (see the .cpp).
  void step(bool up);

  FT_IteratorPtr m_inner;
  int m_spanExponent;
  int m_direction;
  std::optional<UniqueAddress> m_pending;
};

}  // namespace kvl
