#include "errors.hpp"

#include <array>
#include <cstddef>
#include <new>
#include <optional>
#include <unordered_set>
#include <vector>

#include "core/failure.hpp"
#include "core/panic.hpp"
#include "receipt_check.hpp"
#include "result.hpp"

namespace corvantis::binding {

namespace {

using api::error::Kind;

// One exception class: its qualified name as the new-exception call takes it, and its docstring.
struct ExceptionClass {
  const char* qualified;
  const char* doc;
};

constexpr ExceptionClass kCorvantisError = {
    "corvantis._corvantis.CorvantisError",
    "Every corvantis failure. `kind` names it, and `retryable` says whether the same call may pass later."};

// The kind classes, by kind code. `Cancelled` is made by a call of `type` with its plain name.
constexpr std::array<ExceptionClass, kKinds.size()> kKindClasses = {{
    {"corvantis._corvantis.UsageError", "The call or a setting cannot act as given. Nothing was sent."},
    {"corvantis._corvantis.BackendError", "The backend failed or refused the call."},
    {"corvantis._corvantis.LocalError", "A local file, folder, or cache failed."},
    {"Cancelled",
     "The call stopped on Ctrl-C or its token. No new request started, and sent requests finish on their own."},
    {"corvantis._corvantis.DeadlineError", "The call's deadline passed. It says nothing about the backend's health."},
    {"corvantis._corvantis.DefectError", "A fault inside corvantis. Report it."},
}};

constexpr std::string_view kExceptionTypeFailed = "Failed to initialize new exception type.";
constexpr std::string_view kNotAClass = "making `Cancelled` did not give a class";
constexpr std::string_view kStateRefused = "the state of a corvantis exception is a tuple of two dicts";
constexpr std::string_view kTooDeep =
    "an attribute of a corvantis exception nests mappings and tuples more than 32 deep";
constexpr std::string_view kMetTwice =
    "an attribute of a corvantis exception holds one of its mappings or tuples twice or within itself";

// The deepest nesting of mappings and tuples in one attribute that pickling walks: facts and
// details are a few levels deep (`kTooDeep` names it).
constexpr std::size_t kDeepest = 32;
static_assert(kDeepest == 32 && kTooDeep.ends_with("more than 32 deep"));

// The process-wide cells of the family (`py::once`).
PyObject* corvantis_error_cell = nullptr;
std::array<PyObject*, kKinds.size()> kind_cells = {};

static_assert([] {
  for (std::size_t code = 0; code < kKinds.size(); ++code) {
    if (static_cast<std::size_t>(kKinds[code]) != code) return false;
  }
  return true;
}());

std::size_t code_of(Kind kind) {
  const auto code = static_cast<std::size_t>(kind);
  return code < kKindClasses.size() ? code : static_cast<std::size_t>(Kind::Defect);
}

// A class made by the interpreter's new-exception-with-docstring call.
py::Result<py::Ref> new_exception(const ExceptionClass& made, PyObject* base) noexcept {
  py::Result<py::Ref> type = py::exception_class(made.qualified, made.doc, base);
  if (type) return type;
  py::Exc cause = std::move(type.error());
  py::Exc failed = py::Exc::make(PyExc_SystemError, kExceptionTypeFailed);
  failed.set_cause(std::move(cause));
  return std::unexpected(std::move(failed));
}

// `type("Cancelled", (KeyboardInterrupt, CorvantisError), {"__doc__": ..., "__module__": ...})`.
py::Result<py::Ref> new_cancelled(PyObject* base) noexcept {
  const ExceptionClass& made = kKindClasses[static_cast<std::size_t>(Kind::Cancelled)];
  py::Result<py::Ref> namespace_dict = py::dict();
  if (!namespace_dict) return namespace_dict;
  py::Result<py::Ref> doc = py::text(made.doc);
  if (!doc) return doc;
  if (auto set = py::set_item(namespace_dict->get(), "__doc__", doc->get()); !set) return core::failure(std::move(set));
  py::Result<py::Ref> module = py::text(py::kModule);
  if (!module) return module;
  if (auto set = py::set_item(namespace_dict->get(), "__module__", module->get()); !set) {
    return core::failure(std::move(set));
  }
  py::Result<py::Ref> bases = py::tuple_of(PyExc_KeyboardInterrupt, base);
  if (!bases) return bases;
  py::Result<py::Ref> name = py::text(made.qualified);
  if (!name) return name;
  py::Result<py::Ref> type =
      py::call(reinterpret_cast<PyObject*>(&PyType_Type), name->get(), bases->get(), namespace_dict->get());
  if (!type) return type;
  if (!PyType_Check(type->get())) return std::unexpected(py::Exc::make(PyExc_TypeError, kNotAClass));
  return type;
}

// --- Pickling and copies ----------------------------------------------------------------------
//
// Every class of the family pickles through `CorvantisError.__reduce__`, which all of them
// inherit (`Cancelled` included: `KeyboardInterrupt` defines no `__reduce__` of its own). An
// exception comes back as `type(self)(*self.args)`, and `__setstate__` then sets its instance
// attributes from the state, a tuple of two dicts:
//  - the attributes pickled as they are;
//  - the attributes whose value is a read-only mapping or a tuple (`facts`, `details`), thawed:
//    every read-only mapping in the value, at any depth, carried as a dict of its items, which
//    `__setstate__` makes a read-only mapping again. A value that holds a dict of its own stays
//    in the first part, since a thawed mapping could not be told from it there.
// A `CompletionReceipt` is carried as None, finished or not. It reports the end of a call in the
// process that ran it, so where the exception is unpickled there is nothing left to wait for;
// and a receipt rebuilt there would be made from whatever values reach `__setstate__`, which
// any Python code may call, while a receipt is only ever made by a call.
//
// A container that holds no other (a leaf) may recur in the state any number of times: it is
// carried once, and comes back as one object wherever it was (`Leaves`), so the state's size is in
// proportion to the attributes' own. A container that holds another is refused when it recurs.
//
// A copy stays in the process, so `__copy__` and `__deepcopy__` keep the receipt itself; a deep
// copy copies the rest through the thawed form, so read-only mappings come back read-only.
//
// Every walk of a value is bounded by the value itself, whatever the interpreter's recursion
// limit (`Walk`). A key, a mapping a read-only mapping wraps and the exception's own class are
// the caller's: hashing a key, reading a mapping and setting an attribute are calls into Python.

// The containers that hold no other container (leaves), met by the walks over one exception's
// attributes, and what each walk made of them. A leaf may recur any number of times: it is made
// once, and every place it recurs holds what was made, so that a pickle carries it once and the
// sharing comes back as sharing. A tuple leaf needs no making (it is carried as it is).
class Leaves {
 public:
  // What was made of `leaf`, or null when it was not met yet (borrowed).
  PyObject* made_of(PyObject* leaf) const noexcept {
    const auto found = made_.find(leaf);
    return found == made_.end() ? nullptr : found->second.get();
  }
  // Keeps `made` as what is made of `leaf`. The leaf is held while the walks last, so that no other
  // object takes its address meanwhile.
  py::Result<void> keep(PyObject* leaf, const py::Ref& made) noexcept {
    bool exhausted = false;
    try {
      held_.push_back(py::Ref::borrow(leaf));
      made_.emplace(leaf, made);
    } catch (const std::bad_alloc&) {
      exhausted = true;
    }
    if (exhausted) return std::unexpected(py::no_memory());
    return {};
  }

