// InlineVector<T, N>: a vector whose first N elements live inside the object.
// A page of the page caches' lookup tables has one version most of the time:
// kept inline, in the table's slot, a lookup reads it without following a
// pointer to memory allocated apart (one cache miss less per page mapped).
//
// Elements are contiguous and iterators are plain pointers; the operations
// are the subset of std::vector's that the tables use, with its meaning:
// insert and erase shift the elements after the position, push_back and
// insert may move every element (invalidating pointers to them), a move of
// the vector moves inline elements one by one and hands over heap storage.
//
// Invariants: m_size <= m_capacity; m_data points to the inline buffer
// exactly when m_capacity == N.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <new>
#include <utility>

namespace kvl {

template <typename T, std::uint32_t N = 1>
class InlineVector {
  static_assert(N > 0);

public:
  using value_type = T;
  using iterator = T*;
  using const_iterator = const T*;
  using reverse_iterator = std::reverse_iterator<T*>;
  using const_reverse_iterator = std::reverse_iterator<const T*>;

  InlineVector() noexcept : m_data(inlineData()) {}
  InlineVector(const InlineVector&) = delete;
  InlineVector& operator=(const InlineVector&) = delete;
  InlineVector(InlineVector&& other) noexcept : m_data(inlineData()) { take(other); }
  InlineVector& operator=(InlineVector&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  ~InlineVector() { release(); }

  T* begin() noexcept { return m_data; }
  T* end() noexcept { return m_data + m_size; }
  const T* begin() const noexcept { return m_data; }
  const T* end() const noexcept { return m_data + m_size; }
  reverse_iterator rbegin() noexcept { return reverse_iterator(end()); }
  reverse_iterator rend() noexcept { return reverse_iterator(begin()); }
  const_reverse_iterator rbegin() const noexcept { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const noexcept { return const_reverse_iterator(begin()); }

  std::size_t size() const noexcept { return m_size; }
  bool empty() const noexcept { return m_size == 0; }
  T& operator[](std::size_t i) noexcept { return m_data[i]; }
  const T& operator[](std::size_t i) const noexcept { return m_data[i]; }
  T& front() noexcept { return m_data[0]; }
  const T& front() const noexcept { return m_data[0]; }
  T& back() noexcept { return m_data[m_size - 1]; }
  const T& back() const noexcept { return m_data[m_size - 1]; }

  // insert at the end, without its shifting branch.
  void push_back(T value) {
    if (m_size == m_capacity) reallocate(m_capacity * 2);
    ::new (static_cast<void*>(m_data + m_size)) T(std::move(value));
    ++m_size;
  }

  // Inserts before `pos`; the position of the new element.
  T* insert(const T* pos, T value) {
    const std::size_t at = static_cast<std::size_t>(pos - m_data);
    assert(at <= m_size);
    if (m_size == m_capacity) reallocate(m_capacity * 2);
    if (at == m_size) {
      ::new (static_cast<void*>(m_data + m_size)) T(std::move(value));
    } else {
      ::new (static_cast<void*>(m_data + m_size)) T(std::move(m_data[m_size - 1]));
      std::move_backward(m_data + at, m_data + m_size - 1, m_data + m_size);
      m_data[at] = std::move(value);
    }
    ++m_size;
    return m_data + at;
  }

  T* erase(const T* pos) { return erase(pos, pos + 1); }

  // Erases [first, last); the position after the erased ones.
  T* erase(const T* first, const T* last) {
    T* const from = m_data + (first - m_data);
    T* const to = m_data + (last - m_data);
    assert(m_data <= from && from <= to && to <= end());
    if (from == to) return from;
    T* const new_end = std::move(to, end(), from);
    std::destroy(new_end, end());
    m_size = static_cast<std::uint32_t>(new_end - m_data);
    return from;
  }

  void clear() noexcept {
    std::destroy(begin(), end());
    m_size = 0;
  }

private:
  T* inlineData() noexcept { return std::launder(reinterpret_cast<T*>(m_inline)); }
  bool isInline() noexcept { return m_capacity == N; }

  void reallocate(std::uint32_t capacity) {
    T* data = static_cast<T*>(::operator new(sizeof(T) * capacity, std::align_val_t{alignof(T)}));
    std::uninitialized_move(begin(), end(), data);
    std::destroy(begin(), end());
    if (!isInline()) ::operator delete(m_data, std::align_val_t{alignof(T)});
    m_data = data;
    m_capacity = capacity;
  }

  // Leaves the vector empty and inline.
  void release() noexcept {
    clear();
    if (!isInline()) ::operator delete(m_data, std::align_val_t{alignof(T)});
    m_data = inlineData();
    m_capacity = N;
  }

  // From the empty inline state: takes other's elements, leaving it empty.
  void take(InlineVector& other) noexcept {
    if (other.isInline()) {
      std::uninitialized_move(other.begin(), other.end(), m_data);
      m_size = other.m_size;
      other.clear();
      return;
    }
    m_data = other.m_data;
    m_size = other.m_size;
    m_capacity = other.m_capacity;
    other.m_data = other.inlineData();
    other.m_size = 0;
    other.m_capacity = N;
  }

  T* m_data;
  std::uint32_t m_size = 0;
  std::uint32_t m_capacity = N;
  alignas(T) unsigned char m_inline[sizeof(T) * N];
};

}  // namespace kvl
