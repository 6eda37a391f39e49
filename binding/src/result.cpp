#include "result.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <new>
#include <optional>
#include <type_traits>
#include <vector>

#include "core/failure.hpp"
#include "core/panic.hpp"
#include "errors.hpp"

namespace corvantis::binding::result {

namespace {

using core::json::Json;

// The new object of a maker, or null with its failure pending again.
PyObject* pending(py::Result<py::Ref> made) noexcept {
  if (made) return made->release();
  std::move(made.error()).restore();
  return nullptr;
}

// The `str` of each member name met during one conversion, so that a name that recurs (every
// event holds the same few) is made and hashed once. A fixed open-addressing table; names that
// do not fit are made each time. The names point into the JSON being converted, which outlives
// the conversion.
class Names {
 public:
  explicit Names(const py::CollectorPause& paused) noexcept : paused_(paused) {}
  Names(const Names&) = delete;
  Names& operator=(const Names&) = delete;
  ~Names() {
    for (const Slot& slot : slots_) py::drop_own(paused_, slot.text);
  }

  // A new reference to the name's `str`, or null with the exception pending.
  PyObject* text(std::string_view name) {
    std::size_t at = hash(name) & (kSlots - 1);
    for (std::size_t probe = 0; probe < kProbes; ++probe, at = (at + 1) & (kSlots - 1)) {
      Slot& slot = slots_[at];
      if (slot.text == nullptr) {
        slot.text = make(name);
        if (slot.text == nullptr) return nullptr;
        slot.name = name;
        return Py_NewRef(slot.text);
      }
      if (slot.name == name) return Py_NewRef(slot.text);
    }
    return make(name);
  }

 private:
  static constexpr std::size_t kSlots = 128;
  static constexpr std::size_t kProbes = 8;
  struct Slot {
    std::string_view name;
    PyObject* text = nullptr;
  };

  PyObject* make(std::string_view name) const { return pending(py::text(paused_, name)); }
  // FNV-1a.
  static std::size_t hash(std::string_view name) {
    std::uint64_t h = 14695981039346656037ULL;
    for (const char c : name) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    return static_cast<std::size_t>(h ^ (h >> 32));
  }

  const py::CollectorPause& paused_;
  std::array<Slot, kSlots> slots_{};
};

// Ascending byte order of the names; members of one name keep their written order, so the last
// one's value is the one the mapping keeps.
bool before(const Json::Member* a, const Json::Member* b) {
  const int order = a->name.compare(b->name);
  return order < 0 || (order == 0 && a < b);
}

// Makes the Python values. Every result is a new reference, or null with the exception pending.
// It runs while the collector is held off, and nothing it does runs Python code: only numbers,
// strings, tuples, dicts and mapping proxies of its own are made, filled and dropped. It never
// throws: memory exhaustion is a MemoryError.
class Converter {
 public:
  explicit Converter(const py::CollectorPause& paused) noexcept : paused_(paused), names_(paused) {}

  PyObject* convert(const Json& value) {
    switch (value.kind()) {
      case Json::Kind::Null:
        Py_RETURN_NONE;
      case Json::Kind::Bool:
        if (*value.if_bool()) Py_RETURN_TRUE;
        Py_RETURN_FALSE;
      case Json::Kind::Number:
        return number(*value.if_number());
      case Json::Kind::String:
        return pending(py::text(paused_, *value.if_string()));
      case Json::Kind::Array:
        return items(*value.if_array());
      case Json::Kind::Object:
        break;
    }
    return object(*value.if_object());
  }

  PyObject* items(std::span<const Json> values) {
    PyObject* tuple = pending(py::tuple(paused_, values.size()));
    if (tuple == nullptr) return nullptr;
    for (std::size_t i = 0; i < values.size(); ++i) {
      PyObject* item = convert(values[i]);
      if (item == nullptr) {
        py::drop_own(paused_, tuple);
        return nullptr;
      }
      PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(i), item);
    }
    return tuple;
  }

 private:
  static PyObject* number(const core::json::Number& number) {
    switch (number.form()) {
      case core::json::Number::Form::Unsigned:
        return PyLong_FromUnsignedLongLong(number.unsigned_value());
      case core::json::Number::Form::Signed:
        return PyLong_FromLongLong(number.signed_value());
      case core::json::Number::Form::Double:
        break;
    }
    const double v = number.double_value();
    if (!std::isfinite(v)) Py_RETURN_NONE;
    return PyFloat_FromDouble(v);
  }