 private:
  std::unordered_map<PyObject*, py::Ref> made_;
  std::vector<py::Ref> held_;
};

// One walk over an attribute's value. It goes at most `kDeepest` mappings and tuples deep, and
// meets each container that holds another container once: a value nested deeper, holding itself
// or holding such a container twice is refused with a ValueError. A container that holds no other
// may recur (`Leaves`; the empty tuple is one object the interpreter hands out everywhere).
class Walk {
 public:
  explicit Walk(Leaves& leaves) noexcept : leaves_(leaves) {}
  Leaves& leaves() noexcept { return leaves_; }

  // Goes one container deeper; `leave` comes back.
  py::Result<void> enter() noexcept {
    if (depth_ == kDeepest) return std::unexpected(py::Exc::make(PyExc_ValueError, kTooDeep));
    ++depth_;
    return {};
  }
  void leave() noexcept { --depth_; }

  // Meets a container that holds another container. The walk holds it while it lasts, so that no
  // other object takes its address meanwhile.
  py::Result<void> meet(PyObject* container) noexcept {
    bool first = true;
    bool exhausted = false;
    try {
      first = met_.insert(container).second;
      if (first) held_.push_back(py::Ref::borrow(container));
    } catch (const std::bad_alloc&) {
      exhausted = true;
    }
    if (exhausted) return std::unexpected(py::no_memory());
    if (!first) return std::unexpected(py::Exc::make(PyExc_ValueError, kMetTwice));
    return {};
  }

