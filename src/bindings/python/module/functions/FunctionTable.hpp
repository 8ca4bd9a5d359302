// The module's function table (FunctionTable.cpp): one record per function,
// in the order of the method table.
#pragma once

#include <Python.h>

#include <cstddef>

namespace kvl::python {

inline constexpr std::size_t kFunctionCount = 89;

struct FunctionRecord {
  enum class Entry { kLocked, kGuarded, kOwn, kUnlocked };

  const char* name;
  PyCFunction function;
  int flags;
  const char* doc;
  Entry entry;
};

// kFunctionCount records.
const FunctionRecord* functionRecords() noexcept;
// The method table of the module: the records and a terminating empty one.
PyMethodDef* moduleMethods();

}  // namespace kvl::python
