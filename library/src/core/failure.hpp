// Passing a failure on: a function that meets a failed `std::expected` and fails with the same
// error (or one its own error type is built from) returns `core::failure(std::move(result))`.
#pragma once

#include <expected>
#include <utility>

namespace corvantis::core {

// The error `result` holds, moved out; `result` must hold an error.
template <class T, class E>
std::unexpected<E> failure(std::expected<T, E>&& result) {
  return std::unexpected<E>(std::move(result).error());
}

// The error `result` holds, copied; `result` must hold an error.
template <class T, class E>
std::unexpected<E> failure(const std::expected<T, E>& result) {
  return std::unexpected<E>(result.error());
}

}  // namespace corvantis::core
