// What `recognize` and `relate` ask, as the Python package builds it before it calls the engine:
//  - `_Recognize`: one built recognize spec (entity kinds, relation rules, cuts);
//  - `_Relate`: one built relate spec (relation rules and cut).
//
// Instances are made only by the classes' static methods, from a file, from JSON text or from
// keyword values, and never change. All building and checking is the public layer's; these
// classes map Python arguments in and public errors out, on the Python thread.
#pragma once

#include "api/recognize.hpp"
#include "api/relate.hpp"
#include "py.hpp"

namespace corvantis::binding::asked {

// `_Recognize`: one built recognize spec.
struct Recognize {
  api::recognize::Recognize held;

  static PyType_Spec spec;
};

// `_Relate`: one built relate spec.
struct Relate {
  api::relate::Relate held;

  static PyType_Spec spec;
};

// The spec an object holds, or null for any other object.
const Recognize* recognize_of(PyObject* object) noexcept;
const Relate* relate_of(PyObject* object) noexcept;

// The classes of the registration rows, made once per process.
py::Result<py::Ref> recognize_class(PyObject* module) noexcept;
py::Result<py::Ref> relate_class(PyObject* module) noexcept;

}  // namespace corvantis::binding::asked