 private:
  Leaves& leaves_;
  std::size_t depth_ = 0;
  std::unordered_set<PyObject*> met_;
  std::vector<py::Ref> held_;
};

// Whether the item of a dict or a tuple is a container that `thawed` goes into.
bool thawed_into(PyObject* value) { return Py_IS_TYPE(value, &PyDictProxy_Type) || PyTuple_CheckExact(value); }
// Whether the item of a dict or a tuple is a container that `refrozen` goes into.
bool refrozen_into(PyObject* value) { return PyDict_Check(value) || PyTuple_CheckExact(value); }
// Whether the item of a tuple is one that `thawed` goes into or refuses.
bool thawed_or_dict(PyObject* value) { return PyDict_Check(value) || thawed_into(value); }

// Whether one of the values of a dict or one of the items of a tuple is a container the walk goes
// into (`into`); reading them runs no Python code.
bool holds_container(PyObject* container, bool (*into)(PyObject*)) {
  if (PyTuple_Check(container)) {
    for (Py_ssize_t at = 0; at < PyTuple_GET_SIZE(container); ++at) {
      if (into(PyTuple_GET_ITEM(container, at))) return true;
    }
    return false;
  }
  Py_ssize_t at = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(container, &at, &key, &value)) {
    if (into(value)) return true;
  }
  return false;
}

// Meets `container` when it holds a container the walk goes into.
py::Result<void> meet_holder(Walk& walk, PyObject* container, PyObject* items, bool (*into)(PyObject*)) noexcept {
  if (!holds_container(items, into)) return {};
  return walk.meet(container);
}

// A new dict of the dict's items in its order, each value made by `item(value)` (a `Result` of
// an optional `Ref`, none to end the walk).
template <class Item>
py::Result<std::optional<py::Ref>> each_member(PyObject* dict, Item&& item) noexcept {
  py::Result<py::Ref> members = py::dict();
  if (!members) return core::failure(std::move(members));
  // The items go into a new dict: a key's hash is the caller's code, and may change.
  Py_ssize_t at = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict, &at, &key, &value)) {
    py::Result<std::optional<py::Ref>> made = item(value);
    if (!made || !*made) return made;
    if (auto set = py::set_item(members->get(), key, (*made)->get()); !set) return core::failure(std::move(set));
  }
  return std::optional(std::move(*members));
}

// A new tuple of the tuple's items, each made by `item(value)` (as `each_member`).
template <class Item>
py::Result<std::optional<py::Ref>> each_item(PyObject* tuple, Item&& item) noexcept {
  const Py_ssize_t size = PyTuple_GET_SIZE(tuple);
  py::Result<py::Ref> items = py::tuple(static_cast<std::size_t>(size));
  if (!items) return core::failure(std::move(items));
  for (Py_ssize_t at = 0; at < size; ++at) {
    py::Result<std::optional<py::Ref>> made = item(PyTuple_GET_ITEM(tuple, at));
    if (!made || !*made) return made;
    PyTuple_SET_ITEM(items->get(), at, (*made)->release());
  }
  return std::optional(std::move(*items));
}

