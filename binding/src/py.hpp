// A thin RAII layer over the CPython C API.
//
//  - `Ref` owns one strong reference. Borrowed references are plain `PyObject*` and are never
//    stored. A reference is dropped in a host scope (diagnostics depth 0), because dropping it
//    may run Python code (`__del__`).
//  - Python errors are values: `Exc` owns one normalised exception instance, `Result<T>` is
//    `std::expected<T, Exc>`. Every C API call that can fail is checked at once and its error
//    taken out of the thread state, so no routine runs Python with an error pending; the error
//    goes back into the thread state only at an entry point's boundary (`Exc::restore`).
//  - Calls into Python run in a host scope and give a `Result`. So does every other C API call
//    that may run Python code: it runs inside `hosted`. That is any call that reaches an object of
//    the caller's (its class's `__eq__`, `__hash__`, `__repr__`, `__iter__`, `__getattr__`,
//    `__setattr__`, `__index__`, `__float__`, `__del__` when the last reference goes, a mapping's
//    `keys`, a callback), a hook (`sys.unraisablehook`, a signal handler), an exception class's
//    constructor, or one that takes the GIL. Binding frames may stand between such a call and its
//    host scope (the lambda itself; `Imported::drain`, which the capsule reader runs hosted and
//    which calls the producer's callbacks), but none holds a reference: a local of a lambda that
//    `hosted` runs, living across such a call, is of a type that holds no Python reference (a
//    pointer, a number or flag, a view, a C++ string; an `auto` local only when its initializer
//    shows one), by a list of the binding's source test with each entry's reason.
//  - So does making a tracked object (a tuple, a list, a dict, a read-only mapping, a function, an
//    instance of a class, an exception): up to CPython 3.11 the allocation may start a
//    collection of the cyclic collector on the spot, which runs the `__del__` of unreachable
//    objects, weakref callbacks and `gc.callbacks` entries. The makers below ("Tracked objects")
//    are the only place that calls a raw maker; so is setting an error (`set_error`, `no_memory`),
//    which makes the error's instance on the spot while another is being handled. A capsule is no
//    tracked object (its type has no GC flag on CPython 3.10 to 3.12, and a new one is untracked on
//    3.13); `capsule` makes it in a host scope for the error `PyCapsule_New` may set.
//  - A call made directly runs no Python code: it reads or fills objects the binding made that
//    hold only values it made, or is one of those that never call out (type checks,
//    `PyDict_Next`, sizes, making a number or bytes). Outside this layer every C API name is on a
//    list of the binding's source test: used anywhere, only inside a lambda `hosted` runs, or only
//    in a slot table.
//  - A handler of every exception (`catch (...)`) in a file that uses the Python API begins with
//    `park_if_unwound`, or its one way out is `throw;`. The two in `recorded.cpp` do neither: that
//    file uses no Python, and what they guard takes no GIL, so no forced unwind reaches them; they
//    mark the record broken. No catch body makes a Python object or calls into Python: an unwind
//    that ends the thread cannot pass a handler while a C++ exception is being handled, so the
//    error a handler stands for is made after it. A catch body only parks, sets flags and keeps
//    plain C++ values (a literal, or what a listed function gives), leaves by `throw;` or by
//    returning such a value, declares only locals of the types that hold no reference, and calls
//    only the functions on a list of the source test, each with its reason (`park_if_unwound`,
//    `std::current_exception`, `std::terminate`, `std::snprintf`, an exception's `what`, a
//    buffer's `data` and `size`), so that a helper of the file's own, a name brought in by
//    `using` or an alias, a `Ref` made, assigned or released, and a producer's `release` callback
//    all fail there.
//  - `ReleaseGil` lets other threads run Python for a scope of Python-free work.
//  - While the interpreter finalizes, it ends every thread but its own that takes the GIL, with
//    an unwind through the thread's frames. Such a thread stops where the binding took the GIL
//    back, called into Python or made a tracked object, and parks there until the process ends:
//    it never runs Python again, and unwinds only through the frames between that call and its
//    host scope, which hold no reference. Should one be dropped on a thread without the GIL all
//    the same, `drop` leaves it to the process's end, deciding by what the thread itself knows
//    (`holds_gil`), not by the interpreter's bookkeeping, which its end tears down.
//  - `Class<T>` makes a class whose instances hold a C++ value, once per process.
//
// Everything here runs with the GIL held, except what runs inside a `ReleaseGil` scope and what a
// thread without the GIL calls: `finalizing`, `holds_gil`, `park_if_unwound` (in the handlers of
// threads that never take it), `detail::note_holder` and `detail::retake` (as the GIL is let go
// and taken back), and `detail::drop` (which leaves its object alone on such a thread while the
// interpreter finalizes).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace corvantis::binding::py {

