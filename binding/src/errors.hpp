// The binding's exception family, and how every failure leaves the binding: as an
// instance of the class of its kind, made with the message as its only argument and carrying
// `kind` and `retryable`. Every C entry point is a `boundary` (nothing unwinds into the
// interpreter); the engine-facing ones run their body under `guard`.
#pragma once

#include <array>
#include <exception>
#include <functional>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "api/error.hpp"
#include "py.hpp"

namespace corvantis::binding {

// The fixed texts of the guard.
namespace text {
inline constexpr std::string_view kPanicked = "the Python binding panicked";
// The defect a panic in the binding becomes.
inline constexpr std::string_view kPanickedDefect = "defect: the Python binding panicked";
static_assert(kPanickedDefect.starts_with(api::error::kDefectPrefix) &&
              kPanickedDefect.substr(api::error::kDefectPrefix.size()) == kPanicked);
}  // namespace text

// The six kinds, in code order: each has its own class, and the module adds them in this order.
inline constexpr std::array kKinds = {api::error::Kind::Usage,    api::error::Kind::Backend,
                                      api::error::Kind::Local,    api::error::Kind::Cancelled,
                                      api::error::Kind::Deadline, api::error::Kind::Defect};

// `CorvantisError`, the base of the family, made on first use (once per process). Its
// `__reduce__` and `__setstate__`, which every class of the family inherits, pickle an exception
// with its class, arguments and instance attributes; read-only mappings come back read-only, a
// mapping or tuple that holds no other and recurs is carried once and comes back shared, and a
// `CompletionReceipt` comes back as None. Its `__copy__` and `__deepcopy__` keep the receipt
// itself.
py::Result<py::Ref> corvantis_error() noexcept;

// The class of a kind, made on first use (once per process): `UsageError`, `BackendError`,
// `LocalError`, `Cancelled`, `DeadlineError` or `DefectError`. Only making `Cancelled` can fail.
py::Result<py::Ref> class_of(api::error::Kind kind) noexcept;

// The exception to raise for a failure: an instance of the kind's class made with `message` as
// its only argument, with the attributes `kind` (the kind's name) and `retryable`. When making
// it fails, that failure is returned in its place.
py::Exc raise(api::error::Kind kind, std::string_view message, bool retryable) noexcept;

// The exception for a public error: `raise` of its kind, message and retryable flag, with its
// call facts as `facts` when it carries them (a failure to convert or set them is dropped).
py::Exc raised(const api::error::Error& error) noexcept;

namespace detail {
// Runs `run(context)` one diagnostics level deeper (an engine scope, installing the diagnostic
// panic hook first); gives false when it panicked. The depth is restored on every path.
bool run_in_engine_scope(void (*run)(void*), void* context) noexcept;
// `raise` of the defect a panic in the binding becomes. An error left pending by the panicking
// code is dropped first.
py::Exc panicked() noexcept;
}  // namespace detail

// Runs an entry point's body in an engine scope with panics contained. The body gives a
// `py::Result<T>`, handed back unchanged; a panic (any exception that escapes the body) drops
// what the body built and becomes `DefectError` "defect: the Python binding panicked", not
// retryable. Nothing is printed for it: the diagnostics depth is above 0 while the body runs.
template <class Body>
auto guard(Body&& body) noexcept -> std::invoke_result_t<Body&> {
  using Result = std::invoke_result_t<Body&>;
  std::optional<Result> result;
  auto run = [&] { result.emplace(std::invoke(body)); };
  const bool finished =
      detail::run_in_engine_scope([](void* context) { (*static_cast<decltype(run)*>(context))(); }, &run);
  if (finished && result) return std::move(*result);
  return Result(std::unexpect, detail::panicked());
}

namespace detail {

// What a C entry point returns for a body's success value.
template <class T>
struct CReturn;
// A new object, or null with an exception set.
template <>
struct CReturn<py::Ref> {
  static PyObject* success(py::Ref value) noexcept { return value.release(); }
  static PyObject* failure() noexcept { return nullptr; }
};
// 0, or -1 with an exception set.
template <>
struct CReturn<void> {
  static int failure() noexcept { return -1; }
};
// 1 or 0, or -1 with an exception set.
template <>
struct CReturn<bool> {
  static int success(bool value) noexcept { return value ? 1 : 0; }
  static int failure() noexcept { return -1; }
};

}  // namespace detail

// The boundary of a C entry point (method, getter, slot, `tp_new`, module function): runs the
// body, which gives a `py::Result` of a `py::Ref`, `void` or `bool`, and turns it into the C
// return. A failure is restored as the pending exception; any C++ exception becomes
// `DefectError` "defect: the Python binding panicked". Nothing unwinds out of it.
template <class Body>
auto boundary(Body&& body) noexcept {
  using Value = typename std::invoke_result_t<Body&>::value_type;
  using C = detail::CReturn<Value>;
  try {
    auto result = std::invoke(body);
    if (result) {
      if constexpr (std::is_void_v<Value>) {
        return 0;
      } else {
        return C::success(std::move(*result));
      }
    }
    std::move(result.error()).restore();
    return C::failure();
  } catch (...) {
    py::park_if_unwound();
  }
  // The defect is made once the handler is left.
  detail::panicked().restore();
  return C::failure();
}

// A C entry point whose body runs under `guard`.
template <class Body>
auto guarded(Body&& body) noexcept {
  return boundary([&body] { return guard(body); });
}

}  // namespace corvantis::binding