// A new dict of the dict's items, read through Python calls of whatever the dict or read-only
// mapping wraps (its own class's `keys` included).
py::Result<py::Ref> items_of(PyObject* mapping) noexcept {
  py::Result<py::Ref> members = py::dict();
  if (!members) return members;
  if (auto merged = py::hosted([&]() -> py::Result<void> {
        if (PyDict_Merge(members->get(), mapping, 1) != 0) return py::fail();
        return {};
      });
      !merged) {
    return core::failure(std::move(merged));
  }
  return members;
}

using Thawed = py::Result<std::optional<py::Ref>>;

// The value with every read-only mapping in it (walking tuples and the mappings' values) a dict
// of its items; other values as they are. None when the walk meets a dict.
Thawed thawed(PyObject* value, Walk& walk) noexcept {
  if (PyDict_Check(value)) return std::nullopt;
  const bool mapping = Py_IS_TYPE(value, &PyDictProxy_Type);
  if (!mapping && !PyTuple_CheckExact(value)) return std::optional(py::Ref::borrow(value));
  // A tuple that holds no mapping and no tuple thaws to itself.
  if (!mapping && !holds_container(value, thawed_or_dict)) return std::optional(py::Ref::borrow(value));
  if (mapping) {
    if (PyObject* made = walk.leaves().made_of(value)) return std::optional(py::Ref::borrow(made));
  }
  if (auto entered = walk.enter(); !entered) return core::failure(std::move(entered));
  const auto each = [&walk](PyObject* item) { return thawed(item, walk); };
  Thawed made = [&]() -> Thawed {
    if (!mapping) {
      if (auto met = meet_holder(walk, value, value, thawed_into); !met) return core::failure(std::move(met));
      return each_item(value, each);
    }
    py::Result<py::Ref> members = items_of(value);
    if (!members) return core::failure(std::move(members));
    const bool leaf = !holds_container(members->get(), thawed_into);
    if (!leaf) {
      if (auto met = walk.meet(value); !met) return core::failure(std::move(met));
    }
    Thawed items = each_member(members->get(), each);
    if (leaf && items && *items) {
      if (auto kept = walk.leaves().keep(value, **items); !kept) return core::failure(std::move(kept));
    }
    return items;
  }();
  walk.leave();
  return made;
}

// The inverse of `thawed`: the value with every dict in it (walking tuples and the dicts'
// values) a read-only mapping again; other values as they are.
py::Result<py::Ref> refrozen(PyObject* value, Walk& walk) noexcept {
  const bool mapping = PyDict_Check(value);
  if (!mapping && !PyTuple_CheckExact(value)) return py::Ref::borrow(value);
  // A tuple that holds no dict and no tuple stays as it is.
  if (!mapping && !holds_container(value, refrozen_into)) return py::Ref::borrow(value);
  if (mapping) {
    if (PyObject* made = walk.leaves().made_of(value)) return py::Ref::borrow(made);
  }
  if (auto entered = walk.enter(); !entered) return core::failure(std::move(entered));
  const auto each = [&walk](PyObject* item) -> py::Result<std::optional<py::Ref>> {
    py::Result<py::Ref> made = refrozen(item, walk);
    if (!made) return core::failure(std::move(made));
    return std::optional(std::move(*made));
  };
  py::Result<py::Ref> made = [&]() -> py::Result<py::Ref> {
    if (auto met = meet_holder(walk, value, value, refrozen_into); !met) return core::failure(std::move(met));
    if (!mapping) {
      py::Result<std::optional<py::Ref>> items = each_item(value, each);
      if (!items) return core::failure(std::move(items));
      return std::move(**items);
    }
    // A copy: setting an item runs a key's code, which may change the dict being read.
    const bool leaf = !holds_container(value, refrozen_into);
    py::Result<py::Ref> copied = items_of(value);
    if (!copied) return copied;
    py::Result<std::optional<py::Ref>> members = each_member(copied->get(), each);
    if (!members) return core::failure(std::move(members));
    py::Result<py::Ref> frozen = py::read_only((*members)->get());
    if (frozen && leaf) {
      if (auto kept = walk.leaves().keep(value, *frozen); !kept) return core::failure(std::move(kept));
    }
    return frozen;
  }();
  walk.leave();
  return made;
}

