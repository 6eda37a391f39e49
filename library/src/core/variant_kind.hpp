// Types whose `kind()` is the index of their variant keep an enum that names each alternative in
// the variant's order. `names_alternative` checks one name against its alternative at compile
// time and `names_every_alternative` the count, so that reordering or extending the variant or
// the enum fails to build instead of silently changing what `kind()` reports.
#pragma once

#include <cstddef>
#include <type_traits>
#include <variant>

namespace corvantis::core::variant_kind {

template <class Variant, auto kind, class Alternative>
inline constexpr bool names_alternative =
    std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(kind), Variant>, Alternative>;

// `last` is the enum's last name.
template <class Variant, auto last>
inline constexpr bool names_every_alternative = static_cast<std::size_t>(last) + 1 == std::variant_size_v<Variant>;

}  // namespace corvantis::core::variant_kind