// The qualified module name every class and function of the module reports.
inline constexpr std::string_view kModule = "corvantis._corvantis";

namespace detail {
// Drops one reference in a host scope; on a thread that does not hold the GIL while the
// interpreter finalizes, leaves it to the process's end.
void drop(PyObject* object) noexcept;
}  // namespace detail

// An owned (strong) reference; released when the holder goes away.
class Ref {
 public:
  Ref() noexcept = default;
  // Takes over a new reference (may be null after a failed call).
  static Ref steal(PyObject* object) noexcept { return Ref(object); }
  // Adds a reference to a borrowed object.
  static Ref borrow(PyObject* object) noexcept {
    Py_XINCREF(object);
    return Ref(object);
  }
  Ref(const Ref& other) noexcept : object_(other.object_) { Py_XINCREF(object_); }
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~Ref() {
    if (object_ != nullptr) detail::drop(object_);
  }

  PyObject* get() const noexcept { return object_; }
  // Hands the reference to the caller.
  PyObject* release() noexcept { return std::exchange(object_, nullptr); }
  // A new reference for the caller; this holder keeps its own.
  PyObject* new_reference() const noexcept {
    Py_XINCREF(object_);
    return object_;
  }
  explicit operator bool() const noexcept { return object_ != nullptr; }

 private:
  explicit Ref(PyObject* object) noexcept : object_(object) {}
  PyObject* object_ = nullptr;
};

// One Python exception, as a value: a normalised exception instance with its traceback.
class Exc {
 public:
  // Takes the pending error out of the thread state. A failed C API call always leaves one; if
  // none is pending, a SystemError stands in for it.
  [[nodiscard]] static Exc fetch() noexcept;
  // An instance of the exception class `type` made with `message` as its only argument (the
  // text read as UTF-8, a malformed byte replaced). A failure to make it is returned in its place.
  [[nodiscard]] static Exc make(PyObject* type, std::string_view message) noexcept;
  // Takes over an exception instance; anything else stands for a TypeError.
  [[nodiscard]] static Exc of(Ref instance) noexcept;

  Exc(Exc&&) noexcept = default;
  Exc& operator=(Exc&&) noexcept = default;
  Exc(const Exc&) = delete;
  Exc& operator=(const Exc&) = delete;

  // Puts the exception back as the thread's pending error, at an entry point's boundary.
  void restore() && noexcept;
  // Chains `cause` as this exception's `__cause__`.
  void set_cause(Exc cause) noexcept;

  // The exception instance (borrowed).
  PyObject* get() const noexcept { return value_.get(); }
  // Whether the instance is of the class `type` (or of one of a tuple of classes).
  bool matches(PyObject* type) const noexcept;
  // Hands the instance to the caller.
  Ref take() && noexcept { return std::move(value_); }

 private:
  explicit Exc(Ref value) noexcept : value_(std::move(value)) {}
  Ref value_;
};

template <class T>
using Result = std::expected<T, Exc>;

// A MemoryError, as a value.
[[nodiscard]] Exc no_memory() noexcept;
// Sets `type(message)` as the pending error, for a slot that reports failure by its return. Setting
// an error while another one is being handled chains them, which makes the new error's instance on
// the spot: it runs in a host scope.
void set_error(PyObject* type, const char* message) noexcept;