// An exception's instance attributes, split as its state carries them.
struct State {
  // The attributes carried as they are.
  py::Ref attributes;
  // The read-only mappings and tuples, thawed.
  py::Ref thawed;
  // The receipts, when they are kept; else each is None in `attributes`.
  py::Ref receipts;
};

// A new dict of the exception's instance attributes. A copy: reading a read-only mapping may run
// code that changes the exception's attributes.
py::Result<py::Ref> attributes_of(PyObject* self) {
  py::Result<py::Ref> own = py::getattr(self, "__dict__");
  if (!own) return own;
  return items_of(own->get());
}

py::Result<State> state_of(PyObject* self, bool keep_receipts) {
  py::Result<py::Ref> walked = attributes_of(self);
  if (!walked) return core::failure(std::move(walked));
  State state;
  Leaves leaves;
  for (py::Ref* part : {&state.attributes, &state.thawed, &state.receipts}) {
    py::Result<py::Ref> made = py::dict();
    if (!made) return core::failure(std::move(made));
    *part = std::move(*made);
  }
  Py_ssize_t at = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(walked->get(), &at, &key, &value)) {
    PyObject* into = state.attributes.get();
    PyObject* carried = value;
    py::Ref thawed_value;
    if (worker::is_receipt(value)) {
      if (keep_receipts) {
        into = state.receipts.get();
      } else {
        carried = Py_None;
      }
    } else if (thawed_into(value)) {
      Walk walk(leaves);
      Thawed made = thawed(value, walk);
      if (!made) return core::failure(std::move(made));
      if (*made) {
        thawed_value = std::move(**made);
        into = state.thawed.get();
        carried = thawed_value.get();
      }
    }
    if (auto set = py::set_item(into, key, carried); !set) return core::failure(std::move(set));
  }
  return state;
}

// `(type(self), self.args, (attributes, thawed))`.
py::Result<py::Ref> reduced(PyObject* self) {
  py::Result<py::Ref> args = py::getattr(self, "args");
  if (!args) return args;
  py::Result<State> split = state_of(self, false);
  if (!split) return core::failure(std::move(split));
  py::Result<py::Ref> state = py::tuple_of(split->attributes.get(), split->thawed.get());
  if (!state) return state;
  return py::tuple_of(reinterpret_cast<PyObject*>(Py_TYPE(self)), args->get(), state->get());
}

// Sets each attribute of `attributes` on `self`, its value made by `value_of` (a `Result<Ref>`).
template <class ValueOf>
py::Result<void> set_each(PyObject* self, PyObject* attributes, ValueOf&& value_of) {
  Py_ssize_t at = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(attributes, &at, &key, &value)) {
    // Setting an attribute may run code that changes the dict: the pair is held meanwhile.
    const py::Ref held_key = py::Ref::borrow(key);
    const py::Ref held_value = py::Ref::borrow(value);
    py::Result<py::Ref> set = value_of(held_value.get());
    if (!set) return core::failure(std::move(set));
    if (auto done = py::setattr(self, held_key.get(), set->get()); !done) return done;
  }
  return {};
}

py::Result<py::Ref> as_is(PyObject* value) noexcept { return py::Ref::borrow(value); }

