// `_arrowtest`: a test producer of Arrow capsules for the Python tests. It makes capsules from
// declarative descriptions through the guarded structure builder, and its release callbacks
// record each release: the structure's label, the releasing thread and whether it held the GIL.
//
//   column(format, rows, bend=None) -> (schema capsule, array capsule)
//   stream(format, batches, schema_fails=False, fail_after=-1, last_error=None, error_ends=True)
//       -> stream capsule
//   frame(columns, batches) -> stream capsule of struct batches over text columns
//   calling(callable) -> stream capsule of a text column whose every `get_next` calls
//       `callable()` (with the GIL its importer holds) and then ends the stream
//   releases() -> [(label, thread ident, held the GIL)], and forgets them
//   block_releases(on) -> None: while on, each release, once begun, lets the GIL go and waits
//       until let_go() (or 10 s) before it ends
//   blocked() -> whether a release is waiting now
//   let_go() -> None: ends the waiting of releases, under way and to come, until blocking is
//       turned on again
//   release_times() -> [(begun, ended)] of the blocked releases, in time.monotonic() seconds
//   guard_regions() -> whether this kernel installs guard regions inside a mapping
//
// `bend` names one malformation of the array or schema (see kBends).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/arrow_builder.hpp"

namespace {

using corvantis::testing::arrow::ArrowArray;
using corvantis::testing::arrow::ArrowArrayStream;
using corvantis::testing::arrow::ArrowSchema;
using corvantis::testing::arrow::Builder;
using corvantis::testing::arrow::Layout;
using corvantis::testing::arrow::StreamOptions;
using corvantis::testing::arrow::Texts;

// The blocking of releases (see block_releases).
struct Blocking {
  std::atomic<bool> on{false};
  std::atomic<bool> let_go{false};
  std::atomic<bool> waiting{false};
  std::vector<std::pair<double, double>> times;
};
Blocking& blocking() {
  static auto* made = new Blocking;
  return *made;
}

double monotonic() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Waits, without the GIL, until let go or for 10 s.
void block(bool gil) {
  Blocking& state = blocking();
  const double begun = monotonic();
  state.waiting = true;
  PyThreadState* saved = gil ? PyEval_SaveThread() : nullptr;
  while (!state.let_go && monotonic() < begun + 10) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  state.waiting = false;
  if (saved != nullptr) PyEval_RestoreThread(saved);
  state.times.emplace_back(begun, monotonic());
}

// Lives for the process: capsules may outlive any call.
Builder& builder() {
  static Builder* made = [] {
    auto* b = new Builder;
    // Called by each release callback as it records its label.
    b->log.note = [] {
      const bool gil = PyGILState_Check() != 0;
      if (blocking().on) block(gil);
      return "|" + std::to_string(PyThread_get_thread_ident()) + "|" + (gil ? "1" : "0");
    };
    return b;
  }();
  return *made;
}

Layout layout_of(std::string_view format) {
  if (format == "U") return Layout::LargeUtf8;
  if (format == "vu") return Layout::View;
  return Layout::Utf8;
}

bool rows_of(PyObject* list, Texts& rows) {
  PyObject* fast = PySequence_Fast(list, "rows are a sequence");
  if (fast == nullptr) return false;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast); ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(fast, i);
    if (item == Py_None) {
      rows.emplace_back();
      continue;
    }
    char* bytes = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_Check(item)) {
      PyBytes_AsStringAndSize(item, &bytes, &size);
    } else {
      const char* text = PyUnicode_AsUTF8AndSize(item, &size);
      if (text == nullptr) {
        Py_DECREF(fast);
        return false;
      }
      bytes = const_cast<char*>(text);
    }
    rows.emplace_back(std::string(bytes, static_cast<std::size_t>(size)));
  }
  Py_DECREF(fast);
  return true;
}

void set_view(ArrowArray& array, std::size_t row, std::int32_t length, std::int32_t index, std::int32_t offset) {
  auto* view = static_cast<char*>(const_cast<void*>(array.buffers[1])) + row * 16;
  std::memcpy(view, &length, 4);
  std::memcpy(view + 8, &index, 4);
  std::memcpy(view + 12, &offset, 4);
}