// The pending error as a failed result: `if (!object) return py::fail();`.
[[nodiscard]] inline std::unexpected<Exc> fail() noexcept { return std::unexpected(Exc::fetch()); }

// A new reference as a result: the object, or the pending error when it is null.
[[nodiscard]] inline Result<Ref> checked(PyObject* new_reference) noexcept {
  if (new_reference == nullptr) return fail();
  return Ref::steal(new_reference);
}

// --- Calls into Python: each runs in a host scope. -----------------------------------------

// `object.name`.
Result<Ref> getattr(PyObject* object, const char* name) noexcept;
// Whether `object.name` exists: only an AttributeError counts as absent; every other exception
// raised while looking is returned.
Result<bool> has_attr(PyObject* object, const char* name) noexcept;
// `object.name = value`.
Result<void> setattr(PyObject* object, const char* name, PyObject* value) noexcept;
// `object.name = value`, for a name that is a `str` (which may be a subclass with its own hash).
Result<void> setattr(PyObject* object, PyObject* name, PyObject* value) noexcept;
// `mapping[key] = value`, for a dict or any other mapping: hashing the key, comparing it with an
// equal one and dropping the value it replaces may run Python code.
Result<void> set_item(PyObject* mapping, PyObject* key, PyObject* value) noexcept;
// `dict[key] = value` for a dict and a key given as UTF-8 text.
Result<void> set_item(PyObject* dict, const char* key, PyObject* value) noexcept;

namespace detail {
Result<Ref> vectorcall(PyObject* callable, PyObject* const* args, std::size_t count) noexcept;
// Runs `body(context)` as the calls below run theirs.
void run_hosted(void (*body)(void*), void* context) noexcept;
template <class Body>
void run_hosted(Body& body) noexcept {
  run_hosted([](void* context) { (*static_cast<Body*>(context))(); }, &body);
}
}  // namespace detail

// Runs `call`, which may run Python code through a C API call of its own (`__iter__`, `__eq__`,
// `__float__`, `__fspath__`, a signal handler, ...), in a host scope, as the calls below run
// theirs: a thread the finalizing interpreter ends inside it parks there. Gives what `call` gives.
template <class Call>
auto hosted(Call&& call) noexcept {
  if constexpr (std::is_void_v<std::invoke_result_t<Call&>>) {
    detail::run_hosted(call);
  } else {
    std::optional<std::invoke_result_t<Call&>> out;
    auto body = [&] { out.emplace(call()); };
    detail::run_hosted(body);
    return std::move(*out);
  }
}

// `callable(args...)`, positional arguments only.
template <class... Args>
Result<Ref> call(PyObject* callable, Args... args) noexcept {
  static_assert((std::is_convertible_v<Args, PyObject*> && ...), "arguments are objects");
  if constexpr (sizeof...(Args) == 0) {
    return detail::vectorcall(callable, nullptr, 0);
  } else {
    PyObject* const array[] = {static_cast<PyObject*>(args)...};
    return detail::vectorcall(callable, array, sizeof...(Args));
  }
}

// `import name`: the module.
Result<Ref> import(const char* name) noexcept;
// `iter(object)`.
Result<Ref> iter(PyObject* object) noexcept;
// `next(iterator)`: the next item, or none when the iterator is exhausted.
Result<std::optional<Ref>> next(PyObject* iterator) noexcept;
// `str(object)`.
Result<Ref> str(PyObject* object) noexcept;
// `tuple(object)`.
Result<Ref> as_tuple(PyObject* object) noexcept;
// `os.fspath(object)`: a str or a bytes.
Result<Ref> fspath(PyObject* object) noexcept;

// Number reads of an `int` (or an object with `__index__`): an OverflowError when it does not fit.
Result<std::uint64_t> as_u64(PyObject* object) noexcept;
Result<std::int64_t> as_i64(PyObject* object) noexcept;
// A `float`, or an object with `__float__` or `__index__`.
Result<double> as_f64(PyObject* object) noexcept;

