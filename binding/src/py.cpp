#include "py.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "core/panic.hpp"

namespace corvantis::binding::py {

namespace {

using HostScope = core::DiagnosticDepth;

// Where a thread that the interpreter would end stays until the process ends, holding nothing
// of the interpreter's. Its signals go to the other threads.
[[noreturn]] void park() noexcept {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  for (;;) pause();
}

// Runs `call`, which may take the GIL. While the interpreter finalizes, it ends every thread but
// its own that takes the GIL, with an unwind through the thread's frames (after letting the GIL
// go): the unwind stops here, in place of running into a frame that cannot unwind, and the thread
// parks for good (`park_if_unwound`). Anything else leaving the interpreter's C code is a fault
// that ends the process, as it would without the handler.
template <class Call>
auto or_park(Call&& call) noexcept {
  try {
    return call();
  } catch (...) {
    park_if_unwound();
    std::terminate();
  }
}

// Runs `call`, which runs Python code, in a host scope (and as `or_park` does).
template <class Call>
auto in_host(Call&& call) noexcept {
  return or_park([&] {
    const HostScope host = HostScope::zero();
    return call();
  });
}

#if PY_VERSION_HEX < 0x030C0000
// The thread state this thread last held the GIL with: up to CPython 3.11 the interpreter keeps
// only one current state for the whole process, the GIL holder's.
thread_local PyThreadState* own_state = nullptr;
#endif

// The pending error's instance, normalised and with its traceback; null when none is pending.
// Normalising makes an instance of the error's class, whose `__init__` may be Python code, and
// setting the traceback drops the one the instance held: it runs as a call into Python (`in_host`).
PyObject* take_pending() noexcept {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return nullptr;
  in_host([&] {
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value != nullptr && traceback != nullptr) PyException_SetTraceback(value, traceback);
  });
  const Ref type_ref = Ref::steal(type);
  const Ref traceback_ref = Ref::steal(traceback);
  return value;
}

}  // namespace

void park_if_unwound() noexcept {
  // The unwind (`abi::__forced_unwind`) is no C++ exception: a handler has no object to bind to it
  // and the current exception is none, which tells it from every exception C++ code throws.
  if (std::current_exception()) return;
  if (!finalizing()) std::terminate();
  park();
}

bool holds_gil() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return PyThreadState_GetUnchecked() != nullptr;
#elif PY_VERSION_HEX >= 0x030C0000
  return _PyThreadState_UncheckedGet() != nullptr;
#else
  PyThreadState* const current = _PyThreadState_UncheckedGet();
  if (current == nullptr) return false;
  if (current == own_state) return true;
  // Before the interpreter's end its record of each thread's state is sound (and should the end
  // begin meanwhile, it tears the record down only while its own thread holds the GIL, when the
  // answer here is no all the same); from then on only what this thread noted counts. The state
  // the finalizing thread holds was made before any other thread's, so no state this thread
  // noted and lost can share its address.
  if (finalizing()) return false;
  const bool mine = current == PyGILState_GetThisThreadState();
  if (mine) own_state = current;
  return mine;
#endif
}

namespace detail {

void note_holder([[maybe_unused]] PyThreadState* state) noexcept {
#if PY_VERSION_HEX < 0x030C0000
  own_state = state;
#endif
}

void retake(PyThreadState* state) noexcept {
  or_park([state] { PyEval_RestoreThread(state); });
  note_holder(state);
}

void run_hosted(void (*body)(void*), void* context) noexcept {
  in_host([&] { body(context); });
}

void drop(PyObject* object) noexcept {
  if (finalizing()) {
    // The frames between a call the finalizing interpreter ends a thread in and the host scope it
    // parks in hold no reference; should one be dropped on a thread without the GIL all the same,
    // it is left to the process's end.
    if (!holds_gil()) return;
  } else if constexpr (PY_VERSION_HEX < 0x030C0000) {
    // Before the interpreter's end every drop is made with the GIL held. Asking notes the state
    // the thread holds it with, and only when the interpreter's record says that state is this
    // thread's: the current state is the holder's, whichever thread that is. (From CPython 3.12
    // the thread's own state answers, and nothing is noted.)
    (void)holds_gil();
  }
  in_host([&] { Py_DECREF(object); });
}

Result<Ref> vectorcall(PyObject* callable, PyObject* const* args, std::size_t count) noexcept {
  return in_host([&] { return checked(PyObject_Vectorcall(callable, args, count, nullptr)); });
}

Result<Ref> made(PyObject* (*make)(void*), void* context) noexcept {
  return in_host([&] { return checked(make(context)); });
}

Result<Ref> allocate(PyTypeObject* type) noexcept {
  return in_host([&] { return checked(type->tp_alloc(type, 0)); });
}

}  // namespace detail