// Applies a named malformation; false for an unknown name.
bool bend(std::string_view name, ArrowSchema& schema, ArrowArray& array) {
  Builder& b = builder();
  if (name == "negative length") {
    array.length = -1;
  } else if (name == "negative offset") {
    array.offset = -1;
  } else if (name == "65 buffers") {
    array.n_buffers = 65;
  } else if (name == "negative buffer count") {
    array.n_buffers = -1;
  } else if (name == "no buffer table") {
    array.buffers = nullptr;
  } else if (name == "buffer table in a hole") {
    array.buffers = static_cast<const void**>(const_cast<void*>(b.hole()));
  } else if (name == "2^32 rows") {
    array.length = std::int64_t{1} << 32;
  } else if (name == "null count -2") {
    array.null_count = -2;
  } else if (name == "nulls without validity") {
    array.null_count = 1;
    array.buffers[0] = nullptr;
  } else if (name == "no offsets") {
    array.buffers[1] = nullptr;
  } else if (name == "reversed offsets") {
    const std::int32_t offsets[] = {0, 2, 1};
    array.buffers[1] = b.place(offsets, sizeof offsets);
  } else if (name == "offset past 1 GiB") {
    const std::int32_t offsets[] = {0, 1, 0x40000001};
    array.buffers[1] = b.place(offsets, sizeof offsets);
  } else if (name == "values in a hole") {
    array.buffers[2] = b.hole();
  } else if (name == "values in [vvar]") {
    array.buffers[2] = corvantis::testing::arrow::vvar_address();
  } else if (name == "values before a guard region") {
    // The values end one byte early, just before a guard region: the last row's last byte lies
    // in it (a "u" column without an offset).
    std::int32_t total = 0;
    std::memcpy(&total, static_cast<const char*>(array.buffers[1]) + array.length * 4, 4);
    void* moved = total > 0 ? b.before_guard_region(array.buffers[2], static_cast<std::size_t>(total - 1)) : nullptr;
    if (moved == nullptr) return false;
    array.buffers[2] = moved;
  } else if (name == "view index past its buffers") {
    set_view(array, 0, 40, 99, 0);
  } else if (name == "negative view length") {
    set_view(array, 0, -1, 0, 0);
  } else if (name == "view past its buffer") {
    set_view(array, 0, 40, 0, 1000);
  } else if (name == "format on a guard page") {
    schema.format = static_cast<const char*>(b.guard_page());
  } else if (name == "no format") {
    schema.format = nullptr;
  } else {
    return false;
  }
  return true;
}

template <class T>
void release_in_capsule(PyObject* capsule, const char* name) {
  auto* structure = static_cast<T*>(PyCapsule_GetPointer(capsule, name));
  if (structure != nullptr && structure->release != nullptr) structure->release(structure);
}

PyObject* column(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* names[] = {"format", "rows", "bend", nullptr};
  const char* format = nullptr;
  PyObject* list = nullptr;
  const char* bent = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "sO|z", const_cast<char**>(names), &format, &list, &bent)) {
    return nullptr;
  }
  Texts rows;
  if (!rows_of(list, rows)) return nullptr;
  Builder& b = builder();
  ArrowSchema schema = b.schema(format);
  ArrowArray array = b.column(layout_of(format), rows, {.view_buffers = 1});
  if (bent != nullptr && !bend(bent, schema, array)) {
    PyErr_Format(PyExc_ValueError, "no bend named %s", bent);
    return nullptr;
  }
  PyObject* s = PyCapsule_New(b.place_one(schema), "arrow_schema",
                              [](PyObject* c) { release_in_capsule<ArrowSchema>(c, "arrow_schema"); });
  PyObject* a = PyCapsule_New(b.place_one(array), "arrow_array",
                              [](PyObject* c) { release_in_capsule<ArrowArray>(c, "arrow_array"); });
  if (s == nullptr || a == nullptr) {
    Py_XDECREF(s);
    Py_XDECREF(a);
    return nullptr;
  }
  PyObject* pair = PyTuple_Pack(2, s, a);
  Py_DECREF(s);
  Py_DECREF(a);
  return pair;
}

