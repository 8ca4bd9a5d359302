// safe_buf_t: a bounds-guarded read cursor over [position, end).
//
// Every read first advances the cursor; an advance that would pass the end
// calls the cursor's on-overflow callable before any byte beyond the end is
// touched. Callables are expected to throw: one that returns lets the read go
// on. The process-wide default throws BadAddressException
// "Invalid address access".
//
// The callable is held by pointer and must outlive the cursor (the callables
// in use are process-wide objects). A cursor belongs to the thread that reads
// with it; copies are independent cursors over the same bytes.
#pragma once

#include <cstddef>
#include <cstring>
#include <functional>
#include <type_traits>

namespace kvl {

class safe_buf_t {
public:
  using OnOverflow = std::function<void()>;

  // The default callable; lives for the whole process.
  static const OnOverflow& defaultOnOverflow();

  safe_buf_t(const OnOverflow* onOverflow, const std::byte* position, const std::byte* end) noexcept
      : m_onOverflow(onOverflow), m_position(position), m_end(end) {}
  safe_buf_t(const std::byte* position, const std::byte* end) noexcept
      : safe_buf_t(&defaultOnOverflow(), position, end) {}

  // Moves the position over count bytes and returns where it was.
  const std::byte* advance(std::size_t count) {
    if (count > remaining()) overflow();
    const std::byte* at = m_position;
    m_position += count;
    return at;
  }

  // A fixed-size value at the position (unaligned, copied out).
  template <typename T>
  T read() {
    static_assert(std::is_trivially_copyable_v<T>);
    T value;
    std::memcpy(&value, advance(sizeof(T)), sizeof(T));
    return value;
  }

  // Calls the on-overflow callable (for checks made outside advance).
  void overflow() const { (*m_onOverflow)(); }

  const std::byte* position() const noexcept { return m_position; }
  const std::byte* end() const noexcept { return m_end; }
  // Bytes left before the end (0 once a returning callable let the cursor pass it).
  std::size_t remaining() const noexcept {
    return m_position < m_end ? static_cast<std::size_t>(m_end - m_position) : 0;
  }
  const OnOverflow* onOverflow() const noexcept { return m_onOverflow; }

private:
  const OnOverflow* m_onOverflow;
  const std::byte* m_position;
  const std::byte* m_end;
};

}  // namespace kvl
