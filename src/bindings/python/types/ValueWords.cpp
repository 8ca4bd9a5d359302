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

}  // namespace kvl::python