// A new `str` of UTF-8 text; malformed text is a UnicodeDecodeError.
Result<Ref> text(std::string_view utf8) noexcept;
// A new `str` of a message: UTF-8 text, a malformed byte replaced by U+FFFD.
Result<Ref> message_text(std::string_view utf8) noexcept;
// The UTF-8 text of a `str`, valid while the str lives; a lone surrogate is a UnicodeEncodeError.
Result<std::string_view> utf8(PyObject* str) noexcept;

// --- Arguments. ----------------------------------------------------------------------------

// Reads a call's arguments with `PyArg_ParseTupleAndKeywords`; `names` ends with a null. It runs
// as a call into Python: finding a keyword in `kwargs` asks the `__eq__` of a caller's `str`
// subclass key of the same hash, and a converting format unit may ask `__index__`, `__float__`
// or `__bool__`.
template <class... Out>
Result<void> parse(PyObject* args, PyObject* kwargs, const char* format, const char* const* names,
                   Out*... out) noexcept {
  return hosted([&]() -> Result<void> {
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(names), out...)) return fail();
    return {};
  });
}

// The TypeError of an argument of the wrong type:
// "ask() argument 'question' must be Question, not int".
Exc wrong_type(std::string_view function, std::string_view parameter, std::string_view expected, PyObject* got);

// --- The GIL. ------------------------------------------------------------------------------

// Whether the interpreter finalizes (or has finalized). Needs no GIL.
inline bool finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

// Whether this thread holds the GIL, by what the thread itself knows: from CPython 3.12, its own
// thread-local state; before, whether the interpreter's current state is this thread's, by the
// interpreter's record until its end begins and by the state this thread last noted holding the
// GIL with from then on. Needs no GIL, and stays true to the thread at every stage of the
// interpreter's end (unlike `PyGILState_Check`, which answers yes on every thread once the
// interpreter has torn down its thread-state bookkeeping). Before CPython 3.12, a thread that noted
// no state before the end is taken not to hold the GIL during it.
bool holds_gil() noexcept;

// What a handler of every exception (`catch (...)`) that does more than rethrow does first. When
// what it caught is the unwind by which the finalizing interpreter ends a thread that takes the GIL
// (which carries no C++ exception, and must never end in a handler), the thread parks there until
// the process ends; any other such unwind is a fault that ends the process. Else it returns.
void park_if_unwound() noexcept;

namespace detail {
// Notes that this thread holds the GIL with `state`, or null when it may hold none (for `holds_gil`).
void note_holder(PyThreadState* state) noexcept;
// Takes the GIL back for `state`, which this thread saved when it let the GIL go. While the
// interpreter finalizes, it ends every other thread that takes the GIL on the spot, unwinding
// through whatever frames the thread is in; such a thread stops the unwind here and parks without
// the GIL until the process ends, never to run Python again.
void retake(PyThreadState* state) noexcept;
}  // namespace detail

// Releases the GIL for the scope's lifetime and takes it back on every exit, unwinding
// included; the thread must hold it when the scope begins. Nothing inside touches a Python
// object. A thread that ends the scope while the interpreter finalizes never leaves it
// (`detail::retake`).
class ReleaseGil {
 public:
  ReleaseGil() noexcept : state_(PyEval_SaveThread()) { detail::note_holder(state_); }
  ReleaseGil(const ReleaseGil&) = delete;
  ReleaseGil& operator=(const ReleaseGil&) = delete;
  ~ReleaseGil() { detail::retake(state_); }

 private:
  PyThreadState* state_;
};

