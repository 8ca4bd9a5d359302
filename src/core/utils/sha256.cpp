/*
 * Computes SHA-256 digests and sorts runs of fixed-size blobs in place. A context on the stack
 * collects input in a 64-byte block and folds each full block into eight state words; final pads
 * the rest, appends the message length and writes the state out big-endian. A context serves one
 * message: its updates come first, then a single final. The blob view checks its length on
 * construction, so sorting can rely on whole blobs.
 */
#include "core/utils/sha256.hpp"

#include "core/utils/Exception.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace kvl {

namespace {

constexpr std::array<std::uint32_t, 64> kRoundConstants = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr std::array<std::uint32_t, 8> kInitialState = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

// `n` must lie between 1 and 31, since a shift by 0 on one side would mean a shift by 32 on the
// other, which is undefined.
constexpr std::uint32_t rotr(std::uint32_t x, int n) noexcept { return (x >> n) | (x << (32 - n)); }

class Sha256Context {
public:
  void update(const std::uint8_t* data, std::size_t length) noexcept {
    for (std::size_t i = 0; i < length; ++i) {
      m_block[m_blockBytes++] = data[i];
      if (m_blockBytes == 64) {
        compress();
        m_bitCount += 512;
        m_blockBytes = 0;
      }
    }
  }

  void final(std::uint8_t* digest) noexcept {
    // Taken before the 0x80 marker is added, so the padding does not count towards the message
    // length. update leaves at most 63 bytes in the block, so the marker always fits.
    const std::uint32_t messageBytes = m_blockBytes;
    m_block[m_blockBytes++] = 0x80;
    // No room left for the 8-byte length: it goes into one more block.
    if (m_blockBytes > 56) {
      // A remainder of 55 bytes plus the marker reaches 56 and still fits one block; a remainder
      // of 56 reaches 57 and takes this path, leaving the next block to hold only zeros and the
      // length.
      std::fill(m_block.begin() + m_blockBytes, m_block.end(), 0);
      compress();
      m_blockBytes = 0;
    }
    std::fill(m_block.begin() + m_blockBytes, m_block.begin() + 56, 0);
    // Until now the count covers full blocks only. A 70-byte message has 512 bits counted and 6
    // bytes left, which makes 512 + 48 = 560.
    m_bitCount += 8ULL * messageBytes;
    for (int i = 0; i < 8; ++i) {
      m_block[56 + i] = static_cast<std::uint8_t>(m_bitCount >> (56 - 8 * i));
    }
    compress();
    for (int w = 0; w < 8; ++w) {
      for (int i = 0; i < 4; ++i) {
        digest[4 * w + i] = static_cast<std::uint8_t>(m_state[w] >> (24 - 8 * i));
      }
    }
  }

private:
  // Folds the 64 bytes of m_block into m_state. It leaves m_blockBytes and m_bitCount alone, so
  // the caller resets or advances them.
  void compress() noexcept {
    std::array<std::uint32_t, 64> w;
    for (int i = 0; i < 16; ++i) {
      w[i] = (std::uint32_t{m_block[4 * i]} << 24) | (std::uint32_t{m_block[4 * i + 1]} << 16) |
             (std::uint32_t{m_block[4 * i + 2]} << 8) | std::uint32_t{m_block[4 * i + 3]};
    }
    // Each further word depends on words up to 16 places back, so they must be filled in ascending
    // order. The sums wrap modulo 2^32, as the algorithm requires.
    for (int i = 16; i < 64; ++i) {
      const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }

    std::uint32_t a = m_state[0], b = m_state[1], c = m_state[2], d = m_state[3];
    std::uint32_t e = m_state[4], f = m_state[5], g = m_state[6], h = m_state[7];
    for (int i = 0; i < 64; ++i) {
      const std::uint32_t S1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
      const std::uint32_t ch = (e & f) ^ (~e & g);
      const std::uint32_t t1 = h + S1 + ch + kRoundConstants[i] + w[i];
      const std::uint32_t S0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
      const std::uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
      const std::uint32_t t2 = S0 + maj;
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    // The rounds worked on copies because the state from before the block is still needed here: it
    // is added to their result, which chains the blocks together.
    m_state[0] += a;
    m_state[1] += b;
    m_state[2] += c;
    m_state[3] += d;
    m_state[4] += e;
    m_state[5] += f;
    m_state[6] += g;
    m_state[7] += h;
  }

  std::array<std::uint8_t, 64> m_block{};
  // Below 64 between calls of update, which empties the block as soon as it fills.
  std::uint32_t m_blockBytes = 0;
  std::uint64_t m_bitCount = 0;  // message bits already compressed
  std::array<std::uint32_t, 8> m_state = kInitialState;
};

}  // namespace

void sha256(const void* data, std::size_t length, std::uint8_t* digest) noexcept {
  Sha256Context context;
  context.update(static_cast<const std::uint8_t*>(data), length);
  context.final(digest);
}

void appendSha256(std::span<const std::uint8_t> range, std::vector<std::uint8_t>& out) {
  // A local buffer, because growing `out` may reallocate it and leave `range` dangling when it
  // points inside.
  std::uint8_t digest[kSha256DigestSize];
  sha256(range.data(), range.size(), digest);
  out.insert(out.end(), digest, digest + kSha256DigestSize);
}

template <std::size_t N>
BlobSequence<N>::BlobSequence(std::uint8_t* begin, std::uint8_t* end) : m_begin(begin) {
  const auto length = static_cast<std::size_t>(end - begin);
  if (length % N != 0) {
    THROWF(InternalException) << "Invalid size of the byte sequence";
  }
  // An empty range passes the check and gives 0 blobs, for which sort does nothing.
  m_count = length / N;
}

template <std::size_t N>
void BlobSequence<N>::sort() {
  // The blobs are few (the children of one iterator): sorting copies is
  // simpler than a swapping iterator over the raw bytes. Equal blobs are
  // identical, so the order of the result is fully determined.
  std::vector<std::array<std::uint8_t, N>> blobs(m_count);
  for (std::size_t i = 0; i < m_count; ++i) {
    std::memcpy(blobs[i].data(), (*this)[i], N);
  }
  std::sort(blobs.begin(), blobs.end());
  for (std::size_t i = 0; i < m_count; ++i) {
    std::memcpy((*this)[i], blobs[i].data(), N);
  }
}

// The member definitions are visible only in this source file, so another blob size needs its own
// instantiation here or its users will not link.
template class BlobSequence<32>;

void sortBlobs32(std::span<std::uint8_t> bytes) {
  BlobSequence<32>(bytes.data(), bytes.data() + bytes.size()).sort();
}

}  // namespace kvl
