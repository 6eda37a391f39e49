// Draining the pull-style result source of a many-record call into one completed value. It runs
// on a call thread and touches no Python object.
#pragma once

#include <concepts>
#include <expected>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/batch.hpp"
#include "api/error.hpp"
#include "core/failure.hpp"
#include "core/panic.hpp"
#include "recorded.hpp"

namespace corvantis::binding::handle {

namespace text {
// The panic of a source that ended without the call's facts.
inline constexpr std::string_view kNoBatchFacts = "successful batch facts";
}  // namespace text

// What `take(item)` makes of every item of the source, in order, with a copy of the source's
// facts once it has ended. Every row is taken, so the input is read eagerly whatever the records
// per request, and the worker width applies. Each item is taken as it comes and released before
// the next one is pulled, so only what `take` keeps of a row outlives it. The first item that is
// an error ends the drain: what was gathered and the source are dropped and that error (with
// whatever facts it carries) is the result. A source that ended without facts is an internal
// fault and panics.
template <class T, class Take>
  requires std::invocable<Take&, T&&>
auto collected_each(api::batch::Batch<T> source, Take take)
    -> std::expected<result::Completed<std::vector<std::invoke_result_t<Take&, T&&>>>, api::error::Error> {
  using U = std::invoke_result_t<Take&, T&&>;
  std::vector<U> items;
  source.eager();
  while (auto item = source.pull()) {
    if (!*item) return core::failure(std::move(*item));
    items.push_back(take(std::move(**item)));
  }
  const api::batch::Facts* facts = source.facts();
  if (facts == nullptr) core::panic(std::string(text::kNoBatchFacts));
  return result::Completed<std::vector<U>>::of(std::move(items), *facts);
}

// Every item of the source in order, as `collected_each` gathers them.
template <class T>
std::expected<result::Completed<std::vector<T>>, api::error::Error> collected(api::batch::Batch<T> source) {
  return collected_each(std::move(source), [](T&& item) -> T { return std::move(item); });
}

}  // namespace corvantis::binding::handle
