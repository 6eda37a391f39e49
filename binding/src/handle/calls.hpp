// The call methods of `_Engine`. Each has three layers: the method entry reads the arguments by
// its signature (a wrong type is the argument's TypeError); a thin forwarder runs the body under
// the entry guard; the body clones what the call thread needs, makes the binding's checks in
// their fixed order and runs the call on its own call thread. Nothing is sent when a check
// refuses.
#pragma once

#include <string>
#include <string_view>

#include "py.hpp"

namespace corvantis::binding::handle {

namespace text {
inline constexpr std::string_view kOneText = "one text does not take batch or shared context";
inline constexpr std::string_view kEvidenceIsStr = "the evidence is a str";
// The label of the evidence in the text reader's refusals.
inline constexpr std::string_view kEvidenceLabel = "the evidence";
inline constexpr const char* kAskDoc =
    "ask($self, verb, question, evidence, deadline, token, batch=None, context=None, tally=None)\n--\n\n"
    "`decide`, `choose`, `score`, `tag`, or `details` over one text. Each\n"
    "reads the one `details` call, so a question with runtime labels adds\n"
    "no send (decision 8). `details` gives the document as JSON text.";
}  // namespace text

// The text of one evidence value: a `str`; a column-like value is refused with the column message
// and any other value with "the evidence is a str".
py::Result<std::string> evidence(PyObject* value);

// `_Engine.ask(verb, question, evidence, deadline, token, batch=None, context=None, tally=None)`:
// one text asked on a call thread; a `Call` whose value is the judgment of the answer, or the
// result document as JSON text for the verb "details".
PyObject* ask(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;

}  // namespace corvantis::binding::handle