py::Result<void> restored(PyObject* self, PyObject* state) {
  if (!PyTuple_CheckExact(state) || PyTuple_GET_SIZE(state) != 2 || !PyDict_Check(PyTuple_GET_ITEM(state, 0)) ||
      !PyDict_Check(PyTuple_GET_ITEM(state, 1))) {
    return std::unexpected(py::Exc::make(PyExc_TypeError, kStateRefused));
  }
  if (auto set = set_each(self, PyTuple_GET_ITEM(state, 0), as_is); !set) return set;
  // `refrozen` of each attribute's value, each in a walk of its own.
  Leaves leaves;
  return set_each(self, PyTuple_GET_ITEM(state, 1), [&leaves](PyObject* value) {
    Walk walk(leaves);
    return refrozen(value, walk);
  });
}

// `type(self)(*args)`.
py::Result<py::Ref> remade(PyObject* self, PyObject* args) {
  py::Result<py::Ref> positional = py::as_tuple(args);
  if (!positional) return positional;
  return py::hosted(
      [&] { return py::checked(PyObject_Call(reinterpret_cast<PyObject*>(Py_TYPE(self)), positional->get(), nullptr)); });
}

// `type(self)(*self.args)` with the same attribute values.
py::Result<py::Ref> copied(PyObject* self) {
  py::Result<py::Ref> args = py::getattr(self, "args");
  if (!args) return args;
  py::Result<py::Ref> made = remade(self, args->get());
  if (!made) return made;
  py::Result<py::Ref> attributes = attributes_of(self);
  if (!attributes) return attributes;
  if (auto set = set_each(made->get(), attributes->get(), as_is); !set) return core::failure(std::move(set));
  return made;
}

// `type(self)(*deepcopy(self.args))` with deep copies of the attribute values, the receipts kept.
// The copy is in `memo` before the attributes are copied, so that a value that holds the
// exception holds the copy.
py::Result<py::Ref> deep_copied(PyObject* self, PyObject* memo) {
  py::Result<py::Ref> copy = py::import("copy");
  if (!copy) return copy;
  py::Result<py::Ref> deepcopy = py::getattr(copy->get(), "deepcopy");
  if (!deepcopy) return deepcopy;
  py::Result<py::Ref> args = py::getattr(self, "args");
  if (!args) return args;
  py::Result<py::Ref> args_copy = py::call(deepcopy->get(), args->get(), memo);
  if (!args_copy) return args_copy;
  py::Result<py::Ref> made = remade(self, args_copy->get());
  if (!made) return made;
  const py::Ref id = py::Ref::steal(PyLong_FromVoidPtr(self));
  if (!id) return py::fail();
  if (auto set = py::set_item(memo, id.get(), made->get()); !set) return core::failure(std::move(set));
  py::Result<State> split = state_of(self, true);
  if (!split) return core::failure(std::move(split));
  py::Result<py::Ref> attributes = py::call(deepcopy->get(), split->attributes.get(), memo);
  if (!attributes) return attributes;
  py::Result<py::Ref> thawed_copy = py::call(deepcopy->get(), split->thawed.get(), memo);
  if (!thawed_copy) return thawed_copy;
  py::Result<py::Ref> state = py::tuple_of(attributes->get(), thawed_copy->get());
  if (!state) return state;
  if (auto set = restored(made->get(), state->get()); !set) return core::failure(std::move(set));
  if (auto set = set_each(made->get(), split->receipts.get(), as_is); !set) return core::failure(std::move(set));
  return made;
}

PyObject* exception_reduce(PyObject* self, PyObject*) noexcept {
  return boundary([&] { return reduced(self); });
}

PyObject* exception_setstate(PyObject* self, PyObject* state) noexcept {
  return boundary([&]() -> py::Result<py::Ref> {
    // The state is held for the walk: nothing it runs can drop it.
    const py::Ref held = py::Ref::borrow(state);
    if (auto set = restored(self, held.get()); !set) return core::failure(std::move(set));
    return py::Ref::borrow(Py_None);
  });
}

PyObject* exception_copy(PyObject* self, PyObject*) noexcept {
  return boundary([&] { return copied(self); });
}

PyObject* exception_deepcopy(PyObject* self, PyObject* memo) noexcept {
  return boundary([&] { return deep_copied(self, memo); });
}

