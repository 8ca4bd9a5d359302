#include "bindings/python/types/ValueWords.hpp"

#include <cassert>

#include "bindings/python/types/DateTimeWords.hpp"
#include "bindings/python/types/DecimalWord.hpp"

namespace kvl::python {
namespace {

struct KindOps {
  const char* name;
  std::uint64_t (*pack)(PyObject*);
  PyObject* (*unpack)(std::uint64_t);
  std::uint64_t (*hash)(PyObject*);  // naive values and dates: the packer
};

// Indexed by ValueWordKind.
constexpr KindOps kKinds[kValueWordKinds] = {
    {"DATETIME", pyDateTimeToUint64, uint64ToPyDateTime, pyDateTimeToUint64},
    {"DATETIME_TZ", pyDateTimeWithTzToUint64, uint64ToPyDateTimeWithTz, pyDateTimeWithTzHash},
    {"DATE", pyDateToUint64, uint64ToPyDate, pyDateToUint64},
    {"TIME", pyTimeToUint64, uint64ToPyTime, pyTimeToUint64},
    {"TIME_TZ", pyTimeWithTzToUint64, uint64ToPyTimeWithTz, pyTimeWithTzHash},
    {"DECIMAL", pyDecimalToUint64, uint64ToPyDecimal, pyDecimalHash},
};

const KindOps& ops(ValueWordKind kind) {
  const auto index = static_cast<int>(kind);
  assert(index >= 0 && index < kValueWordKinds);
  return kKinds[index];
}

}  // namespace

const char* valueWordKindName(ValueWordKind kind) { return ops(kind).name; }

std::optional<ValueWordKind> valueWordKindOf(bindings::TypeId id) {
  using bindings::TypeId;
  switch (id) {
    case TypeId::DATETIME:
      return ValueWordKind::DATETIME;
    case TypeId::DATETIME_TZ:
      return ValueWordKind::DATETIME_TZ;
    case TypeId::DATE:
      return ValueWordKind::DATE;
    case TypeId::TIME:
      return ValueWordKind::TIME;
    case TypeId::TIME_TZ:
      return ValueWordKind::TIME_TZ;
    case TypeId::DECIMAL:
      return ValueWordKind::DECIMAL;
    default:
      return std::nullopt;
  }
}
std::uint64_t packValueWord(ValueWordKind kind, PyObject* value) { return ops(kind).pack(value); }
PyObject* unpackValueWord(ValueWordKind kind, std::uint64_t word) { return ops(kind).unpack(word); }
std::uint64_t valueWordHash(ValueWordKind kind, PyObject* value) { return ops(kind).hash(value); }

namespace {

// A DECIMAL word (sign 63, power 57-62, digits 0-56: DecimalWord.cpp) as an
// order-preserving key. The value digits * 10^-m is normalised to 17
// significant digits n in [10^16, 10^17) and a decimal exponent e = d - 1 - m
// (d the number of digits: e in -63..16); a positive value keys as
// 2^63 + 1 + (e + 63) * 9 * 10^16 + (n - 10^16), a negative one mirrored
// below 2^63, every zero as 2^63. The largest offset, 80 * 9 * 10^16 - 1,
// stays below 2^63.
std::uint64_t decimalIndexKey(std::uint64_t word) {
  constexpr std::uint64_t kHalf = std::uint64_t{1} << 63;
  constexpr std::uint64_t kLow = 10'000'000'000'000'000;  // 10^16
  constexpr std::uint64_t kSpan = 9 * kLow;
  const std::uint64_t digits = word & ((std::uint64_t{1} << 57) - 1);
  const int magnitude = static_cast<int>((word >> 57) & 63);
  const bool negative = (word >> 63) != 0;
  if (digits == 0) return kHalf;
  int count = 0;
  std::uint64_t normal = digits;
  for (std::uint64_t rest = digits; rest != 0; rest /= 10) ++count;
  for (int i = count; i < 17; ++i) normal *= 10;
  const int exponent = count - 1 - magnitude;
  assert(exponent >= -63 && exponent <= 16 && normal >= kLow && normal < 10 * kLow);
  const std::uint64_t offset = static_cast<std::uint64_t>(exponent + 63) * kSpan + (normal - kLow);
  return negative ? kHalf - 1 - offset : kHalf + 1 + offset;
}

}  // namespace

std::uint64_t packIndexKey(ValueWordKind kind, PyObject* value) {
  // The packer first: what it refuses, the index refuses.
  const std::uint64_t word = ops(kind).pack(value);
  switch (kind) {
    case ValueWordKind::DATETIME_TZ:
    case ValueWordKind::TIME_TZ:
      return ops(kind).hash(value);
    case ValueWordKind::DECIMAL:
      return decimalIndexKey(word);
    default:
      return word;
  }
}

}  // namespace kvl::python
