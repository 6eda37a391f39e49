// Panic containment at the public door: a panic below it becomes the public defect, never an
// exception that unwinds into the caller.
#pragma once

#include <expected>
#include <functional>
#include <string_view>
#include <type_traits>

#include "api/error.hpp"

namespace corvantis::api::panic {

inline constexpr std::string_view kPanicked = "the engine panicked below the public door";

// The defect "defect: the engine panicked below the public door".
error::Error panicked();

// Runs the body; a panic inside it (any exception that escapes) becomes `panicked()`. The body
// returns `std::expected<T, error::Error>`, which is handed back as it is.
template <class Body>
auto contained(Body&& body) noexcept -> std::invoke_result_t<Body> {
  using Result = std::invoke_result_t<Body>;
  static_assert(std::is_same_v<typename Result::error_type, error::Error>, "a contained body returns the public error");
  try {
    return std::invoke(std::forward<Body>(body));
  } catch (...) {
    // Building the defect allocates; were that to fail too, nothing is left to report with.
    try {
      return Result(std::unexpect, panicked());
    } catch (...) {
      std::terminate();
    }
  }
}

}  // namespace corvantis::api::panic