// --- Tracked objects -------------------------------------------------------------------------

Result<Ref> tuple(std::size_t size) noexcept {
  return in_host([&] { return checked(PyTuple_New(static_cast<Py_ssize_t>(size))); });
}

Result<Ref> list(std::size_t size) noexcept {
  return in_host([&] { return checked(PyList_New(static_cast<Py_ssize_t>(size))); });
}

Result<Ref> dict() noexcept {
  return in_host([] { return checked(PyDict_New()); });
}

Result<Ref> read_only(PyObject* mapping) noexcept {
  return in_host([&] { return checked(PyDictProxy_New(mapping)); });
}

Result<Ref> function(PyMethodDef& definition, PyObject* self, PyObject* module) noexcept {
  return in_host([&] { return checked(PyCFunction_NewEx(&definition, self, module)); });
}

Result<Ref> method_descriptor(PyTypeObject* type, PyMethodDef& definition) noexcept {
  return in_host([&] { return checked(PyDescr_NewMethod(type, &definition)); });
}

Result<Ref> exception_class(const char* qualified, const char* doc, PyObject* base) noexcept {
  return in_host([&] { return checked(PyErr_NewExceptionWithDoc(qualified, doc, base, nullptr)); });
}

Result<Ref> capsule(void* pointer, const char* name, PyCapsule_Destructor destructor, CapsuleNew make) noexcept {
  return in_host([&] {
    return checked(make != nullptr ? make(pointer, name, destructor) : PyCapsule_New(pointer, name, destructor));
  });
}

void* capsule_pointer(PyObject* object, const char* name) noexcept {
  // A capsule of another name would set a ValueError, an exception made on the spot.
  return PyCapsule_IsValid(object, name) != 0 ? PyCapsule_GetPointer(object, name) : nullptr;
}

// --- Exc -------------------------------------------------------------------------------------

void set_error(PyObject* type, const char* message) noexcept {
  in_host([&] { PyErr_SetString(type, message); });
}

Exc Exc::fetch() noexcept {
  if (PyObject* value = take_pending()) return Exc(Ref::steal(value));
  // Normalising failed for want of memory, or a call failed without saying why.
  if (PyErr_Occurred() == nullptr) set_error(PyExc_SystemError, "a Python call failed without setting an exception");
  if (PyObject* value = take_pending()) return Exc(Ref::steal(value));
  in_host([] { PyErr_NoMemory(); });
  return Exc(Ref::steal(take_pending()));
}

Exc no_memory() noexcept {
  in_host([] { PyErr_NoMemory(); });
  return Exc::fetch();
}

Exc Exc::make(PyObject* type, std::string_view message) noexcept {
  Result<Ref> text = message_text(message);
  if (!text) return std::move(text.error());
  Result<Ref> instance = call(type, text->get());
  if (!instance) return std::move(instance.error());
  return of(std::move(*instance));
}

Exc Exc::of(Ref instance) noexcept {
  if (instance && PyExceptionInstance_Check(instance.get())) return Exc(std::move(instance));
  set_error(PyExc_TypeError, "exceptions must derive from BaseException");
  return fetch();
}

void Exc::restore() && noexcept {
  PyObject* value = value_.release();
  if (value == nullptr) {
    set_error(PyExc_SystemError, "an exception was restored twice");
    return;
  }
  PyObject* type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value)));
  PyErr_Restore(type, value, PyException_GetTraceback(value));
}

void Exc::set_cause(Exc cause) noexcept {
  if (!value_) return;
  PyException_SetCause(value_.get(), cause.value_.release());
}

bool Exc::matches(PyObject* type) const noexcept {
  return value_ && PyErr_GivenExceptionMatches(value_.get(), type) != 0;
}

// --- Calls into Python -----------------------------------------------------------------------

Result<Ref> getattr(PyObject* object, const char* name) noexcept {
  return in_host([&] { return checked(PyObject_GetAttrString(object, name)); });
}

Result<bool> has_attr(PyObject* object, const char* name) noexcept {
  return in_host([&]() -> Result<bool> {
    if (const Ref value = Ref::steal(PyObject_GetAttrString(object, name))) return true;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return fail();
    PyErr_Clear();
    return false;
  });
}

