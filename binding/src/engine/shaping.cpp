/*
 * Turns a core judgment into its Python value by visiting the variant's four alternatives, and
 * picks between that value and the details' JSON text for `ask`. Each branch returns either a
 * borrowed singleton or a new object, or the Python error of a failed allocation.
 */
#include "engine/shaping.hpp"

#include <type_traits>
#include <utility>
#include <variant>

namespace corvantis::binding::engine {

py::Result<py::Ref> judgment(const api::results::Judgment& value) noexcept {
  using api::results::Judgment;
  return std::visit(
      [](const auto& held) -> py::Result<py::Ref> {
        using Held = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<Held, Judgment::Decide>) {
          // An undecided verdict breaks out of the switch to the `None` return below, as would any
          // verdict value the switch does not name.
          switch (held.verdict) {
            case Judgment::Verdict::Yes:
              return py::Ref::borrow(Py_True);
            case Judgment::Verdict::No:
              return py::Ref::borrow(Py_False);
            case Judgment::Verdict::Undecided:
              break;
          }
          return py::Ref::borrow(Py_None);
        } else if constexpr (std::is_same_v<Held, Judgment::Choice>) {
          if (!held.label) return py::Ref::borrow(Py_None);
          return py::text(*held.label);
        } else if constexpr (std::is_same_v<Held, Judgment::Score>) {
          return py::checked(PyFloat_FromDouble(held.score));
        } else {
          // The list is made at its final length with empty slots, and each slot is filled once by
          // PyList_SET_ITEM, which takes over the released label reference; a failed label returns
          // its error at once.
          py::Result<py::Ref> list = py::checked(PyList_New(static_cast<Py_ssize_t>(held.labels.size())));
          if (!list) return list;
          for (std::size_t at = 0; at < held.labels.size(); ++at) {
            py::Result<py::Ref> label = py::text(held.labels[at]);
            if (!label) return label;
            PyList_SET_ITEM(list->get(), static_cast<Py_ssize_t>(at), label->release());
          }
          return list;
        }
      },
      value.v);
}

py::Result<py::Ref> detail_value(std::string_view verb, api::results::Details details) noexcept {
  if (verb == kDetailsVerb) return py::text(details.to_json());
  return judgment(details.judgment);
}

}  // namespace corvantis::binding::engine