PyObject* stream(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* names[] = {"format", "batches", "schema_fails", "fail_after", "last_error", "error_ends", nullptr};
  const char* format = nullptr;
  PyObject* batches = nullptr;
  int schema_fails = 0;
  Py_ssize_t fail_after = -1;
  const char* last_error = nullptr;
  Py_ssize_t last_error_size = 0;
  int error_ends = 1;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "sO|pnz#p", const_cast<char**>(names), &format, &batches,
                                   &schema_fails, &fail_after, &last_error, &last_error_size, &error_ends)) {
    return nullptr;
  }
  Builder& b = builder();
  std::vector<ArrowArray> arrays;
  PyObject* fast = PySequence_Fast(batches, "batches are a sequence");
  if (fast == nullptr) return nullptr;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast); ++i) {
    Texts rows;
    if (!rows_of(PySequence_Fast_GET_ITEM(fast, i), rows)) {
      Py_DECREF(fast);
      return nullptr;
    }
    arrays.push_back(b.column(layout_of(format), rows, {.label = "chunk " + std::to_string(i)}));
  }
  Py_DECREF(fast);
  StreamOptions options;
  options.schema_fails = schema_fails != 0;
  if (fail_after >= 0) options.fail_after = static_cast<std::size_t>(fail_after);
  if (last_error != nullptr) {
    const std::string_view text(last_error, static_cast<std::size_t>(last_error_size));
    options.last_error = error_ends ? b.c_string(text) : static_cast<const char*>(b.place(text.data(), text.size()));
    options.has_last_error = true;
  }
  const ArrowArrayStream made = b.stream(b.schema(format), std::move(arrays), options);
  return PyCapsule_New(b.place_one(made), "arrow_array_stream",
                       [](PyObject* c) { release_in_capsule<ArrowArrayStream>(c, "arrow_array_stream"); });
}

// The stream of `calling`: it holds the callable, dropped when the stream is released.
int calling_schema(ArrowArrayStream*, ArrowSchema* out) {
  *out = builder().schema("u");
  return 0;
}

int calling_next(ArrowArrayStream* stream, ArrowArray* out) {
  PyObject* called = PyObject_CallNoArgs(static_cast<PyObject*>(stream->private_data));
  if (called == nullptr) PyErr_Clear();
  Py_XDECREF(called);
  std::memset(out, 0, sizeof *out);
  return 0;
}

const char* calling_error(ArrowArrayStream*) { return nullptr; }

void calling_release(ArrowArrayStream* stream) {
  const PyGILState_STATE state = PyGILState_Ensure();
  Py_XDECREF(static_cast<PyObject*>(stream->private_data));
  PyGILState_Release(state);
  stream->release = nullptr;
}

PyObject* calling(PyObject*, PyObject* callable) {
  auto* made = new ArrowArrayStream{};
  made->get_schema = calling_schema;
  made->get_next = calling_next;
  made->get_last_error = calling_error;
  made->release = calling_release;
  made->private_data = Py_NewRef(callable);
  return PyCapsule_New(made, "arrow_array_stream", [](PyObject* c) {
    auto* held = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(c, "arrow_array_stream"));
    if (held->release != nullptr) held->release(held);
    delete held;
  });
}

// A frame stream: one struct batch per entry of `batches`, each a list of one row list per
// column of `columns` ((name, format) pairs). The columns of batch i are labelled
// "batch i column j", the struct arrays "batch i".
PyObject* frame(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* names[] = {"columns", "batches", nullptr};
  PyObject* columns = nullptr;
  PyObject* batches = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO", const_cast<char**>(names), &columns, &batches)) {
    return nullptr;
  }
  Builder& b = builder();
  std::vector<std::string> formats;
  std::vector<ArrowSchema> fields;
  PyObject* fast = PySequence_Fast(columns, "columns are a sequence");
  if (fast == nullptr) return nullptr;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast); ++i) {
    const char* name = nullptr;
    const char* format = nullptr;
    if (!PyArg_ParseTuple(PySequence_Fast_GET_ITEM(fast, i), "ss", &name, &format)) {
      Py_DECREF(fast);
      return nullptr;
    }
    formats.emplace_back(format);
    fields.push_back(b.schema(format, name, {}, "field " + std::to_string(i)));
  }
  Py_DECREF(fast);
  std::vector<ArrowArray> arrays;
  fast = PySequence_Fast(batches, "batches are a sequence");
  if (fast == nullptr) return nullptr;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast); ++i) {
    PyObject* batch = PySequence_Fast(PySequence_Fast_GET_ITEM(fast, i), "a batch is a sequence of columns");
    if (batch == nullptr || PySequence_Fast_GET_SIZE(batch) != static_cast<Py_ssize_t>(formats.size())) {
      if (batch != nullptr && !PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "one row list per column");
      Py_XDECREF(batch);
      Py_DECREF(fast);
      return nullptr;
    }
    std::vector<ArrowArray> children;
    std::int64_t length = 0;
    for (std::size_t j = 0; j < formats.size(); ++j) {
      Texts rows;
      if (!rows_of(PySequence_Fast_GET_ITEM(batch, static_cast<Py_ssize_t>(j)), rows)) {
        Py_DECREF(batch);
        Py_DECREF(fast);
        return nullptr;
      }
      length = static_cast<std::int64_t>(rows.size());
      children.push_back(b.column(layout_of(formats[j]), rows,
                                  {.label = "batch " + std::to_string(i) + " column " + std::to_string(j)}));
    }
    Py_DECREF(batch);
    arrays.push_back(b.batch(children, length, 0, "batch " + std::to_string(i)));
  }
  Py_DECREF(fast);
  const ArrowArrayStream made = b.stream(b.schema("+s", std::nullopt, fields), std::move(arrays));
  return PyCapsule_New(b.place_one(made), "arrow_array_stream",
                       [](PyObject* c) { release_in_capsule<ArrowArrayStream>(c, "arrow_array_stream"); });
}