Result<void> setattr(PyObject* object, const char* name, PyObject* value) noexcept {
  return in_host([&]() -> Result<void> {
    if (PyObject_SetAttrString(object, name, value) != 0) return fail();
    return {};
  });
}

Result<void> setattr(PyObject* object, PyObject* name, PyObject* value) noexcept {
  return in_host([&]() -> Result<void> {
    if (PyObject_SetAttr(object, name, value) != 0) return fail();
    return {};
  });
}

Result<void> set_item(PyObject* mapping, PyObject* key, PyObject* value) noexcept {
  return in_host([&]() -> Result<void> {
    if (PyObject_SetItem(mapping, key, value) != 0) return fail();
    return {};
  });
}

Result<void> set_item(PyObject* dict, const char* key, PyObject* value) noexcept {
  return in_host([&]() -> Result<void> {
    if (PyDict_SetItemString(dict, key, value) != 0) return fail();
    return {};
  });
}

Result<Ref> import(const char* name) noexcept {
  return in_host([&] { return checked(PyImport_ImportModule(name)); });
}

Result<Ref> iter(PyObject* object) noexcept {
  return in_host([&] { return checked(PyObject_GetIter(object)); });
}

Result<std::optional<Ref>> next(PyObject* iterator) noexcept {
  return in_host([&]() -> Result<std::optional<Ref>> {
    if (PyObject* item = PyIter_Next(iterator)) return std::optional<Ref>(Ref::steal(item));
    if (PyErr_Occurred() != nullptr) return fail();
    return std::optional<Ref>();
  });
}

Result<Ref> str(PyObject* object) noexcept {
  return in_host([&] { return checked(PyObject_Str(object)); });
}

Result<Ref> as_tuple(PyObject* object) noexcept {
  return in_host([&] { return checked(PySequence_Tuple(object)); });
}

Result<Ref> fspath(PyObject* object) noexcept {
  return in_host([&] { return checked(PyOS_FSPath(object)); });
}

Result<std::uint64_t> as_u64(PyObject* object) noexcept {
  // The index is held outside the host scopes: an OverflowError is made on the spot.
  Result<Ref> index = in_host([&] { return checked(PyNumber_Index(object)); });
  if (!index) return std::unexpected(std::move(index.error()));
  return in_host([&]() -> Result<std::uint64_t> {
    const unsigned long long value = PyLong_AsUnsignedLongLong(index->get());
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) return fail();
    return static_cast<std::uint64_t>(value);
  });
}

Result<std::int64_t> as_i64(PyObject* object) noexcept {
  return in_host([&]() -> Result<std::int64_t> {
    const long long value = PyLong_AsLongLong(object);
    if (value == -1 && PyErr_Occurred() != nullptr) return fail();
    return static_cast<std::int64_t>(value);
  });
}

Result<double> as_f64(PyObject* object) noexcept {
  return in_host([&]() -> Result<double> {
    const double value = PyFloat_AsDouble(object);
    if (value == -1.0 && PyErr_Occurred() != nullptr) return fail();
    return value;
  });
}

// Malformed text makes a UnicodeDecodeError or UnicodeEncodeError, a tracked object, on the spot:
// the text makers and readers run in a host scope.
Result<Ref> text(std::string_view utf8) noexcept {
  return in_host([&] { return checked(PyUnicode_FromStringAndSize(utf8.data(), static_cast<Py_ssize_t>(utf8.size()))); });
}

Result<Ref> message_text(std::string_view utf8) noexcept {
  return in_host(
      [&] { return checked(PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "replace")); });
}

Result<std::string_view> utf8(PyObject* str) noexcept {
  return in_host([&]() -> Result<std::string_view> {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(str, &size);
    if (data == nullptr) return fail();
    return std::string_view(data, static_cast<std::size_t>(size));
  });
}

// --- Arguments -------------------------------------------------------------------------------

Exc wrong_type(std::string_view function, std::string_view parameter, std::string_view expected, PyObject* got) {
  std::string_view name = Py_TYPE(got)->tp_name;
  if (const auto dot = name.rfind('.'); dot != std::string_view::npos) name.remove_prefix(dot + 1);
  std::string message;
  message.append(function).append("() argument '").append(parameter).append("' must be ");
  message.append(expected).append(", not ").append(name);
  return Exc::make(PyExc_TypeError, message);
}

// --- Classes ---------------------------------------------------------------------------------

Result<Ref> make_class(PyObject*& cell, PyType_Spec& spec) noexcept {
  return once(cell, [&spec]() noexcept { return in_host([&] { return checked(PyType_FromSpec(&spec)); }); });
}

}  // namespace corvantis::binding::py
