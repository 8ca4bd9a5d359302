#include "core/collections/full_text/FT_SpanIterator.hpp"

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
  if (m_pending) {
    if (outKey) *outKey = *m_pending;
    m_pending.reset();
    m_inner->next();
    return;
  }
  m_inner->next(outKey);
}

// A step leaves the pending key behind as next() does: otherwise a parent that
// steps until the key changes would see the pending key for ever.
void FT_SpanIterator::operator++() {
  m_pending.reset();
  ++*m_inner;
}

void FT_SpanIterator::operator--() {
  m_pending.reset();
  --*m_inner;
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
  if (!m_pending && m_inner->isEnd()) return false;
  const UniqueAddress current = getKey();
  const std::uint64_t span = spanOf(key);
  if (span == spanOf(current)) {
    m_pending = key;
    return true;
  }
  // The inner stream joins the edge of key's span that comes first in the
  // direction.
  std::uint64_t boundary;
  if (direction > 0) {
    boundary = (span << m_spanExponent) << UniqueAddress::kInstanceIdBits;
  } else {
    const std::uint64_t lastAddress =
        std::min(kMaxAddress, ((span + 1) << m_spanExponent) - 1);
    boundary = (lastAddress << UniqueAddress::kInstanceIdBits) | UniqueAddress::kInstanceIdMask;
  }
  if (!m_inner->join(UniqueAddress::fromValue(boundary), direction)) {
    m_pending.reset();
    return false;
  }
  const UniqueAddress landed = m_inner->getKey();
  m_pending = spanOf(landed) == span ? key : landed;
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
