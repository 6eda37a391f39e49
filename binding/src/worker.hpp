// What every error that crosses a call thread offers the call-thread machinery.
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/error.hpp"
#include "api/results/call.hpp"
#include "failure.hpp"
#include "py.hpp"

namespace corvantis::binding::worker {

using Facts = api::results::call::Facts;

// The operations of one error type, specialised by each type:
//   facts        a copy of the call facts the error carries, or none (no GIL needed)
//   failure      the failure triple (no GIL needed)
//   raised       the Python exception for the error (GIL held)
//   unaccounted  the error, given the facts of the call's own tally (no GIL needed)
template <class E>
struct Operations;

template <class E>
concept WorkerError = requires(const E& error, E owned, Facts facts) {
  { Operations<E>::facts(error) } -> std::same_as<std::optional<Facts>>;
  { Operations<E>::failure(error) } -> std::same_as<Failure>;
  { Operations<E>::raised(error) } -> std::same_as<py::Exc>;
  { Operations<E>::unaccounted(std::move(owned), std::move(facts)) } -> std::same_as<E>;
};

template <WorkerError E>
std::optional<Facts> facts(const E& error) {
  return Operations<E>::facts(error);
}
template <WorkerError E>
Failure failure(const E& error) {
  return Operations<E>::failure(error);
}
template <WorkerError E>
py::Exc raised(const E& error) {
  return Operations<E>::raised(error);
}
template <WorkerError E>
E unaccounted(E error, Facts facts) {
  return Operations<E>::unaccounted(std::move(error), std::move(facts));
}

// The public error: its own facts and failure, `raised` of the module body, and `unaccounted`
// that returns it unchanged (the tally's facts are dropped).
template <>
struct Operations<api::error::Error> {
  static std::optional<Facts> facts(const api::error::Error& error);
  static Failure failure(const api::error::Error& error);
  static py::Exc raised(const api::error::Error& error);
  static api::error::Error unaccounted(api::error::Error error, Facts facts);
};

}  // namespace corvantis::binding::worker
