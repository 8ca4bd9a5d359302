#include "core/utils/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <random>

namespace kvl {

std::uint64_t randomU64() {
  // 64 bits straight from the kernel's random source: one system call, where
  // building a random device and seeding a generator for every identifier
  // cost some 40 microseconds.
  std::uint64_t value = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&value);
  std::size_t got = 0;
  while (got < sizeof(value)) {
    const ssize_t n = ::getrandom(bytes + got, sizeof(value) - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  if (got == sizeof(value)) return value;
  // No getrandom (an old kernel): two 32-bit draws of the random device, so
  // that identifiers range over all 64 bits.
  std::random_device device;
  return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

}  // namespace kvl
