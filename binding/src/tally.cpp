#include "tally.hpp"

#include "core/failure.hpp"
#include "errors.hpp"
#include "result.hpp"

namespace corvantis::binding::tally {

namespace {

// `Tally()`: a new, empty core tally. Arguments are refused.
PyObject* new_tally(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return guarded([&]() -> py::Result<py::Ref> {
    const char* const names[] = {nullptr};
    if (auto parsed = py::parse(args, kwargs, ":Tally", names); !parsed) {
      return core::failure(std::move(parsed));
    }
    return py::Class<PyTally>::make_in(type, api::results::tally::Tally());
  });
}

// `facts`: the current totals, a new read-only mapping at every read. The core tally is locked
// only while it computes the record; the conversion runs after.
PyObject* get_facts(PyObject* self, void*) noexcept {
  return guarded([self] {
    const api::results::call::Facts facts = py::Class<PyTally>::from(self)->tally.facts();
    return result::python_facts(facts);
  });
}

PyGetSetDef tally_getset[] = {
    {"facts", get_facts, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot tally_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&py::Class<PyTally>::dealloc)},
    {Py_tp_new, reinterpret_cast<void*>(&new_tally)},
    {Py_tp_getset, tally_getset},
    {Py_tp_doc, const_cast<char*>("Tally()\n--\n\n")},
    {0, nullptr},
};

}  // namespace

PyType_Spec PyTally::spec = {
    "corvantis._corvantis.Tally", static_cast<int>(sizeof(py::Instance<PyTally>)), 0, Py_TPFLAGS_DEFAULT, tally_slots,
};

py::Result<py::Ref> tally_class(PyObject*) noexcept { return py::Class<PyTally>::type(); }

}  // namespace corvantis::binding::tally
