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
  std::uint64_t (*hash)(PyObject*);  // naive values and dates hash as their word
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
std::uint64_t packValueWord(ValueWordKind kind, PyObject* value) { return ops(kind).pack(value); }
PyObject* unpackValueWord(ValueWordKind kind, std::uint64_t word) { return ops(kind).unpack(word); }
std::uint64_t valueWordHash(ValueWordKind kind, PyObject* value) { return ops(kind).hash(value); }

}  // namespace kvl::python
