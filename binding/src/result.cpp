#include "result.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <new>
#include <vector>

#include "engine/workers.hpp"
#include "lib.hpp"

namespace corvantis::binding::result {

namespace {

using core::json::Json;

// The `str` of each member name met during one conversion, so that a name that recurs (every
// event holds the same few) is made and hashed once. A fixed open-addressing table; names that
// do not fit are made each time. The names point into the JSON being converted, which outlives
// the conversion.
class Names {
 public:
  Names() = default;
  Names(const Names&) = delete;
  Names& operator=(const Names&) = delete;
  ~Names() {
    for (const Slot& slot : slots_) Py_XDECREF(slot.text);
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

  static PyObject* make(std::string_view name) {
    return PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
  }
  // FNV-1a.
  static std::size_t hash(std::string_view name) {
    std::uint64_t h = 14695981039346656037ULL;
    for (const char c : name) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    return static_cast<std::size_t>(h ^ (h >> 32));
  }

  std::array<Slot, kSlots> slots_{};
};

// Ascending byte order of the names; members of one name keep their written order, so the last
// one's value is the one the mapping keeps.
bool before(const Json::Member* a, const Json::Member* b) {
  const int order = a->name.compare(b->name);
  return order < 0 || (order == 0 && a < b);
}

// Makes the Python values. Every result is a new reference, or null with the exception pending.
// Nothing is called back into Python while it runs: only numbers, strings, tuples, dicts and
// mapping proxies are made. It never throws: memory exhaustion is a MemoryError.
class Converter {
 public:
  PyObject* convert(const Json& value) {
    switch (value.kind()) {
      case Json::Kind::Null:
        Py_RETURN_NONE;
      case Json::Kind::Bool:
        if (*value.if_bool()) Py_RETURN_TRUE;
        Py_RETURN_FALSE;
      case Json::Kind::Number:
        return number(*value.if_number());
      case Json::Kind::String: {
        const std::string& s = *value.if_string();
        return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
      }
      case Json::Kind::Array:
        return items(*value.if_array());
      case Json::Kind::Object:
        break;
    }
    return object(*value.if_object());
  }

  PyObject* items(std::span<const Json> values) {
    PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(values.size()));
    if (tuple == nullptr) return nullptr;
    for (std::size_t i = 0; i < values.size(); ++i) {
      PyObject* item = convert(values[i]);
      if (item == nullptr) {
        Py_DECREF(tuple);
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

  PyObject* object(const Json::Object& members) {
    // Most objects are small: their order is worked out on the stack.
    constexpr std::size_t kOnStack = 32;
    std::array<const Json::Member*, kOnStack> stack_order;
    std::vector<const Json::Member*> heap_order;
    std::span<const Json::Member*> order;
    if (members.size() <= kOnStack) {
      order = std::span(stack_order.data(), members.size());
    } else {
      try {
        heap_order.resize(members.size());
      } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
      }
      order = std::span(heap_order);
    }
    for (std::size_t i = 0; i < members.size(); ++i) order[i] = &members[i];
    if (!std::is_sorted(order.begin(), order.end(), before)) std::sort(order.begin(), order.end(), before);
    PyObject* dict = PyDict_New();
    if (dict == nullptr) return nullptr;
    if (!fill(dict, order)) {
      Py_DECREF(dict);
      return nullptr;
    }
    PyObject* proxy = PyDictProxy_New(dict);
    Py_DECREF(dict);
    return proxy;
  }

  // Fills `dict` with the members in the given order; false with the exception pending.
  bool fill(PyObject* dict, std::span<const Json::Member* const> members) {
    for (const Json::Member* member : members) {
      PyObject* key = names_.text(member->name);
      if (key == nullptr) return false;
      PyObject* item = convert(member->value);
      if (item == nullptr) {
        Py_DECREF(key);
        return false;
      }
      const int stored = PyDict_SetItem(dict, key, item);
      Py_DECREF(key);
      Py_DECREF(item);
      if (stored != 0) return false;
    }
    return true;
  }

  Names names_;
};

}  // namespace

py::Result<py::Ref> frozen(const Json& value) noexcept {
  const auto host = engine::workers::DiagnosticDepth::zero();
  return py::checked(Converter().convert(value));
}

py::Result<py::Ref> python_facts(const api::results::call::Facts& facts) noexcept {
  Json form;
  try {
    form = facts.to_json();
  } catch (...) {
    return std::unexpected(raise(api::error::Kind::Defect, text::kFactsUnwritten, false));
  }
  return frozen(form);
}

py::Result<py::Ref> python_details(std::span<const Json> values) noexcept {
  const auto host = engine::workers::DiagnosticDepth::zero();
  return py::checked(Converter().items(values));
}

}  // namespace corvantis::binding::result