// --- Tracked objects. ------------------------------------------------------------------------
//
// Up to CPython 3.11, allocating an object that the cyclic collector tracks (a tuple, a list, a
// dict, a read-only mapping, a function or method, an instance of a class, an exception) may start
// a collection on the spot, and a collection runs Python code: the `__del__` of unreachable
// objects, weakref callbacks, `gc.callbacks` entries. So each of these makers allocates in a host
// scope, as the calls into Python run theirs, and the binding allocates tracked objects through
// them only: no other file calls a raw maker of a tracked object (a test of the sources holds
// this). Each gives the new object, or the failure. Inside a `CollectorPause` no collection can
// start: the makers that take one allocate directly.

// A new tuple of `size` places, to be filled with `PyTuple_SET_ITEM`.
Result<Ref> tuple(std::size_t size) noexcept;
// A new list of `size` places, to be filled with `PyList_SET_ITEM`.
Result<Ref> list(std::size_t size) noexcept;
// A new empty dict.
Result<Ref> dict() noexcept;
// A new read-only mapping over `mapping`.
Result<Ref> read_only(PyObject* mapping) noexcept;
// A new function of `definition`, bound to `self`, reporting `module` (a name, or null).
Result<Ref> function(PyMethodDef& definition, PyObject* self, PyObject* module) noexcept;
// A new method descriptor of `definition` for the class `type`.
Result<Ref> method_descriptor(PyTypeObject* type, PyMethodDef& definition) noexcept;
// A new exception class `qualified` ("module.Name") derived from `base`, with `doc`.
Result<Ref> exception_class(const char* qualified, const char* doc, PyObject* base) noexcept;
// A new capsule holding `pointer` under `name`, made by `make` (a stand-in for `PyCapsule_New`, or
// null for it).
using CapsuleNew = PyObject* (*)(void* pointer, const char* name, PyCapsule_Destructor destructor);
Result<Ref> capsule(void* pointer, const char* name, PyCapsule_Destructor destructor, CapsuleNew make) noexcept;

// The pointer a capsule named `name` holds, or null when `object` is no valid capsule of that name.
// Sets no error.
void* capsule_pointer(PyObject* object, const char* name) noexcept;

namespace detail {
// Runs `make`, which gives a new reference (null with an error pending), in a host scope.
Result<Ref> made(PyObject* (*make)(void*), void* context) noexcept;
template <class Make>
Result<Ref> made(Make& make) noexcept {
  return made([](void* context) { return (*static_cast<Make*>(context))(); }, &make);
}
// `type->tp_alloc(type, 0)` in a host scope: a new instance with its memory zeroed.
Result<Ref> allocate(PyTypeObject* type) noexcept;
}  // namespace detail

// Holds the cyclic collector off for its lifetime when it was on, and turns it back on at its end
// (a collector that was off stays off). The collector is the interpreter's, not the thread's: the
// scope runs no Python code and never lets the GIL go, so that no other thread sees or changes the
// collector's state meanwhile, and nothing in it may start a collection. So, inside it, tracked
// objects are made directly, by the makers that take the pause.
class CollectorPause {
 public:
  CollectorPause() noexcept : was_enabled_(PyGC_Disable() != 0) {}
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;
  ~CollectorPause() {
    if (was_enabled_) PyGC_Enable();
  }

 private:
  bool was_enabled_;
};

// Inside a pause the objects made are made directly, and the binding's own objects are filled and
// dropped directly: objects the binding made that hold only what it made run no Python code when
// filled or deallocated.

