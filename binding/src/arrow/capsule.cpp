#include "arrow/capsule.hpp"

#include <cstring>
#include <exception>
#include <expected>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/failure.hpp"
#include "errors.hpp"

namespace corvantis::binding::arrow::capsule {

namespace {

namespace text {
inline constexpr std::string_view kNotPair = "__arrow_c_array__() must return a tuple of two PyCapsules";
inline constexpr std::string_view kNotCapsule = "__arrow_c_stream__() must return a PyCapsule";
// A capsule of the right class under another name.
inline constexpr std::string_view kSchemaName =
    "the first capsule __arrow_c_array__() returned must be named 'arrow_schema'";
inline constexpr std::string_view kArrayName =
    "the second capsule __arrow_c_array__() returned must be named 'arrow_array'";
inline constexpr std::string_view kStreamName =
    "the capsule __arrow_c_stream__() returned must be named 'arrow_array_stream'";
// An object with neither method ("{}" is its class's name).
inline constexpr std::string_view kNoArrow =
    "a column must offer the Arrow PyCapsule interface (__arrow_c_stream__ or __arrow_c_array__), "
    "and an object of type '{}' offers neither";
}  // namespace text

using api::error::Kind;

std::unexpected<py::Exc> usage(std::string_view message) noexcept {
  return std::unexpected(raise(Kind::Usage, message, false));
}

// `object.name()`, with no arguments.
py::Result<py::Ref> call_method(PyObject* object, const char* name) {
  py::Result<py::Ref> method = py::getattr(object, name);
  if (!method) return method;
  return py::call(method->get());
}

// `imported.drain(stream)`, run as a call into Python. Running out of memory while the stream or
// its batches are kept goes on as the exception it is, from outside the host scope.
std::expected<void, std::string> drain(Imported& imported, const ArrowArrayStream& stream) {
  std::exception_ptr failed;
  std::expected<void, std::string> drained = py::hosted([&]() -> std::expected<void, std::string> {
    try {
      return imported.drain(stream);
    } catch (const std::exception&) {
      failed = std::current_exception();
      return {};
    }
  });
  if (failed) std::rethrow_exception(failed);
  return drained;
}

}  // namespace

py::Result<Imported> column(PyObject* object) {
  py::Result<bool> streams = py::has_attr(object, "__arrow_c_stream__");
  if (!streams) return core::failure(std::move(streams));
  if (*streams) return stream(object, true);
  py::Result<bool> arrays = py::has_attr(object, "__arrow_c_array__");
  if (!arrays) return core::failure(std::move(arrays));
  if (!*arrays) return usage(fmt::format(fmt::runtime(text::kNoArrow), Py_TYPE(object)->tp_name));

  py::Result<py::Ref> pair = call_method(object, "__arrow_c_array__");
  if (!pair) return core::failure(std::move(pair));
  PyObject* tuple = pair->get();
  if (!PyTuple_CheckExact(tuple) || PyTuple_GET_SIZE(tuple) != 2 || !PyCapsule_CheckExact(PyTuple_GET_ITEM(tuple, 0)) ||
      !PyCapsule_CheckExact(PyTuple_GET_ITEM(tuple, 1))) {
    return std::unexpected(py::Exc::make(PyExc_TypeError, text::kNotPair));
  }
  auto* schema = static_cast<ArrowSchema*>(py::capsule_pointer(PyTuple_GET_ITEM(tuple, 0), "arrow_schema"));
  if (schema == nullptr) return usage(text::kSchemaName);
  auto* array = static_cast<ArrowArray*>(py::capsule_pointer(PyTuple_GET_ITEM(tuple, 1), "arrow_array"));
  if (array == nullptr) return usage(text::kArrayName);

  Imported imported(true);
  imported.chunks.reserve(1);
  // The capsules' own structures are copied without a memory check: the producer's capsule
  // destructor reads them whatever is done here, so a check would protect nothing. Everything
  // they point at is checked before it is read.
  std::memcpy(&imported.schema, schema, sizeof(ArrowSchema));
  ArrowArray copy;
  std::memcpy(&copy, array, sizeof(ArrowArray));
  schema->release = nullptr;
  array->release = nullptr;
  // A released array carries no rows.
  if (copy.release != nullptr) imported.chunks.push_back(copy);
  return imported;
}

py::Result<Imported> stream(PyObject* object, bool gated) {
  py::Result<py::Ref> made = call_method(object, "__arrow_c_stream__");
  if (!made) return core::failure(std::move(made));
  if (!PyCapsule_CheckExact(made->get())) return std::unexpected(py::Exc::make(PyExc_TypeError, text::kNotCapsule));
  auto* foreign = static_cast<ArrowArrayStream*>(py::capsule_pointer(made->get(), "arrow_array_stream"));
  if (foreign == nullptr) return usage(text::kStreamName);
  // Copied without a memory check, as the array pair above. From here on the stream is released
  // here on every path, running out of memory included (`Imported::drain`).
  ArrowArrayStream copy;
  std::memcpy(&copy, foreign, sizeof(ArrowArrayStream));
  foreign->release = nullptr;
  Imported imported(gated);
  // The producer's callbacks may run Python code of its own (a reader over a Python iterator).
  std::expected<void, std::string> drained = drain(imported, copy);
  if (!drained) return usage(drained.error());
  return imported;
}

}  // namespace corvantis::binding::arrow::capsule
