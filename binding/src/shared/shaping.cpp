/*
 * Turns the core's judgments and annotated values into Python objects. `judgment` and `annotated`
 * each dispatch on the held alternative with `std::visit` and share the small builders for
 * decisions, choices, scores and tag lists; only `annotated` adds the nested failure dict.
 * `annotated_list` maps rows through `annotated`, and `detail_value` picks between the details'
 * JSON text and the judgment. Every builder returns a `py::Result`, and each caller returns the
 * first failed result at once instead of going on.
 */
#include "shared/shaping.hpp"

#include <type_traits>
#include <utility>
#include <variant>

#include "core/failure.hpp"
#include "core/reply.hpp"

namespace corvantis::binding::handle {

namespace {

// The fixed texts of a failed annotation.
namespace text {
inline constexpr const char* kFailed = "failed";
inline constexpr const char* kKind = "kind";
inline constexpr const char* kCause = "cause";
inline constexpr std::string_view kBackend = "backend";
}  // namespace text

// A decision: yes `True`, no `False`, undecided `None`.
py::Result<py::Ref> decision(bool yes, bool no) {
  // `yes` is tested first, so it would win if both flags were set; the callers pass conditions
  // that exclude each other, and when neither holds the result is None.
  if (yes) return py::Ref::borrow(Py_True);
  if (no) return py::Ref::borrow(Py_False);
  return py::Ref::borrow(Py_None);
}

py::Result<py::Ref> choice(const std::optional<std::string>& label) {
  // An absent label, meaning nothing was chosen, becomes None rather than an empty str.
  if (!label) return py::Ref::borrow(Py_None);
  return py::text(*label);
}

py::Result<py::Ref> score(double value) { return py::checked(PyFloat_FromDouble(value)); }

py::Result<py::Ref> tags(const std::vector<std::string>& labels) {
  // The list is made at its full length first, and each slot is then filled in stored order, so
  // the labels keep their order.
  py::Result<py::Ref> list = py::list(labels.size());
  if (!list) return list;
  for (std::size_t at = 0; at < labels.size(); ++at) {
    py::Result<py::Ref> label = py::text(labels[at]);
    if (!label) return label;
    // `PyList_SET_ITEM` takes over the reference it is given, so the label's Ref releases
    // ownership rather than keeping its own reference.
    PyList_SET_ITEM(list->get(), static_cast<Py_ssize_t>(at), label->release());
  }
  return list;
}

// {"failed": {"kind": "backend", "cause": <name>}}.
py::Result<py::Ref> failed(core::reply::BackendFailureCause cause) {
  // The inner dict is built and filled before the outer one exists. For example, a cause named X
  // gives {"failed": {"kind": "backend", "cause": "X"}}.
  py::Result<py::Ref> inner = py::dict();
  if (!inner) return inner;
  py::Result<py::Ref> kind = py::text(text::kBackend);
  if (!kind) return kind;
  if (auto set = py::set_item(inner->get(), text::kKind, kind->get()); !set) return core::failure(std::move(set));
  py::Result<py::Ref> name = py::text(core::reply::name(cause));
  if (!name) return name;
  if (auto set = py::set_item(inner->get(), text::kCause, name->get()); !set) return core::failure(std::move(set));
  py::Result<py::Ref> outer = py::dict();
  if (!outer) return outer;
  if (auto set = py::set_item(outer->get(), text::kFailed, inner->get()); !set) return core::failure(std::move(set));
  return outer;
}

}  // namespace

py::Result<py::Ref> judgment(const api::results::Judgment& value) noexcept {
  using api::results::Judgment;
  return std::visit(
      [](const auto& held) -> py::Result<py::Ref> {
        using Held = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<Held, Judgment::Decide>) {
          // Only the verdicts Yes and No map to True and False; any other verdict yields None.
          return decision(held.verdict == Judgment::Verdict::Yes, held.verdict == Judgment::Verdict::No);
        } else if constexpr (std::is_same_v<Held, Judgment::Choice>) {
          return choice(held.label);
        } else if constexpr (std::is_same_v<Held, Judgment::Score>) {
          return score(held.score);
        } else {
          // This last branch covers the one alternative left, the tags.
          return tags(held.labels);
        }
      },
      value.v);
}

py::Result<py::Ref> annotated(const api::annotated::Annotated& value) noexcept {
  using api::annotated::Annotated;
  return std::visit(
      [](const auto& held) -> py::Result<py::Ref> {
        using Held = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<Held, Annotated::Decision>) {
          // Decision byte 0 is True and 1 is False; any other byte, such as 2, falls through to
          // None.
          return decision(held.value == 0, held.value == 1);
        } else if constexpr (std::is_same_v<Held, Annotated::Choice>) {
          return choice(held.option);
        } else if constexpr (std::is_same_v<Held, Annotated::Score>) {
          return score(held.value);
        } else if constexpr (std::is_same_v<Held, Annotated::Tags>) {
          return tags(held.labels);
        } else {
          // The remaining alternative is the backend failure, shaped with its cause's name.
          return failed(held.cause);
        }
      },
      value.v);
}

py::Result<py::Ref> annotated_list(const std::vector<AnnotatedValue>& values) noexcept {
  py::Result<py::Ref> list = py::list(values.size());
  if (!list) return list;
  for (std::size_t at = 0; at < values.size(); ++at) {
    // An empty optional is a row without a value and becomes None; otherwise the row goes through
    // `annotated`.
    py::Result<py::Ref> value = values[at] ? annotated(*values[at]) : py::Ref::borrow(Py_None);
    if (!value) return value;
    PyList_SET_ITEM(list->get(), static_cast<Py_ssize_t>(at), value->release());
  }
  return list;
}

py::Result<py::Ref> detail_value(std::string_view verb, api::results::Details details) noexcept {
  // The comparison is exact, so any other spelling of the verb takes the judgment path.
  if (verb == kDetailsVerb) return py::text(details.to_json());
  return judgment(details.judgment);
}

}  // namespace corvantis::binding::handle
