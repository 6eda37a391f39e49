// `_Engine`: the Python handle of one public engine. Its constructor checks thirteen keyword-only
// settings and lays them over the configuration file and the environment; `_process()` hands out
// the process engine; `usage()` reads the engine's usage totals. Every call method takes one.
// What an instance holds is `shared/held.hpp`; the call methods are the other files of handle/.
#pragma once

#include <string_view>

#include "py.hpp"

namespace corvantis::binding::handle {

namespace text {
// The keys of `usage()`, in their order.
inline constexpr std::string_view kUsageKeys[] = {"requests_sent", "retries", "cache_answers", "input_tokens",
                                                  "output_tokens"};
}  // namespace text

// The `_Engine` class, made on first use.
py::Result<py::Ref> engine_class(PyObject* module);

}  // namespace corvantis::binding::handle
