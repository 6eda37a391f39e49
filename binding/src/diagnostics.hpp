// Python-side conversions whose failure the caller words itself.
#pragma once

#include <string_view>
#include <utility>

#include "errors.hpp"
#include "py.hpp"

namespace corvantis::binding::diagnostics {

namespace text {
inline constexpr std::string_view kCache = "cache is a folder path, False for no cache, or True for the default folder";
}  // namespace text

// The value of a conversion that succeeded. A failed one's Python error is dropped (at
// diagnostics depth 0, never chained) and the `UsageError` of the `cache` setting takes its place.
template <class T>
py::Result<T> host_error(py::Result<T> converted) noexcept {
  if (converted) return converted;
  { [[maybe_unused]] const py::Exc dropped = std::move(converted.error()); }
  return std::unexpected(raise(api::error::Kind::Usage, text::kCache, false));
}

}  // namespace corvantis::binding::diagnostics
