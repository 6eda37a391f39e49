// The classes `relate` and `recognize` hand their findings back in: `Entity` (also what a caller
// may give `relate`), `Edge`, `RecognizedEntity`, `Relation` and `Recognized`.
//
// Each holds plain owned values, made from the public results on the call thread; the Python
// objects are made on the Python thread when the call's result is converted. No attribute can be
// set, the classes define no equality, ordering or hash of their own, and reading `source`,
// `target`, `entities` or `relations` builds new objects each time. A repr never shows the text
// of a name, an entity or a kind, only its length in bytes of UTF-8; relation names, numbers and
// truth values are shown.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/recognize.hpp"
#include "api/relate.hpp"
#include "py.hpp"

namespace corvantis::binding::asked {

// The reprs' fixed texts.
namespace text {
inline constexpr std::string_view kEntityRepr = "Entity(name=<{} bytes withheld>, kind=<{} bytes withheld>)";
inline constexpr std::string_view kRecognizedEntityRepr =
    "RecognizedEntity(text=<{} bytes withheld>, start={}, end={}, length={}, kind=<{} bytes withheld>, "
    "strength={})";
inline constexpr std::string_view kEdgeRepr = "Edge(relation={}, source={}, target={}, probability={}, either={})";
inline constexpr std::string_view kRelationRepr =
    "Relation(relation={}, source={}, target={}, probability={}, either={})";
inline constexpr std::string_view kRecognizedRepr = "Recognized(entities={}, relations={})";
}  // namespace text

// `Entity(name, kind)`: a name and its kind. The one class here with a constructor, and the one
// a caller may subclass.
struct Entity {
  std::string name;
  std::string kind;

  static Entity of(const api::relate::Entity& entity);
  static PyType_Spec spec;
};

// `RecognizedEntity`: one name `recognize` found, where it sits and its length counted in Python
// string positions, its kind and its strength.
struct RecognizedEntity {
  std::string text;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t length = 0;
  std::string kind;
  double strength = 0.0;

  static RecognizedEntity of(const api::recognize::RecognizedEntity& entity);
  static PyType_Spec spec;
};

// `Edge`: one relation `relate` found between two of the given entities.
struct Edge {
  std::string relation;
  Entity source;
  Entity target;
  double probability = 0.0;
  bool either = false;

  static Edge of(const api::relate::Edge& edge);
  static PyType_Spec spec;
};

// `Relation`: one relation between two recognized names.
struct Relation {
  std::string relation;
  RecognizedEntity source;
  RecognizedEntity target;
  double probability = 0.0;
  bool either = false;

  static Relation of(const api::recognize::Relation& relation);
  static PyType_Spec spec;
};

// `Recognized`: the names found, and the relations when the spec gave relation rules (absent
// otherwise, a possibly empty list when it did).
struct Recognized {
  std::vector<RecognizedEntity> entities;
  std::optional<std::vector<Relation>> relations;

  static Recognized of(const api::recognize::Recognized& recognized);
  static PyType_Spec spec;
};

// The edges of a relate call converted in order.
std::vector<Edge> edges_of(const std::vector<api::relate::Edge>& edges);

// A relation name as the reprs show it: between double quotes, a backslash before a backslash or
// a double quote, \t \r \n \0 for tab, carriage return, line feed and NUL, \u{…} in lower-case
// hexadecimal for any other character that is not printable or that extends a grapheme.
std::string relation_text(std::string_view name);

// The reprs.
std::string repr(const Entity& entity);
std::string repr(const RecognizedEntity& entity);
std::string repr(const Edge& edge);
std::string repr(const Relation& relation);
std::string repr(const Recognized& recognized);

// New Python objects holding copies of the values.
py::Result<py::Ref> python_edges(const std::vector<Edge>& edges) noexcept;
py::Result<py::Ref> python_recognized(const Recognized& recognized) noexcept;

// The value an `Entity` (or subclass instance) or a `RecognizedEntity` holds, or null for any
// other object.
const Entity* entity_of(PyObject* object) noexcept;
const RecognizedEntity* recognized_entity_of(PyObject* object) noexcept;

// The classes of the registration rows, made once per process.
py::Result<py::Ref> entity_class(PyObject* module) noexcept;
py::Result<py::Ref> edge_class(PyObject* module) noexcept;
py::Result<py::Ref> recognized_entity_class(PyObject* module) noexcept;
py::Result<py::Ref> relation_class(PyObject* module) noexcept;
py::Result<py::Ref> recognized_class(PyObject* module) noexcept;

}  // namespace corvantis::binding::asked