 public:
  // A new dict of the members, in ascending byte order of their names.
  PyObject* dict(const Json::Object& members) {
    // Most objects are small: their order is worked out on the stack.
    constexpr std::size_t kOnStack = 32;
    std::array<const Json::Member*, kOnStack> stack_order;
    std::vector<const Json::Member*> heap_order;
    std::span<const Json::Member*> order;
    if (members.size() <= kOnStack) {
      order = std::span(stack_order.data(), members.size());
    } else {
      bool exhausted = false;
      try {
        heap_order.resize(members.size());
      } catch (const std::bad_alloc&) {
        exhausted = true;
      }
      if (exhausted) {
        py::no_memory().restore();
        return nullptr;
      }
      order = std::span(heap_order);
    }
    for (std::size_t i = 0; i < members.size(); ++i) order[i] = &members[i];
    if (!std::is_sorted(order.begin(), order.end(), before)) std::sort(order.begin(), order.end(), before);
    PyObject* dict = pending(py::dict(paused_));
    if (dict == nullptr) return nullptr;
    if (!fill(dict, order)) {
      py::drop_own(paused_, dict);
      return nullptr;
    }
    return dict;
  }

 private:
  // Fills `dict` with the members in the given order; false with the exception pending.
  bool fill(PyObject* dict, std::span<const Json::Member* const> members) {
    for (const Json::Member* member : members) {
      PyObject* key = names_.text(member->name);
      if (key == nullptr) return false;
      PyObject* item = convert(member->value);
      if (item == nullptr) {
        py::drop_own(paused_, key);
        return false;
      }
      if (!py::put(paused_, dict, key, item)) return false;
    }
    return true;
  }

  PyObject* object(const Json::Object& members) {
    PyObject* made = dict(members);
    if (made == nullptr) return nullptr;
    PyObject* proxy = pending(py::read_only(paused_, made));
    py::drop_own(paused_, made);
    return proxy;
  }

  const py::CollectorPause& paused_;
  Names names_;
};

// The mapping behind an observed question's read-only mapping: its event (shared with the call's
// list) and, once it was first read, the dict of the event's JSON form, to which everything a
// read-only mapping asks of its mapping is handed.
struct PyEventMembers {
  PyEventMembers(std::shared_ptr<const Events::Block> block, std::size_t at) : block(std::move(block)), at(at) {}

  std::shared_ptr<const Events::Block> block;
  std::size_t at = 0;
  py::Ref members;

  static PyType_Spec spec;

  // The dict (borrowed), made on first use; null with the exception pending when it cannot be.
  static PyObject* of(PyObject* self) noexcept {
    PyEventMembers& held = reinterpret_cast<py::Instance<PyEventMembers>*>(self)->value;
    if (held.members) return held.members.get();
    const auto host = core::DiagnosticDepth::zero();
    std::optional<Json> form;
    try {
      form.emplace((*held.block)[held.at].to_json());
    } catch (...) {
      py::park_if_unwound();
    }
    // Writing the event out ran out of memory.
    if (!form) {
      py::no_memory().restore();
      return nullptr;
    }
    PyObject* made = nullptr;
    {
      const py::CollectorPause paused;
      made = Converter(paused).dict(*form->if_object());
    }
    if (made == nullptr) return nullptr;
    held.members = py::Ref::steal(made);
    return made;
  }
};

// Everything a read-only mapping asks of its mapping is handed to the event's dict, or gives
// `failed` with the exception pending when the dict cannot be made. The dict holds only values the
// binding made, but a key, the other operand of a comparison or of `|`, or an attribute name is
// the caller's, and its `__hash__`, `__eq__` or reflected method runs there: each runs hosted.

// A dict's size is read without running Python code.
Py_ssize_t members_length(PyObject* self) noexcept {
  PyObject* members = PyEventMembers::of(self);
  return members == nullptr ? -1 : PyDict_GET_SIZE(members);
}
PyObject* members_iter(PyObject* self) noexcept {
  PyObject* members = PyEventMembers::of(self);
  if (members == nullptr) return nullptr;
  return py::hosted([members] { return PyObject_GetIter(members); });
}
PyObject* members_repr(PyObject* self) noexcept {
  PyObject* members = PyEventMembers::of(self);
  if (members == nullptr) return nullptr;
  return py::hosted([members] { return PyObject_Repr(members); });
}
Py_hash_t members_hash(PyObject* self) noexcept {
  PyObject* members = PyEventMembers::of(self);
  if (members == nullptr) return -1;
  return py::hosted([members] { return PyObject_Hash(members); });
}
PyObject* members_item(PyObject* self, PyObject* key) noexcept {
  PyObject* members = PyEventMembers::of(self);
  if (members == nullptr) return nullptr;
  return py::hosted([members, key] { return PyObject_GetItem(members, key); });
}
int members_contain(PyObject* self, PyObject* key) noexcept {
  PyObject* members = PyEventMembers::of(self);
  if (members == nullptr) return -1;
  return py::hosted([members, key] { return PyDict_Contains(members, key); });
}
PyObject* members_compare(PyObject* self, PyObject* other, int op) noexcept {
  PyObject* members = PyEventMembers::of(self);
  if (members == nullptr) return nullptr;
  return py::hosted([members, other, op] { return PyObject_RichCompare(members, other, op); });
}
PyObject* members_attribute(PyObject* self, PyObject* name) noexcept {
  PyObject* members = PyEventMembers::of(self);
  if (members == nullptr) return nullptr;
  return py::hosted([members, name] { return PyObject_GetAttr(members, name); });
}
// `|` with either side one of these: the dict in its place.
PyObject* members_or(PyObject* left, PyObject* right) noexcept {
  PyObject* l = py::Class<PyEventMembers>::check(left) ? PyEventMembers::of(left) : left;
  if (l == nullptr) return nullptr;
  PyObject* r = py::Class<PyEventMembers>::check(right) ? PyEventMembers::of(right) : right;
  if (r == nullptr) return nullptr;
  return py::hosted([&] { return PyNumber_Or(l, r); });
}

PyType_Slot members_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&py::Class<PyEventMembers>::dealloc)},
    {Py_mp_length, reinterpret_cast<void*>(&members_length)},
    {Py_mp_subscript, reinterpret_cast<void*>(&members_item)},
    {Py_sq_contains, reinterpret_cast<void*>(&members_contain)},
    {Py_tp_iter, reinterpret_cast<void*>(&members_iter)},
    {Py_tp_richcompare, reinterpret_cast<void*>(&members_compare)},
    {Py_tp_repr, reinterpret_cast<void*>(&members_repr)},
    {Py_tp_hash, reinterpret_cast<void*>(&members_hash)},
    {Py_tp_getattro, reinterpret_cast<void*>(&members_attribute)},
    {Py_nb_or, reinterpret_cast<void*>(&members_or)},
    {0, nullptr},
};

