/*
 * Converts core annotation values into their public form: a decision's optional yes becomes a
 * numeric code, choices and tags keep their labels, scores keep their level, and a failed value
 * keeps only its backend cause.
 */
#include "api/annotated.hpp"

#include <type_traits>

namespace corvantis::api::annotated {

namespace {

Annotated annotated(core::answer::Value value) {
  return std::visit(
      [](auto&& x) -> Annotated {
        using V = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<V, core::answer::Value::Decision>) {
          // An absent answer gives 2, yes gives 0 and no gives 1, matching the codes documented on
          // Annotated::Decision.
          const std::uint8_t code = !x.yes ? 2 : (*x.yes ? 0 : 1);
          return Annotated{Annotated::Decision{code}};
        } else if constexpr (std::is_same_v<V, core::answer::Value::Choice>) {
          return Annotated{Annotated::Choice{std::move(x.label)}};
        } else if constexpr (std::is_same_v<V, core::answer::Value::Tags>) {
          return Annotated{Annotated::Tags{std::move(x.labels)}};
        } else {
          return Annotated{Annotated::Score{x.level}};
        }
      },
      std::move(value.v));
}

}  // namespace

NamedAnnotation NamedAnnotation::of(std::pair<std::string, core::result::AnnotatedValue> member) {
  // Both the name and the value are moved out, so the member passed in is consumed.
  if (auto* value = std::get_if<core::answer::Value>(&member.second)) {
    return NamedAnnotation{std::move(member.first), annotated(std::move(*value))};
  }
  return NamedAnnotation{std::move(member.first),
                         Annotated{Annotated::Failed{std::get<core::reply::FailedValue>(member.second).cause}}};
}

}  // namespace corvantis::api::annotated