// A new read-only mapping over `mapping`, while the collector is held off.
inline Result<Ref> read_only(const CollectorPause&, PyObject* mapping) noexcept {
  return checked(PyDictProxy_New(mapping));
}
// A new tuple of `size` places, while the collector is held off.
inline Result<Ref> tuple(const CollectorPause&, std::size_t size) noexcept {
  return checked(PyTuple_New(static_cast<Py_ssize_t>(size)));
}
// A new empty dict, while the collector is held off.
inline Result<Ref> dict(const CollectorPause&) noexcept { return checked(PyDict_New()); }
// A new `str` of UTF-8 text, while the collector is held off: malformed text is a
// UnicodeDecodeError, whose making runs no Python code there.
inline Result<Ref> text(const CollectorPause&, std::string_view utf8) noexcept {
  return checked(PyUnicode_FromStringAndSize(utf8.data(), static_cast<Py_ssize_t>(utf8.size())));
}
// `dict[key] = value`, taking over both references, while the collector is held off: the dict, the
// key (an exact `str`) and the value, with any value it replaces, are the binding's own. False with
// the error pending.
inline bool put(const CollectorPause&, PyObject* dict, PyObject* key, PyObject* value) noexcept {
  const int stored = PyDict_SetItem(dict, key, value);
  Py_DECREF(key);
  Py_DECREF(value);
  return stored == 0;
}
// Drops a reference to an object of the binding's own that holds only what the binding made, while
// the collector is held off.
inline void drop_own(const CollectorPause&, PyObject* object) noexcept { Py_XDECREF(object); }

// A new tuple of `items` (each gets a new reference).
template <class... Items>
Result<Ref> tuple_of(Items... items) noexcept {
  static_assert((std::is_convertible_v<Items, PyObject*> && ...), "items are objects");
  auto make = [&] { return PyTuple_Pack(sizeof...(Items), static_cast<PyObject*>(items)...); };
  return detail::made(make);
}

// A new value of `Py_BuildValue(format, args...)`.
template <class... Args>
Result<Ref> build(const char* format, Args... args) noexcept {
  auto make = [&] { return Py_BuildValue(format, args...); };
  return detail::made(make);
}

// --- Classes. ------------------------------------------------------------------------------

// A process-wide cell: a plain static pointer that holds one object for the rest of the
// process once it is filled (never a function-local static: its guard could block a thread
// that holds the GIL while another thread makes the object).
//
// Gives a new reference to the cell's object, making it with `make` (which gives a
// `Result<Ref>`) when the cell is empty. Runs with the GIL held; making may run Python, which
// may let another thread fill the cell meanwhile: the object stored first is kept, so the cell
// is written once. A failed attempt leaves the cell empty.
template <class Make>
Result<Ref> once(PyObject*& cell, Make&& make) {
  if (cell != nullptr) return Ref::borrow(cell);
  Result<Ref> made = std::forward<Make>(make)();
  if (!made) return made;
  if (cell == nullptr) cell = made->new_reference();
  return Ref::borrow(cell);
}