PyType_Spec PyEventMembers::spec = {
    "corvantis._corvantis._EventMembers",
    static_cast<int>(sizeof(py::Instance<PyEventMembers>)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    members_slots,
};

}  // namespace

// --- Read-only Python values -----------------------------------------------------------------

py::Result<py::Ref> frozen(const Json& value) noexcept {
  const py::CollectorPause paused;
  return py::checked(Converter(paused).convert(value));
}

py::Result<py::Ref> python_facts(const Facts& facts) noexcept {
  std::optional<Json> form;
  try {
    form.emplace(facts.to_json());
  } catch (...) {
    py::park_if_unwound();
  }
  if (!form) return std::unexpected(raise(api::error::Kind::Defect, text::kFactsUnwritten, false));
  return frozen(*form);
}

py::Result<py::Ref> python_details(const Events& events) noexcept {
  return py::hosted([&]() -> py::Result<py::Ref> {
    // A call's events may be a million mappings: the cyclic GC is held off while they are made,
    // so that it does not walk the growing generations again and again (none of them is garbage
    // yet). Nothing here runs Python code or lets the GIL go.
    const py::CollectorPause paused;
    py::Result<py::Ref> members_class = py::Class<PyEventMembers>::type();
    if (!members_class) return members_class;
    auto* const members_type = reinterpret_cast<PyTypeObject*>(members_class->get());
    py::Result<py::Ref> tuple = py::tuple(paused, events.size());
    if (!tuple) return tuple;
    Converter converter(paused);
    for (std::size_t at = 0; at < events.size(); ++at) {
      const Event& event = events[at];
      PyObject* item = nullptr;
      if (const Json* form = event.if_json()) {
        item = converter.convert(*form);
      } else {
        auto [block, place] = events.held(at);
        py::Result<py::Ref> members =
            py::Class<PyEventMembers>::make_in(paused, members_type, std::move(block), place);
        if (!members) return core::failure(std::move(members));
        item = pending(py::read_only(paused, members->get()));
      }
      if (item == nullptr) return std::unexpected(py::Exc::fetch());
      PyTuple_SET_ITEM(tuple->get(), static_cast<Py_ssize_t>(at), item);
    }
    return tuple;
  });
}

// --- Call ------------------------------------------------------------------------------------

