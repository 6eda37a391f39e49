/*
 * Defines the Python type `_Engine`, whose instances each hold one public engine. The constructor
 * parses thirteen optional keyword-only arguments, turns `base_url` and `model` into text, and
 * hands the rest to `settings::Settings::read`, whose settings then build the engine; `_process`
 * instead wraps the process default engine. Both paths build the engine first, then call
 * `process_end::arm`, and only then return a handle. Dealloc releases the GIL while the engine is
 * dropped.
 */
#include "handle.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "core/failure.hpp"
#include "errors.hpp"
#include "handle/annotate.hpp"
#include "handle/calls.hpp"
#include "handle/lists.hpp"
#include "handle/recognize.hpp"
#include "process_end.hpp"
#include "shared/held.hpp"
#include "shared/settings.hpp"
#include "stream.hpp"

namespace corvantis::binding::handle {

namespace {

// A `str` or None argument as text (none for None or not given); another type is the argument's
// TypeError, and a str that is not UTF-8 raises the interpreter's own error.
py::Result<std::optional<std::string>> optional_text(const char* parameter, PyObject* value) {
  // `nullptr` means the keyword was not passed, since each argument pointer starts null and is set
  // only when given; both it and None give no text.
  if (value == nullptr || value == Py_None) return std::nullopt;
  if (!PyUnicode_Check(value)) return std::unexpected(py::wrong_type("_Engine", parameter, "str or None", value));
  py::Result<std::string_view> utf8 = py::utf8(value);
  if (!utf8) return core::failure(std::move(utf8));
  // The view's text is copied into an owned string, so the result outlives the Python object.
  return std::optional<std::string>(std::in_place, *utf8);
}

PyObject* engine_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return boundary([&]() -> py::Result<py::Ref> {
    // The names follow the parse order below: the first two go to local pointers, the other eleven
    // straight into `settings::Keywords`. The null entry ends the list.
    static const char* const names[] = {
        "base_url",          "model", "throttle", "batch",       "max_requests", "max_requests_total",
        "max_request_bytes", "cache", "timeout",  "max_retries", "record",       "replay",
        "profile",           nullptr};
    PyObject* base_url = nullptr;
    PyObject* model = nullptr;
    settings::Keywords keywords;
    // In the format `|` makes every argument optional and `$` makes them keyword-only, so any
    // positional argument is refused; the thirteen `O`s match the thirteen names, and the text
    // after `:` names the function in errors.
    if (auto parsed = py::parse(args, kwargs, "|$OOOOOOOOOOOOO:_Engine", names, &base_url, &model, &keywords.throttle,
                                &keywords.batch, &keywords.max_requests, &keywords.max_requests_total,
                                &keywords.max_request_bytes, &keywords.cache, &keywords.timeout, &keywords.max_retries,
                                &keywords.record, &keywords.replay, &keywords.profile);
        !parsed) {
      return core::failure(std::move(parsed));
    }
    // Each tuple pairs a parameter name with its raw object and the `Keywords` field it fills, so
    // both text arguments share one check; the first bad one ends construction.
    for (auto [parameter, value, text] :
         {std::tuple("base_url", base_url, &keywords.base_url), std::tuple("model", model, &keywords.model)}) {
      py::Result<std::optional<std::string>> read = optional_text(parameter, value);
      if (!read) return core::failure(std::move(read));
      *text = std::move(*read);
    }
    py::Result<api::engine::Engine> made = guard([&]() -> py::Result<api::engine::Engine> {
      // The cache object is kept aside because `keywords` is moved into `Settings::read` on the
      // next line and `build` still needs it.
      PyObject* cache = keywords.cache;
      py::Result<settings::Settings> read = settings::Settings::read(std::move(keywords));
      if (!read) return core::failure(std::move(read));
      return std::move(*read).build(cache);
    });
    if (!made) return core::failure(std::move(made));
    // Arming comes only after the engine is built, so a settings failure arms nothing; if arming
    // fails, no handle is made and the built engine goes out of scope.
    if (auto armed = process_end::arm(); !armed) return core::failure(std::move(armed));
    // `make_in` builds the instance for `type`, the class being constructed.
    return py::Class<EngineHandle>::make_in(type, std::move(*made));
  });
}

PyObject* engine_process(PyObject*, PyObject*) noexcept {
  return boundary([]() -> py::Result<py::Ref> {
    py::Result<api::engine::Engine> made = guard([]() -> py::Result<api::engine::Engine> {
      // The process engine's failure is an `api::error::Error`, turned here into the binding's
      // raised failure.
      std::expected<api::engine::Engine, api::error::Error> process = api::engine::default_engine();
      if (!process) return std::unexpected(raised(process.error()));
      return std::move(*process);
    });
    if (!made) return core::failure(std::move(made));
    if (auto armed = process_end::arm(); !armed) return core::failure(std::move(armed));
    // Goes through `wrap` rather than `make_in`, since a static method is given no class object to
    // build into.
    return wrap(std::move(*made));
  });
}

PyObject* engine_usage(PyObject* self, PyObject*) noexcept {
  return boundary([&]() -> py::Result<py::Ref> {
    const api::engine::Engine* engine = held(self);
    // `held` gives null when `self` holds no engine, which is refused with a TypeError before any
    // totals are read.
    if (engine == nullptr) return std::unexpected(py::Exc::make(PyExc_TypeError, text::kNotAnEngine));
    // Zeros when the engine's per-process state cannot be had.
    const auto totals = engine->usage();
    // Each value pairs with the key at the same index of `text::kUsageKeys`; the assert checks
    // only the counts, so both arrays must keep the same order.
    const std::uint64_t values[] = {totals.requests_sent, totals.retries, totals.cache_answers, totals.input_tokens,
                                    totals.output_tokens};
    static_assert(std::size(values) == std::size(text::kUsageKeys));
    py::Result<py::Ref> dict = py::dict();
    if (!dict) return dict;
    for (std::size_t at = 0; at < std::size(values); ++at) {
      py::Result<py::Ref> key = py::text(text::kUsageKeys[at]);
      if (!key) return key;
      // Totals are unsigned 64-bit, so the unsigned long long conversion keeps any value; a failed
      // conversion ends the call with that error.
      py::Result<py::Ref> value = py::checked(PyLong_FromUnsignedLongLong(values[at]));
      if (!value) return value;
      // The set's result has a different value type, so its failure is rewrapped rather than
      // returned directly.
      if (auto set = py::set_item(dict->get(), key->get(), value->get()); !set) return core::failure(std::move(set));
    }
    return dict;
  });
}

// Dropping the last copy of an engine flushes its usage totals (waiting up to a second for the
// usage files' lock) and joins its writer thread, so the copy is dropped with the GIL released.
void engine_dealloc(PyObject* self) noexcept {
  auto* instance = reinterpret_cast<py::Instance<EngineHandle>*>(self);
  // The engine is moved out so that its destruction happens in the scope below rather than inside
  // `Class::dealloc`, where the GIL is held.
  std::optional<api::engine::Engine> dropped(std::move(instance->value.engine));
  {
    const py::ReleaseGil unlocked;
    dropped.reset();
  }
  // Frees the instance after the engine has been dropped; only the moved-from engine remains in
  // it.
  py::Class<EngineHandle>::dealloc(self);
}

// `_process` is static, so it is called on the class; `usage` takes no arguments; the other call
// methods take positional and keyword arguments. The all-null entry ends the table.
PyMethodDef engine_methods[] = {
    {"_process", engine_process, METH_NOARGS | METH_STATIC, "The process engine, built once from the environment."},
    {"usage", engine_usage, METH_NOARGS, "This engine's totals."},
    {"ask", py::method(ask), METH_VARARGS | METH_KEYWORDS, text::kAskDoc},
    {"many", py::method(many), METH_VARARGS | METH_KEYWORDS, text::kManyDoc},
    {"label_many", py::method(label_many), METH_VARARGS | METH_KEYWORDS, text::kLabelManyDoc},
    {"order", py::method(order), METH_VARARGS | METH_KEYWORDS, text::kOrderDoc},
    {"relate", py::method(relate), METH_VARARGS | METH_KEYWORDS, text::kRelateDoc},
    {"recognize", py::method(recognize), METH_VARARGS | METH_KEYWORDS, text::kRecognizeDoc},
    {"annotate", py::method(annotate), METH_VARARGS | METH_KEYWORDS, text::kAnnotateDoc},
    {"plan", py::method(plan_call), METH_VARARGS | METH_KEYWORDS, text::kPlanDoc},
    {"_stream", py::method(stream::stream_method), METH_VARARGS | METH_KEYWORDS, stream::text::kStreamDoc},
    {nullptr, nullptr, 0, nullptr},
};

// The doc text before `--` is the signature Python shows for the constructor; the zero slot ends
// the list.
PyType_Slot engine_slots[] = {
    {Py_tp_doc,
     const_cast<char*>("_Engine(*, base_url=None, model=None, throttle=None, batch=None, max_requests=None, "
                       "max_requests_total=None, max_request_bytes=None, cache=None, timeout=None, max_retries=None, "
                       "record=None, replay=None, profile=None)\n--\n\nThe engine behind `cv.Engine` and the module "
                       "functions.")},
    {Py_tp_new, reinterpret_cast<void*>(engine_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(engine_dealloc)},
    {Py_tp_methods, engine_methods},
    {0, nullptr},
};

}  // namespace

// The instance size is that of the wrapped `EngineHandle`, with no per-item size; without
// `Py_TPFLAGS_BASETYPE` the class cannot be subclassed from Python.
PyType_Spec EngineHandle::spec = {"corvantis._corvantis._Engine", sizeof(py::Instance<EngineHandle>), 0,
                                  Py_TPFLAGS_DEFAULT, engine_slots};

// The module argument is unused; the class comes from `py::Class`.
py::Result<py::Ref> engine_class(PyObject*) { return py::Class<EngineHandle>::type(); }

}  // namespace corvantis::binding::handle
