// The call methods of `_Engine` over lists of records: `many`, `label_many`, `order` and the dry
// run `plan`, with the Python values of their results. The entries read the arguments by their
// signatures (a wrong type is the argument's TypeError); the bodies run under the entry guard,
// make the binding's checks in their fixed order (nothing is sent when one refuses) and run the
// call on its own call thread; `plan` runs on the Python thread and sends nothing.
#pragma once

#include <string_view>
#include <vector>

#include "api/plan.hpp"
#include "api/results/judgment.hpp"
#include "handle/many.hpp"
#include "py.hpp"
#include "result.hpp"

namespace corvantis::binding::handle {

namespace text {
inline constexpr std::string_view kOneCut = "this call takes one cut, not a band";
inline constexpr std::string_view kNoLabels = "the question did not produce labels";
// The verbs the bodies tell apart.
inline constexpr std::string_view kFilterVerb = "filter";
inline constexpr std::string_view kFindVerb = "find";
// The kind name `filter` takes.
inline constexpr std::string_view kDecideKind = "decide";

inline constexpr const char* kManyDoc =
    "many($self, verb, question, records, batch, context, deadline, token, tally=None)\n--\n\n"
    "`decide_many` or `filter` over every record.";
inline constexpr const char* kLabelManyDoc =
    "label_many($self, verb, question, records, batch, context, deadline, token, tally=None)\n--\n\n"
    "Runtime-label choose, score and tag over the shared details planner.";
inline constexpr const char* kOrderDoc =
    "order($self, verb, question, records, batch, context, deadline, token)\n--\n\n"
    "`rank` gives each record's place, text, and probability, most likely\n"
    "first. `find` gives the selected unit's alone, or nothing.";
inline constexpr const char* kPlanDoc =
    "plan($self, question, records, batch, context)\n--\n\n"
    "The public core planner over a complete, validated input.";
}  // namespace text

// `_Engine.many(verb, question, records, batch, context, deadline, token, tally=None)`: for the
// verb "filter" a `Call` of the texts decided yes; for any other verb (`decide_many`) one
// `True`, `False` or `None` per record.
PyObject* many(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;
// `_Engine.label_many(verb, question, records, batch, context, deadline, token, tally=None)`: a
// `Call` of one judgment per record.
PyObject* label_many(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;
// `_Engine.order(verb, question, records, batch, context, deadline, token)`: a `Call` of
// (position, text, probability) tuples.
PyObject* order(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;
// `_Engine.plan(question, records, batch, context)`: the plan dictionary; nothing is sent.
PyObject* plan_call(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;

// A `list` of the judgments' Python values (`judgment`), in order; the first failure releases
// what was made.
py::Result<py::Ref> judgments(const std::vector<api::results::Judgment>& values) noexcept;

// The value of `_Engine.many`: `Kept` a `list` of `str`, `Decided` a `list` of `True` (yes),
// `False` (no) and `None` (undecided), `Judged` the `judgments` list.
py::Result<py::Ref> many_value(const operations::Many& value) noexcept;
// The value of `_Engine.label_many`: the `judgments` list of `Judged`; any other variant is
// `UsageError` "the question did not produce labels".
py::Result<py::Ref> label_value(const operations::Many& value) noexcept;
// The value of `_Engine.order`: a `list` of (`int`, `str`, `float`) tuples in the stored order.
py::Result<py::Ref> order_value(const std::vector<operations::Placed>& value) noexcept;

namespace plan {

// The plan as a new dictionary with "records", "requests", "estimated_bytes",
// "estimated_input_tokens" (low, high), "upper_bound" and "first_body" (`bytes`, or `None`
// without a request), in that order. The summary is released either way.
py::Result<py::Ref> named(api::plan::PlanReport report) noexcept;

}  // namespace plan

}  // namespace corvantis::binding::handle