namespace {

PyObject* stored(const py::Ref& object) noexcept {
  // Empty only after the cyclic GC cleared the `Call`.
  return object ? object.new_reference() : Py_NewRef(Py_None);
}

PyObject* get_value(PyObject* self, void*) noexcept { return stored(py::Class<PyCall>::from(self)->value); }
PyObject* get_probability(PyObject* self, void*) noexcept { return stored(py::Class<PyCall>::from(self)->probability); }
PyObject* get_facts(PyObject* self, void*) noexcept { return stored(py::Class<PyCall>::from(self)->facts); }
PyObject* get_details(PyObject* self, void*) noexcept { return stored(py::Class<PyCall>::from(self)->details); }

// The one argument of a `Call` method, by position or keyword.
py::Result<PyObject*> one_argument(PyObject* args, PyObject* kwargs, const char* format, const char* name) noexcept {
  const char* const names[] = {name, nullptr};
  PyObject* argument = nullptr;
  if (auto parsed = py::parse(args, kwargs, format, names, &argument); !parsed) {
    return core::failure(std::move(parsed));
  }
  return argument;
}

PyObject* with_value(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return boundary([&]() -> py::Result<py::Ref> {
    py::Result<PyObject*> value = one_argument(args, kwargs, "O:_with_value", "value");
    if (!value) return core::failure(std::move(value));
    const PyCall& call = *py::Class<PyCall>::from(self);
    return py::Class<PyCall>::make(py::Ref::borrow(*value), call.probability, call.facts, call.details);
  });
}

PyObject* with_probability(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return boundary([&]() -> py::Result<py::Ref> {
    py::Result<PyObject*> probability = one_argument(args, kwargs, "O:_with_probability", "probability");
    if (!probability) return core::failure(std::move(probability));
    const PyCall& call = *py::Class<PyCall>::from(self);
    return py::Class<PyCall>::make(call.value, py::Ref::borrow(*probability), call.facts, call.details);
  });
}

// The truth test: whatever the `Call` holds, it has no truth value.
int not_truthy(PyObject*) noexcept {
  return boundary(
      []() -> py::Result<bool> { return std::unexpected(py::Exc::make(PyExc_TypeError, text::kNotTruthy)); });
}

PyGetSetDef call_getset[] = {
    {"value", get_value, nullptr, nullptr, nullptr}, {"probability", get_probability, nullptr, nullptr, nullptr},
    {"facts", get_facts, nullptr, nullptr, nullptr}, {"details", get_details, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef call_methods[] = {
    {"_with_value", py::method(with_value), METH_VARARGS | METH_KEYWORDS, "_with_value($self, value)\n--\n\n"},
    {"_with_probability", py::method(with_probability), METH_VARARGS | METH_KEYWORDS,
     "_with_probability($self, probability)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot call_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&py::Class<PyCall>::dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(&py::Class<PyCall>::traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(&py::Class<PyCall>::clear)},
    {Py_tp_getset, call_getset},
    {Py_tp_methods, call_methods},
    {Py_nb_bool, reinterpret_cast<void*>(&not_truthy)},
    {0, nullptr},
};

}  // namespace

PyType_Spec PyCall::spec = {
    "corvantis._corvantis.Call",
    static_cast<int>(sizeof(py::Instance<PyCall>)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    call_slots,
};

int PyCall::traverse(visitproc visit, void* arg) noexcept {
  Py_VISIT(value.get());
  Py_VISIT(probability.get());
  Py_VISIT(facts.get());
  Py_VISIT(details.get());
  return 0;
}

void PyCall::clear() noexcept {
  value = py::Ref();
  probability = py::Ref();
  facts = py::Ref();
  details = py::Ref();
}

py::Result<py::Ref> call_class(PyObject*) noexcept { return py::Class<PyCall>::type(); }

py::Result<py::Ref> call(py::Ref value, const Facts& facts, const Events& details) noexcept {
  py::Result<py::Ref> facts_value = python_facts(facts);
  if (!facts_value) return facts_value;
  py::Result<py::Ref> details_value = python_details(details);
  if (!details_value) return details_value;
  return py::Class<PyCall>::make(std::move(value), py::Ref::borrow(Py_None), std::move(*facts_value),
                                 std::move(*details_value));
}

// --- Conversion of completed results ---------------------------------------------------------

py::Exc decorated(py::Exc failure, const Facts& facts, const Events& details) noexcept {
  // Every exception the binding raises carries `kind`; any other one is wrapped.
  if (py::Result<py::Ref> kind = py::getattr(failure.get(), "kind"); !kind) {
    {
      [[maybe_unused]] const py::Exc lookup = std::move(kind.error());
    }
    py::Exc rebuilt = raise(api::error::Kind::Local, text::kNotRebuilt, false);
    rebuilt.set_cause(std::move(failure));
    failure = std::move(rebuilt);
  }
  py::Result<py::Ref> facts_value = python_facts(facts);
  if (!facts_value) return std::move(facts_value.error());
  if (auto set = py::setattr(failure.get(), "facts", facts_value->get()); !set) return std::move(set.error());
  py::Result<py::Ref> details_value = python_details(details);
  if (!details_value) return std::move(details_value.error());
  if (auto set = py::setattr(failure.get(), "details", details_value->get()); !set) return std::move(set.error());
  return failure;
}

}  // namespace corvantis::binding::result
