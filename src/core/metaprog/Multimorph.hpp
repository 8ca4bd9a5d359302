// Multimorph<Interface, Alternatives...>: holds exactly one object of one of
// a fixed list of alternative types, behind an untyped shared pointer, and
// turns it into an `Interface` (a table of type-erased operations) with the
// builder of its alternative. The alternative's index in the list is its
// type index; -1 while nothing is held (the null state).
//
//   - `init<Alt>(args...)` leaves the null state (or replaces the current
//     alternative); the owner decides when that is allowed;
//   - `morphTo<Alt>(args...)` requires an initialised instance: it builds the
//     new alternative, releases the old object (whatever that object owns
//     elsewhere, persisted records for instance, is not touched: freeing it
//     is the owner's business) and returns the new interface;
//   - `morphToWithCopy<Alt, From>(make)` builds the new alternative from the
//     current one, which must be a `From`, by `make(const From&)`.
// An owner that must free what the old alternative owns keeps a reference
// to it (a copy of its Interface, say) across the morph and frees it after:
// the new alternative is then built before anything of the old one goes.
// Both morphs throw InternalException "Multimorph instance has not been
// initialized, internal error" on a null instance, before anything is built.
//
// Builders: one function per alternative, in list order, each turning a
// shared pointer to an alternative of its type into that alternative's
// Interface; given at construction.
//
// Thread safety: none; one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include "core/utils/Exception.hpp"

namespace kvl {

// A new T (constructed from the arguments) owned by an untyped shared
// pointer whose deleter destroys it as a T.
template <typename T, typename... Args>
std::shared_ptr<void> make_shared_void(Args&&... args) {
  return std::shared_ptr<void>(std::make_shared<T>(std::forward<Args>(args)...));
}

namespace metaprog {

// The index of T in the list Ts (a compile error when absent).
template <typename T, typename... Ts>
struct index_of;

template <typename T, typename... Ts>
struct index_of<T, T, Ts...> : std::integral_constant<std::int32_t, 0> {};

template <typename T, typename U, typename... Ts>
struct index_of<T, U, Ts...> : std::integral_constant<std::int32_t, 1 + index_of<T, Ts...>::value> {};

}  // namespace metaprog

template <typename Interface, typename... Alternatives>
class Multimorph {
public:
  static constexpr std::size_t kCount = sizeof...(Alternatives);
  using Builder = Interface (*)(const std::shared_ptr<void>&);
  using Builders = std::array<Builder, kCount>;

  template <typename Alt>
  static constexpr std::int32_t indexOf = metaprog::index_of<Alt, Alternatives...>::value;

  explicit Multimorph(const Builders& builders) noexcept : m_builders(builders) {}

  std::int32_t getTypeIndex() const noexcept { return m_type_index; }
  bool isNull() const noexcept { return m_type_index < 0; }

  // The current alternative; requires it to be an Alt.
  template <typename Alt>
  Alt& get() const noexcept {
    return *static_cast<Alt*>(m_object.get());
  }

  void requireInitialised() const {
    if (m_type_index < 0) THROWF(InternalException) << "Multimorph instance has not been initialized, internal error";
  }

  template <typename Alt, typename... Args>
  Interface init(Args&&... args) {
    return replace<Alt>(make_shared_void<Alt>(std::forward<Args>(args)...));
  }

  template <typename Alt, typename... Args>
  Interface morphTo(Args&&... args) {
    requireInitialised();
    return init<Alt>(std::forward<Args>(args)...);
  }

  template <typename Alt, typename From, typename Make>
  Interface morphToWithCopy(Make&& make) {
    requireInitialised();
    if (m_type_index != indexOf<From>) {
      THROWF(InternalException) << "Multimorph: the current alternative is not the one to copy from, internal error";
    }
    return replace<Alt>(make_shared_void<Alt>(make(get<From>())));
  }

private:
  template <typename Alt>
  Interface replace(std::shared_ptr<void> object) {
    constexpr std::int32_t index = indexOf<Alt>;
    Interface result = m_builders[index](object);
    m_object = std::move(object);
    m_type_index = index;
    return result;
  }

  std::shared_ptr<void> m_object;
  std::int32_t m_type_index = -1;
  Builders m_builders;
};

}  // namespace kvl