// `function` as a method table's entry. A function that takes keywords or a fast-call vector
// has more parameters than `PyCFunction`; the interpreter calls it through the type its flags
// name, so the entry holds it cast through a plain function pointer.
template <class R, class... Args>
PyCFunction method(R (*function)(Args...)) noexcept {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// The class of `spec`, made into `cell` on first use (`once`).
Result<Ref> make_class(PyObject*& cell, PyType_Spec& spec) noexcept;

// The memory of an instance of a class whose instances hold a `T`.
template <class T>
struct Instance {
  PyObject_HEAD T value;
};

// A class whose instances hold a C++ value `T`. `T` provides `static PyType_Spec spec`, named
// "corvantis._corvantis.<Name>" (so `__module__` and `__qualname__` come out right), with
// `Class<T>::dealloc` as its `Py_tp_dealloc` slot and `sizeof(Instance<T>)` as its basic size.
// A `T` that holds arbitrary Python objects sets `Py_TPFLAGS_HAVE_GC`, provides
// `int traverse(visitproc, void*)` and `void clear()`, and uses the `traverse` and `clear` below
// as its slots. A class without a constructor carries `Py_TPFLAGS_DISALLOW_INSTANTIATION`; a
// constructor without parameters refuses arguments itself (`parse` with an empty format), since
// the interpreter's generic constructor would take any. Read-only attributes are getters
// without setters. The docstring slot holds the text as stored ("Tally()\n--\n\n..."), from which
// the interpreter derives `__text_signature__` and `__doc__`.
template <class T>
class Class {
 public:
  // The class, made on first use.
  static Result<Ref> type() noexcept { return make_class(cell_, T::spec); }

  // Whether `object` is an instance of the class (false while the class was never made).
  static bool check(PyObject* object) noexcept {
    return cell_ != nullptr && PyObject_TypeCheck(object, reinterpret_cast<PyTypeObject*>(cell_));
  }
  // The value an instance holds, or null for any other object.
  static T* from(PyObject* object) noexcept {
    return check(object) ? &reinterpret_cast<Instance<T>*>(object)->value : nullptr;
  }

  // A new instance of `type` (the class or a subclass of it) holding `T(args...)`. A constructor
  // that throws leaves nothing behind and the exception goes on.
  template <class... Args>
  static Result<Ref> make_in(PyTypeObject* type, Args&&... args) {
    return emplace(detail::allocate(type), type, std::forward<Args>(args)...);
  }
  // `make_in` while the collector is held off.
  template <class... Args>
  static Result<Ref> make_in(const CollectorPause&, PyTypeObject* type, Args&&... args) {
    return emplace(checked(type->tp_alloc(type, 0)), type, std::forward<Args>(args)...);
  }
  // A new instance of the class itself, making the class on first use.
  template <class... Args>
  static Result<Ref> make(Args&&... args) {
    Result<Ref> made = type();
    if (!made) return made;
    return make_in(reinterpret_cast<PyTypeObject*>(made->get()), std::forward<Args>(args)...);
  }

  static void dealloc(PyObject* object) noexcept {
    PyTypeObject* type = Py_TYPE(object);
    if (PyType_IS_GC(type)) PyObject_GC_UnTrack(object);
    reinterpret_cast<Instance<T>*>(object)->value.~T();
    type->tp_free(object);
    // The class may be a caller's subclass whose last instance this was: dropping it drops its
    // attributes.
    detail::drop(reinterpret_cast<PyObject*>(type));
  }
  static int traverse(PyObject* object, visitproc visit, void* arg) noexcept {
    Py_VISIT(Py_TYPE(object));
    return reinterpret_cast<Instance<T>*>(object)->value.traverse(visit, arg);
  }
  static int clear(PyObject* object) noexcept {
    reinterpret_cast<Instance<T>*>(object)->value.clear();
    return 0;
  }

 private:
  // The instance of `type` that `allocated` (zeroed memory, or the failure to get it) becomes,
  // holding `T(args...)`. A constructor that throws leaves nothing behind and the exception goes on.
  template <class... Args>
  static Result<Ref> emplace(Result<Ref> allocated, PyTypeObject* type, Args&&... args) {
    if (!allocated) return allocated;
    PyObject* object = allocated->release();
    std::exception_ptr failed;
    try {
      ::new (static_cast<void*>(&reinterpret_cast<Instance<T>*>(object)->value)) T(std::forward<Args>(args)...);
    } catch (...) {
      park_if_unwound();
      failed = std::current_exception();
    }
    if (failed) {
      // The memory goes once the handler is left, and with it the instance's reference to its
      // class, whose drop may run Python code.
      if (PyType_IS_GC(type)) PyObject_GC_UnTrack(object);
      type->tp_free(object);
      detail::drop(reinterpret_cast<PyObject*>(type));
      std::rethrow_exception(failed);
    }
    return Ref::steal(object);
  }

  // The process-wide cell (`once`).
  inline static PyObject* cell_ = nullptr;
};

// --- Containers. ---------------------------------------------------------------------------

// A new list of `count` items, the item at each place made by `make(place)` (a `Result<Ref>`);
// the first failure releases the list.
template <class Make>
Result<Ref> list_of(std::size_t count, Make&& make) noexcept {
  Result<Ref> list = py::list(count);
  if (!list) return list;
  for (std::size_t at = 0; at < count; ++at) {
    Result<Ref> item = make(at);
    if (!item) return item;
    PyList_SET_ITEM(list->get(), static_cast<Py_ssize_t>(at), item->release());
  }
  return list;
}

}  // namespace corvantis::binding::py
