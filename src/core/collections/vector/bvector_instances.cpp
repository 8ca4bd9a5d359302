// The block vector instances whose item types live with the foundations:
// byte arrays and field masks (std::byte), string-pool keys (u32), 64-bit
// words and pointer blocks (u64), and (u8, u32) pairs.
#include <cstddef>
#include <cstdint>
#include <utility>

#include "core/collections/vector/v_bvector.hpp"

namespace kvl {

template struct BlockFactory<std::byte>;
template struct BlockFactory<std::uint32_t>;
template struct BlockFactory<std::uint64_t>;
template struct BlockFactory<std::pair<unsigned char, unsigned int>>;
template class v_bvector<std::byte>;
template class v_bvector<std::uint32_t>;
template class v_bvector<std::uint64_t>;
template class v_bvector<std::pair<unsigned char, unsigned int>>;

}  // namespace kvl
