/*
 * Turns run-time type names into registry keys and keeps the process-wide map from those names to
 * 64-bit ids. Each lookup or registration takes the registry's mutex and loads the fixed entries
 * if the map is still empty, so built-in ids are in place before a caller's id is compared or
 * added. Composite index ids are built from ids already in the map.
 */
#include "core/serialization/Types.hpp"

#include <mutex>
#include <unordered_map>

#include "core/memory/address/Address.hpp"
#include "core/memory/address/TagAddress.hpp"
#include "core/memory/address/UniqueAddress.hpp"
#include "core/utils/Demangle.hpp"
#include "core/utils/Exception.hpp"

namespace kvl {

namespace detail {

// Returns at the first match, so at most one keyword is removed: "class Foo" becomes "Foo".
std::string stripTypeKeyword(std::string_view name) {
  for (std::string_view keyword : {std::string_view("class "), std::string_view("struct ")}) {
    if (name.starts_with(keyword)) return std::string(name.substr(keyword.size()));
  }
  return std::string(name);
}

std::string typeNameOf(const std::type_info& type) { return stripTypeKeyword(demangledName(type)); }

}  // namespace detail

namespace serial::detail {

namespace {

struct Registry {
  std::mutex mutex;
  std::unordered_map<std::string, std::uint64_t> ids;

  // Called with the mutex held.
  void loadFixedEntries() {
    // A non-empty map means the fixed entries are loaded, because typeId calls this before it adds
    // anything.
    if (!ids.empty()) return;
    const std::pair<const std::string&, std::uint64_t> fixed[] = {
        {getTypeName<std::int8_t>(), 1},   {getTypeName<std::int16_t>(), 2},
        {getTypeName<std::int32_t>(), 3},  {getTypeName<std::int64_t>(), 4},
        {getTypeName<std::uint8_t>(), 5},  {getTypeName<std::uint16_t>(), 6},
        {getTypeName<std::uint32_t>(), 7}, {getTypeName<std::uint64_t>(), 8},
        {getTypeName<Address>(), 9},       {getTypeName<UniqueAddress>(), 10},
        {getTypeName<float>(), 11},        {getTypeName<double>(), 12},
        {getTypeName<std::string>(), 13},  {getTypeName<TagAddress>(), 14},
    };
    for (const auto& [name, id] : fixed) ids.emplace(name, id);
  }
};

Registry& registry() {
  // Never destroyed: ids may be looked up during process teardown.
  static Registry* const instance = new Registry;
  return *instance;
}

}  // namespace

std::uint64_t typeId(const std::string& typeName, std::uint64_t id) {
  Registry& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  reg.loadFixedEntries();
  auto found = reg.ids.find(typeName);
  if (id == 0) {
    if (found == reg.ids.end()) THROWF(InternalException) << "Type ID not found for " << typeName;
    return found->second;
  }
  // This check must precede the emplace, which silently keeps the existing entry when the name is
  // already present.
  if (found != reg.ids.end() && found->second != id) {
    THROWF(InternalException) << "Different type ID already set for " << typeName;
  }
  reg.ids.emplace(typeName, id);
  return id;
}

std::uint64_t morphingUniqueIndexTypeId() {
  // Gives 0xA00090001. Each typeId call locks the non-recursive registry mutex itself, so the
  // caller must not hold it.
  return (serial::typeId<UniqueAddress>() << 32) | (serial::typeId<Address>() << 16) | 1;
}

}  // namespace serial::detail
}  // namespace kvl
