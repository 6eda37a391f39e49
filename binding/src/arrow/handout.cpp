/*
 * Implements `_Arrow`, a Python type that holds one output, either a column form or a stream form,
 * and the thread that made it. `__arrow_c_array__` takes a column and returns a schema capsule and
 * an array capsule. `__arrow_c_stream__` takes either form and wraps it as one stream; a column
 * becomes a stream of a single batch. Taking moves the content out, so any later take is refused.
 * Structures are allocated with `new` and handed to capsules made through the swappable
 * `capsule_new`. The capsule destructors release what the consumer left behind and free the block.
 */
#include "arrow/handout.hpp"

#include <atomic>
#include <cstring>
#include <deque>
#include <utility>

#include "arrow/out.hpp"
#include "core/failure.hpp"
#include "errors.hpp"

namespace corvantis::binding::arrow {

namespace out {

namespace {

// The capsule holds a structure of the binding's own, whose release runs no Python code; a capsule
// of another name is left alone, setting no error.
template <class Structure>
void destroy(PyObject* capsule, const char* name) noexcept {
  // A null pointer means a capsule of another name, which is left alone.
  auto* structure = static_cast<Structure*>(py::capsule_pointer(capsule, name));
  if (structure == nullptr) return;
  // A consumer that moved the structure out has set its release to null, which the Arrow C data
  // interface requires.
  if (structure->release != nullptr) structure->release(structure);
  // The structures are allocated with `new` in `c_array` and `c_stream`.
  delete structure;
}

}  // namespace

void schema_destructor(PyObject* capsule) noexcept { destroy<ArrowSchema>(capsule, kSchemaCapsule); }
void array_destructor(PyObject* capsule) noexcept { destroy<ArrowArray>(capsule, kArrayCapsule); }
void stream_destructor(PyObject* capsule) noexcept { destroy<ArrowArrayStream>(capsule, kStreamCapsule); }

}  // namespace out

namespace write {

namespace {

// A stand-in for the capsule maker, or null for the interpreter's own.
std::atomic<CapsuleNew> capsule_new{nullptr};

using api::error::Kind;

std::unexpected<py::Exc> usage(std::string_view message) { return std::unexpected(raise(Kind::Usage, message, false)); }

// The content, moved out of the holder, or the refusal of a call from another thread.
py::Result<std::optional<Output>> take(Arrow& self) {
  // The ident is checked before anything is taken, so a call from another thread leaves the
  // content in place.
  if (PyThread_get_thread_ident() != self.thread) return usage(text::kOtherThread);
  // Leaves the holder empty, so a second take sees nothing.
  return std::exchange(self.content, std::nullopt);
}

// Accepts only an optional `requested_schema`; its value is parsed and then ignored.
py::Result<void> no_schema_wanted(PyObject* args, PyObject* kwargs, const char* format) {
  const char* const names[] = {"requested_schema", nullptr};
  PyObject* requested = Py_None;
  return py::parse(args, kwargs, format, names, &requested);
}

PyObject* c_array(PyObject* object, PyObject* args, PyObject* kwargs) noexcept {
  return guarded([&]() -> py::Result<py::Ref> {
    if (auto parsed = no_schema_wanted(args, kwargs, "|O:__arrow_c_array__"); !parsed) {
      return core::failure(std::move(parsed));
    }
    Arrow& self = *py::Class<Arrow>::from(object);
    auto content = take(self);
    if (!content) return core::failure(std::move(content));
    // An empty holder or a stream form puts the content back and is refused. A stream form stays
    // available to `__arrow_c_stream__`.
    if (!*content || !std::holds_alternative<ColumnForm>(**content)) {
      self.content = std::move(*content);
      return usage(text::kTaken);
    }
    ColumnForm column = std::get<ColumnForm>(std::move(**content));
    auto* schema = new ArrowSchema{};
    auto* array = new ArrowArray{};
    out::hand_schema(column.schema, *schema);
    out::emit(std::move(column.array), *array);
    const CapsuleNew make = capsule_new.load();
    // If the schema capsule fails, no capsule owns either structure, so both are released and
    // freed here.
    py::Result<py::Ref> schema_capsule = py::capsule(schema, out::kSchemaCapsule, &out::schema_destructor, make);
    if (!schema_capsule) {
      schema->release(schema);
      delete schema;
      array->release(array);
      delete array;
      return schema_capsule;
    }
    py::Result<py::Ref> array_capsule = py::capsule(array, out::kArrayCapsule, &out::array_destructor, make);
    // If the array capsule fails, the schema is still owned by `schema_capsule`, whose destructor
    // releases it.
    if (!array_capsule) {
      // Dropping the schema capsule releases the schema.
      array->release(array);
      delete array;
      return array_capsule;
    }
    // The schema comes first and the array second, as the protocol orders them.
    return py::tuple_of(schema_capsule->get(), array_capsule->get());
  });
}

PyObject* c_stream(PyObject* object, PyObject* args, PyObject* kwargs) noexcept {
  return guarded([&]() -> py::Result<py::Ref> {
    if (auto parsed = no_schema_wanted(args, kwargs, "|O:__arrow_c_stream__"); !parsed) {
      return core::failure(std::move(parsed));
    }
    Arrow& self = *py::Class<Arrow>::from(object);
    auto content = take(self);
    if (!content) return core::failure(std::move(content));
    if (!*content) return usage(text::kTaken);
    ArrowArrayStream* stream = nullptr;
    // A column becomes a one-batch stream; a frame's batches keep their order in the queue.
    if (auto* column = std::get_if<ColumnForm>(&**content)) {
      std::deque<ArrayNode> queue;
      queue.push_back(std::move(column->array));
      stream = out::export_stream(std::move(column->schema), std::move(queue));
    } else {
      auto& frame = std::get<StreamForm>(**content);
      std::deque<ArrayNode> queue(std::make_move_iterator(frame.batches.begin()),
                                  std::make_move_iterator(frame.batches.end()));
      stream = out::export_stream(std::move(frame.schema), std::move(queue));
    }
    content->reset();
    py::Result<py::Ref> capsule = py::capsule(stream, out::kStreamCapsule, &out::stream_destructor, capsule_new.load());
    // Without a capsule, nothing else owns the stream, so it is released and freed here.
    if (!capsule) {
      stream->release(stream);
      delete stream;
    }
    return capsule;
  });
}

// A frame output has no `__arrow_c_array__` to find: consumers that try it first take the stream.
PyObject* get_attribute(PyObject* object, PyObject* name) noexcept {
  const Arrow* self = py::Class<Arrow>::from(object);
  // `frame` is set at creation, so the method stays hidden even after the content is taken.
  if (self != nullptr && self->frame && PyUnicode_Check(name) &&
      PyUnicode_CompareWithASCIIString(name, "__arrow_c_array__") == 0) {
    py::set_error(PyExc_AttributeError, "'_Arrow' object of a frame has no attribute '__arrow_c_array__'");
    return nullptr;
  }
  // A `str` subclass name is hashed by its own `__hash__`.
  return py::hosted([&] { return PyObject_GenericGetAttr(object, name); });
}

// The "--\n\n" after each signature lets Python read the text signature.
PyMethodDef arrow_methods[] = {
    {"__arrow_c_array__", py::method(&c_array), METH_VARARGS | METH_KEYWORDS,
     "__arrow_c_array__($self, requested_schema=None)\n--\n\n"},
    {"__arrow_c_stream__", py::method(&c_stream), METH_VARARGS | METH_KEYWORDS,
     "__arrow_c_stream__($self, requested_schema=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot arrow_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&py::Class<Arrow>::dealloc)},
    {Py_tp_getattro, reinterpret_cast<void*>(&get_attribute)},
    {Py_tp_methods, arrow_methods},
    {Py_tp_doc, const_cast<char*>("An answer column or a frame. `pl.Series(value)` or `pl.DataFrame(value)`\ntakes it "
                                  "once, through the Arrow PyCapsule interface.")},
    {0, nullptr},
};

}  // namespace

// Python code cannot instantiate `_Arrow` directly; instances come only from `arrow_of`.
PyType_Spec Arrow::spec = {
    "corvantis._corvantis._Arrow",
    static_cast<int>(sizeof(py::Instance<Arrow>)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    arrow_slots,
};

py::Result<py::Ref> arrow_class(PyObject*) noexcept { return py::Class<Arrow>::type(); }

py::Result<py::Ref> arrow_of(Output output) {
  // The form is recorded now, because the content may later be gone.
  const bool frame = std::holds_alternative<StreamForm>(output);
  return py::Class<Arrow>::make(Arrow{std::move(output), frame, PyThread_get_thread_ident()});
}

// `c_array` loads the maker once for both of its capsules; `c_stream` loads it at its capsule.
void set_capsule_new(CapsuleNew make) noexcept { capsule_new.store(make); }

}  // namespace write

}  // namespace corvantis::binding::arrow
