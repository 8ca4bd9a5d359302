/*
 * Checks that a persisted record is not newer than the code measuring it, before any member is
 * added, and instantiates the two chain forms the header declares extern.
 */
#include "core/serialization/SafeSize.hpp"

#include "core/utils/Exception.hpp"

namespace kvl::Foundation {

SafeSizeBase::SafeSizeBase(std::uint64_t size, std::uint16_t memberVersion, std::uint16_t objectVersion,
                           std::uint16_t implVersion)
    : size(size), memberVersion(memberVersion), objectVersion(objectVersion) {
  // Equal versions pass; implVersion 0 therefore accepts only records of version 0.
  if (implVersion < objectVersion) {
    THROWF(InternalException) << "critical internal error - object version invalid!!! "
                              << "Precondition mode, impl version: " << implVersion
                              << "; obj version: " << objectVersion;
  }
}

template class SafeSizeChain<const std::byte*>;
template class SafeSizeChain<safe_buf_t>;

}  // namespace kvl::Foundation