PyMethodDef pickling_methods[] = {
    {"__reduce__", exception_reduce, METH_NOARGS,
     "__reduce__($self, /)\n--\n\nThe class, the arguments and the attributes, for pickle."},
    {"__setstate__", exception_setstate, METH_O,
     "__setstate__($self, state, /)\n--\n\nSets the attributes `__reduce__` gave."},
    {"__copy__", exception_copy, METH_NOARGS,
     "__copy__($self, /)\n--\n\nA copy with the same attribute values, a `CompletionReceipt` included."},
    {"__deepcopy__", exception_deepcopy, METH_O,
     "__deepcopy__($self, memo, /)\n--\n\nA deep copy; a `CompletionReceipt` is kept, not copied."},
};

// `CorvantisError`, with the pickling and copy methods every class of the family inherits.
py::Result<py::Ref> new_base() noexcept {
  py::Result<py::Ref> type = new_exception(kCorvantisError, PyExc_Exception);
  if (!type) return type;
  for (PyMethodDef& method : pickling_methods) {
    py::Result<py::Ref> descriptor =
        py::method_descriptor(reinterpret_cast<PyTypeObject*>(type->get()), method);
    if (!descriptor) return descriptor;
    if (auto set = py::setattr(type->get(), method.ml_name, descriptor->get()); !set) {
      return core::failure(std::move(set));
    }
  }
  return type;
}

// The instance `raise` makes, or the failure met while making it.
py::Result<py::Ref> instance_of(Kind kind, std::string_view message, bool retryable) noexcept {
  py::Result<py::Ref> type = class_of(kind);
  if (!type) return type;
  py::Result<py::Ref> text = py::message_text(message);
  if (!text) return text;
  py::Result<py::Ref> instance = py::call(type->get(), text->get());
  if (!instance) return instance;
  py::Result<py::Ref> name = py::text(api::error::kind_name(kind));
  if (!name) return name;
  if (auto set = py::setattr(instance->get(), "kind", name->get()); !set) return core::failure(std::move(set));
  if (auto set = py::setattr(instance->get(), "retryable", retryable ? Py_True : Py_False); !set) {
    return core::failure(std::move(set));
  }
  return instance;
}

}  // namespace

py::Result<py::Ref> corvantis_error() noexcept {
  return py::once(corvantis_error_cell, [] { return new_base(); });
}

py::Result<py::Ref> class_of(Kind kind) noexcept {
  const std::size_t code = code_of(kind);
  return py::once(kind_cells[code], [code]() -> py::Result<py::Ref> {
    py::Result<py::Ref> base = corvantis_error();
    if (!base) return base;
    if (code == static_cast<std::size_t>(Kind::Cancelled)) return new_cancelled(base->get());
    return new_exception(kKindClasses[code], base->get());
  });
}

py::Exc raise(Kind kind, std::string_view message, bool retryable) noexcept {
  py::Result<py::Ref> instance = instance_of(kind, message, retryable);
  if (!instance) return std::move(instance.error());
  return py::Exc::of(std::move(*instance));
}

py::Exc raised(const api::error::Error& error) noexcept {
  py::Result<py::Ref> instance = instance_of(error.kind(), error.message(), error.retryable());
  if (!instance) return std::move(instance.error());
  if (const api::error::Facts* facts = error.facts()) {
    // A failure to convert or attach the facts leaves the exception without them.
    if (py::Result<py::Ref> value = result::python_facts(*facts)) {
      (void)py::setattr(instance->get(), "facts", value->get());
    }
  }
  return py::Exc::of(std::move(*instance));
}

namespace detail {

bool run_in_engine_scope(void (*run)(void*), void* context) noexcept {
  try {
    core::with_engine_diagnostics([&] { run(context); });
    return true;
  } catch (...) {
    py::park_if_unwound();
    return false;
  }
}

py::Exc panicked() noexcept {
  if (PyErr_Occurred() != nullptr) (void)py::Exc::fetch();
  return raise(Kind::Defect, text::kPanickedDefect, false);
}

}  // namespace detail

}  // namespace corvantis::binding
