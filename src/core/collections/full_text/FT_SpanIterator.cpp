#include "core/collections/full_text/FT_SpanIterator.hpp"

#include <algorithm>
#include <ostream>
#include <stdexcept>
#include <utility>

#include "core/collections/full_text/FT_JoinSupport.hpp"
#include "core/utils/Exception.hpp"

namespace kvl {

namespace {
constexpr int kAddressBits = 64 - static_cast<int>(UniqueAddress::kInstanceIdBits);
constexpr std::uint64_t kMaxAddress = (std::uint64_t{1} << kAddressBits) - 1;

[[noreturn]] void notImplemented() { throw std::runtime_error("Not implemented"); }
}  // namespace

FT_SpanIterator::FT_SpanIterator(FT_IteratorPtr inner, int spanExponent, int direction)
    : m_inner(std::move(inner)), m_spanExponent(spanExponent), m_direction(ft::leafDirection(direction)) {
  if (!m_inner) THROWF(InternalException) << "FT_SpanIterator: null inner iterator";
  if (spanExponent < 0 || spanExponent > kAddressBits) {
    THROWF(InputException) << "FT_SpanIterator: span exponent out of range: " << spanExponent;
  }
}

FT_SpanIterator::~FT_SpanIterator() = default;

void FT_SpanIterator::next(UniqueAddress* outKey) {
  if (outKey && !m_inner->isEnd()) *outKey = getKey();
  step(m_direction > 0);
}

UniqueAddress FT_SpanIterator::getKey() {
  return m_pending ? *m_pending : edgeOf(spanOf(m_inner->getKey()), m_direction);
}

// A step goes to the neighbouring key of the span, and from the span's last
// key on to the edge of the inner stream's next span. Stepping over the rest
// of the span at once would lose the keys of the span that a parent join has
// not met yet; stepping the inner stream alone would propose the edge of the
// same span again, a key the parent has already passed.
void FT_SpanIterator::operator++() { step(true); }

void FT_SpanIterator::operator--() { step(false); }

void FT_SpanIterator::step(bool up) {
  if (m_inner->isEnd()) {
    m_pending.reset();
    return;
  }
  const std::uint64_t span = spanOf(m_inner->getKey());
  const UniqueAddress current = getKey();
  // The span's last key going up is its edge for a descending stream.
  if (current != edgeOf(span, up ? -1 : 1)) {
    m_pending = UniqueAddress::fromValue(up ? current.getValue() + 1 : current.getValue() - 1);
    return;
  }
  m_pending.reset();
  do {
    if (up) {
      ++*m_inner;
    } else {
      --*m_inner;
    }
  } while (!m_inner->isEnd() && spanOf(m_inner->getKey()) == span);
}

UniqueAddress FT_SpanIterator::edgeOf(std::uint64_t span, int direction) const noexcept {
  if (direction > 0) return UniqueAddress::fromValue((span << m_spanExponent) << UniqueAddress::kInstanceIdBits);
  const std::uint64_t lastAddress = std::min(kMaxAddress, ((span + 1) << m_spanExponent) - 1);
  return UniqueAddress::fromValue((lastAddress << UniqueAddress::kInstanceIdBits) | UniqueAddress::kInstanceIdMask);
}

const std::type_info& FT_SpanIterator::typeInfo() const { return typeid(FT_SpanIterator); }

std::ostream& FT_SpanIterator::dump(std::ostream& os) const {
  os << "SPAN[";
  m_inner->dump(os);
  return os << "]";
}

void FT_SpanIterator::getSignature(std::vector<std::uint8_t>&) const { notImplemented(); }

double FT_SpanIterator::compareToImpl(const FT_IteratorBase& other) const {
  if (typeid(other) != typeid(*this)) return 1.0;
  const auto& that = static_cast<const FT_SpanIterator&>(other);
  if (that.m_spanExponent != m_spanExponent) return 1.0;
  return m_inner->compareTo(*that.m_inner);
}

bool FT_SpanIterator::join(UniqueAddress key, int direction) {
  if (m_inner->isEnd()) {
    m_pending.reset();
    return false;
  }
  const std::uint64_t span = spanOf(key);
  // The pending key, when there is one, lies in the inner stream's span.
  if (span == spanOf(m_inner->getKey())) {
    // Never back: a key before the pending one leaves it where it is.
    if (!m_pending || (direction > 0 ? *m_pending < key : key < *m_pending)) m_pending = key;
    return true;
  }
  if (!m_inner->join(edgeOf(span, direction), direction)) {
    m_pending.reset();
    return false;
  }
  // Landed in another span: propose its edge that comes first in the
  // direction, not the inner key, so that a parent join visits every key of
  // that span before the inner key, not only those after it.
  const std::uint64_t landed = spanOf(m_inner->getKey());
  m_pending = landed == span ? key : edgeOf(landed, direction);
  return true;
}

void FT_SpanIterator::joinBound(UniqueAddress) { notImplemented(); }

std::optional<UniqueAddress> FT_SpanIterator::peek(UniqueAddress) { notImplemented(); }

bool FT_SpanIterator::nextKeyEquals() { notImplemented(); }

std::unique_ptr<FT_Iterator> FT_SpanIterator::beginTyped(int) {
  return std::make_unique<FT_SpanIterator>(m_inner->beginTyped(-1), m_spanExponent, m_direction);
}

bool FT_SpanIterator::limitBy(UniqueAddress) { notImplemented(); }

void FT_SpanIterator::stop() {
  m_pending.reset();
  m_inner->stop();
}

std::uint16_t FT_SpanIterator::getSerialTypeId() const { notImplemented(); }

void FT_SpanIterator::serializeFTIterator(std::vector<std::byte>&) const { notImplemented(); }

}  // namespace kvl
