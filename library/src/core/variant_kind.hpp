// Types whose `kind()` is the index of their variant keep an enum that names each alternative in
// the variant's order. `names_alternative` checks one name against its alternative at compile
// time and `names_every_alternative` the count, so that reordering or extending the variant or
// the enum fails to build instead of silently changing what `kind()` reports.
//
// `Kinded` is the shape such an error shares: a struct of the kinds (its alternatives, their
// `Variant` and the `Kind` enum) is declared first, and the error derives from `Kinded` of it,
// inheriting its constructor and adding its own `message()`:
//
//   struct FooErrorKinds { struct A {...}; struct B {...}; using Variant = ...; enum class Kind ...; };
//   class FooError : public variant_kind::Kinded<FooErrorKinds> {
//    public:
//     using Kinded::Kinded;
//     std::string message() const;
//   };
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>
#include <variant>

namespace corvantis::core::variant_kind {

template <class Variant, auto kind, class Alternative>
inline constexpr bool names_alternative =
    std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(kind), Variant>, Alternative>;

// `last` is the enum's last name.
template <class Variant, auto last>
inline constexpr bool names_every_alternative = static_cast<std::size_t>(last) + 1 == std::variant_size_v<Variant>;

// One of the alternatives of `Kinds::Variant`, built implicitly from any of them; `kind()` names
// the one held. The kinds' own names (`Kinds::Kind`, each alternative) are reached through it.
template <class Kinds>
class Kinded : public Kinds {
 public:
  using Variant = typename Kinds::Variant;
  using Kind = typename Kinds::Kind;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  Kinded(V&& value) : value_(std::forward<V>(value)) {}  // NOLINT: implicit by design

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  const Variant& value() const { return value_; }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value_);
  }

  friend bool operator==(const Kinded& a, const Kinded& b) { return a.value_ == b.value_; }

 protected:
  Variant value_;
};

}  // namespace corvantis::core::variant_kind
