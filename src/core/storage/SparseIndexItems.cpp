/*
 * Packs an item into its 12-byte stored form, checking the storage page number first.
 */
#include "core/storage/SparseIndexItems.hpp"

#include "core/utils/Exception.hpp"

namespace kvl {

SI_CompressedItem::SI_CompressedItem(const BlockHeader&, const SI_Item& item) {
  if (item.m_storage_page_num > kMaxStoragePageNum) {
    THROWF(InputException) << "storage page number " << item.m_storage_page_num << " is too large";
  }
  // Storage page 0x123456789 puts 0x1 in the word's low byte and 0x23456789 in the low part.
  setWord(keyWord(item.m_page_num, item.m_state_num) | (item.m_storage_page_num >> 32));
  setLow(static_cast<std::uint32_t>(item.m_storage_page_num));
}

}  // namespace kvl
