/*
 * Gives storages without a file or another process's commits to follow their default behaviour,
 * and implements the null storage, which keeps no page data. Its answers depend only on the
 * arguments, so its calls need no order or lock.
 */
#include "core/storage/BaseStorage.hpp"

#include <cstdlib>
#include <cstring>

#include "core/utils/Exception.hpp"

namespace kvl {

BaseStorage::~BaseStorage() = default;

void BaseStorage::getStats(StatsSink) {}
bool BaseStorage::beginRefresh() { return false; }
std::uint64_t BaseStorage::completeRefresh(UpdatedPageSink) { return 0; }
std::uint64_t BaseStorage::getLastModified() const { return 0; }
void BaseStorage::beginCommit() {}
void BaseStorage::endCommit() {}

void BaseStorage::fetchDP_ChangeLogs(std::uint32_t, std::optional<std::uint32_t>, ChangeLogSink) {
  THROWF(InternalException) << "Operation not supported: fetchChangeLog";
}

BDevStorage& BaseStorage::asFile() {
  THROWF(InternalException) << "Storage is not file-based";
  std::abort();  // not reached: the thrower raises at the end of its statement
}

// Both calls are virtual, so a derived storage's overrides run. completeRefresh gets an empty sink
// here: an override must test it before calling, since calling an empty std::function throws
// std::bad_function_call.
std::uint64_t BaseStorage::refresh(UpdatedPageSink) {
  return beginRefresh() ? completeRefresh({}) : 0;
}

void Storage0::read(std::uint64_t, std::uint32_t, std::uint64_t size, void* buffer, AccessFlags) {
  std::memset(buffer, 0, size);
}

void Storage0::write(std::uint64_t, std::uint32_t, std::uint64_t, const void*) {}

// False even for empty lengths, so the caller falls back to `write`, which drops the page.
bool Storage0::writeDiffs(std::uint64_t, std::uint32_t, std::uint64_t, const void*,
                          const std::vector<std::uint16_t>&, std::uint32_t) {
  return false;
}

// Each page counts as written in the very state asked for: state 7 gives 7, even for a page never
// written, so this look-up cannot fail.
std::uint32_t Storage0::findMutation(std::uint64_t, std::uint32_t state) { return state; }

bool Storage0::tryFindMutation(std::uint64_t, std::uint32_t state, std::uint32_t& mutation) {
  mutation = state;
  return true;
}

bool Storage0::flush(ProcessTimer*) { return false; }
void Storage0::close() {}

}  // namespace kvl
