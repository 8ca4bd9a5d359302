#include "core/memory/cache/DP_Lock.hpp"

#include <algorithm>

#include "core/storage/BaseStorage.hpp"

namespace kvl {

namespace {

// A read fills the buffer whole when it covers whole pages (the storage's
// contract): zero-filling it first would be written over.
bool readsWhole(const StorageContext& context, std::uint64_t size, AccessFlags access) {
  return access[AccessOptions::read] && size != 0 && size % context.storage->getPageSize() == 0;
}

}  // namespace

DP_Lock::DP_Lock(NoRead, const StorageContext& context, std::uint64_t address, std::uint64_t size,
                 AccessFlags access, std::uint32_t read_state, std::uint32_t own_state,
                 std::shared_ptr<PageLock> diff_base, bool zero)
    : PageLock(context, address, size, access, std::move(diff_base), zero),
      m_state_num(std::max(read_state, own_state)) {}

DP_Lock::DP_Lock(const StorageContext& context, std::uint64_t address, std::uint64_t size, AccessFlags access,
                 std::uint32_t read_state, std::uint32_t own_state, std::shared_ptr<PageLock> diff_base)
    : DP_Lock(NoRead{}, context, address, size, access, read_state, own_state, std::move(diff_base),
              !readsWhole(context, size, access)) {
  if (m_access[AccessOptions::read]) {
    m_context.storage->read(m_address, read_state, m_size, m_buffer, m_access);
    takeDiffBaseAfterRead();
  }
}

DP_Lock::DP_Lock(const std::shared_ptr<DP_Lock>& source, std::uint32_t state_num, AccessFlags access)
    : PageLock(source, access), m_state_num(state_num) {}

DP_Lock::~DP_Lock() = default;

void DP_Lock::takeDiffBaseAfterRead() {
  // A lock made to read is never written back as it is: a write to its range
  // builds a new version over it, or moves it to the writer's state, which
  // takes its content as the base then.
  if (m_access[AccessOptions::write] && !m_access[AccessOptions::no_cow] && !m_access[AccessOptions::create] &&
      !m_diff_base_lock) {
    takeDiffBaseCopy();
  }
}

bool DP_Lock::flush(std::uint8_t method) {
  if (m_access[AccessOptions::atomic]) return true;
  while (lockBusyWhileDirty()) {
    try {
      if (method == 2) {
        m_context.storage->write(m_address, m_state_num, m_size, m_buffer);
      } else {
        const std::byte* base = getDiffBase();
        std::vector<std::uint16_t> diff;
        if (!base || !computeDiff(base, diff) ||
            (!diff.empty() &&
             !m_context.storage->writeDiffs(m_address, m_state_num, m_size, m_buffer, diff, kMaxDiffChain))) {
          releaseBusy();
          return false;
        }
      }
    } catch (...) {
      releaseBusy();
      throw;
    }
    cleanAndReleaseBusy();
  }
  return true;
}

void DP_Lock::updateStateNum(std::uint32_t state_num, bool atomic) {
  if (atomic) {
    m_access.set(AccessOptions::atomic);
  } else {
    m_diff_base_lock.reset();
    m_access.set(AccessOptions::create, false);
    takeDiffBaseCopy();
  }
  m_state_num = state_num;
  setDirty();
}

}  // namespace kvl