PyObject* releases(PyObject*, PyObject*) {
  Builder& b = builder();
  PyObject* list = PyList_New(0);
  if (list == nullptr) return nullptr;
  for (const std::string& entry : b.log.released) {
    const std::size_t first = entry.find('|');
    const std::size_t second = entry.find('|', first + 1);
    PyObject* row = Py_BuildValue("(s#KO)", entry.c_str(), static_cast<Py_ssize_t>(first),
                                  std::stoull(entry.substr(first + 1, second - first - 1)),
                                  entry.substr(second + 1) == "1" ? Py_True : Py_False);
    if (row == nullptr || PyList_Append(list, row) != 0) {
      Py_XDECREF(row);
      Py_DECREF(list);
      return nullptr;
    }
    Py_DECREF(row);
  }
  b.log.released.clear();
  return list;
}

PyObject* block_releases(PyObject*, PyObject* on) {
  const int yes = PyObject_IsTrue(on);
  if (yes < 0) return nullptr;
  blocking().let_go = false;
  blocking().on = yes != 0;
  Py_RETURN_NONE;
}

// Whether this kernel installs guard regions (without them the guard-region bend is unknown).
PyObject* guard_regions(PyObject*, PyObject*) {
  return PyBool_FromLong(builder().before_guard_region("", 0) != nullptr ? 1 : 0);
}

PyObject* blocked(PyObject*, PyObject*) { return PyBool_FromLong(blocking().waiting ? 1 : 0); }

PyObject* let_go(PyObject*, PyObject*) {
  blocking().let_go = true;
  Py_RETURN_NONE;
}

PyObject* release_times(PyObject*, PyObject*) {
  PyObject* list = PyList_New(0);
  if (list == nullptr) return nullptr;
  for (const auto& [begun, ended] : blocking().times) {
    PyObject* row = Py_BuildValue("(dd)", begun, ended);
    if (row == nullptr || PyList_Append(list, row) != 0) {
      Py_XDECREF(row);
      Py_DECREF(list);
      return nullptr;
    }
    Py_DECREF(row);
  }
  return list;
}

PyMethodDef methods[] = {
    {"block_releases", block_releases, METH_O, nullptr},
    {"blocked", blocked, METH_NOARGS, nullptr},
    {"guard_regions", guard_regions, METH_NOARGS, nullptr},
    {"let_go", let_go, METH_NOARGS, nullptr},
    {"release_times", release_times, METH_NOARGS, nullptr},
    {"column", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(column)), METH_VARARGS | METH_KEYWORDS,
     nullptr},
    {"stream", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(stream)), METH_VARARGS | METH_KEYWORDS,
     nullptr},
    {"frame", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(frame)), METH_VARARGS | METH_KEYWORDS,
     nullptr},
    {"releases", releases, METH_NOARGS, nullptr},
    {"calling", calling, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef definition = {PyModuleDef_HEAD_INIT, "_arrowtest", nullptr, -1, methods};

}  // namespace

PyMODINIT_FUNC PyInit__arrowtest() { return PyModule_Create(&definition); }
