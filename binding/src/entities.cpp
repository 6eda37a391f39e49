/*
 * Defines the five Python classes of the relate and recognize findings from static slot and getter
 * tables, converts the public api results into their owned values, and writes their reprs. The
 * `of` functions copy api values into plain structs; `python_edges` and `python_recognized` wrap
 * them in Python instances later, and each getter builds a Python object from the held value on
 * every read. Every slot and getter runs its work through `boundary`, handing it a `py::Result`.
 * Only `Entity` has a constructor and may be subclassed; the other four classes refuse
 * instantiation and subclassing from Python.
 */
#include "entities.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/decimal.hpp"
#include "core/failure.hpp"
#include "core/unicode.hpp"
#include "errors.hpp"

namespace corvantis::binding::asked {

namespace {

// The Python spelling of a truth value, which the Edge and Relation reprs show for `either`.
std::string_view truth(bool value) { return value ? "True" : "False"; }

// A new `list` of new objects of the class of `T`, each holding a copy of one value.
template <class T>
py::Result<py::Ref> objects(const std::vector<T>& values) {
  // The list is allocated at full length and each slot filled once with PyList_SET_ITEM, which
  // takes over the released object reference; a failed object returns that object's error at once,
  // leaving the partly filled list to its `Ref`.
  py::Result<py::Ref> list = py::list(values.size());
  if (!list) return list;
  for (std::size_t at = 0; at < values.size(); ++at) {
    py::Result<py::Ref> object = py::Class<T>::make(values[at]);
    if (!object) return object;
    PyList_SET_ITEM(list->get(), static_cast<Py_ssize_t>(at), object->release());
  }
  return list;
}

// The value of an instance of the class of `T`; the getters and slots below are only ever called
// on one.
template <class T>
const T& value_of(PyObject* self) {
  // This relies on `self` being laid out as `py::Instance<T>`, which is the basic size every spec
  // below gives its class; no type check is made here.
  return reinterpret_cast<py::Instance<T>*>(self)->value;
}

// The slot function of `repr` for the class of `T`.
template <class T>
PyObject* repr_slot(PyObject* self) noexcept {
  // The repr text is built in C++ and only then converted to a Python `str`; the `repr` overloads
  // decide what each class shows.
  return boundary([&]() -> py::Result<py::Ref> { return py::text(repr(value_of<T>(self))); });
}

// A getter: `read` of the held value, as a new Python object.
#define CORVANTIS_GETTER(Type, field, ...)                      \
  [](PyObject* self, void*) noexcept -> PyObject* {             \
    return boundary([&]() -> py::Result<py::Ref> {              \
      [[maybe_unused]] const Type& held = value_of<Type>(self); \
      return __VA_ARGS__;                                       \
    });                                                         \
  }

// Getter helpers: unsigned integers and doubles become new `int` and `float` objects, truth values
// the borrowed `True` and `False` singletons.
py::Result<py::Ref> u64(std::uint64_t value) { return py::checked(PyLong_FromUnsignedLongLong(value)); }
py::Result<py::Ref> f64(double value) { return py::checked(PyFloat_FromDouble(value)); }
py::Result<py::Ref> boolean(bool value) { return py::Ref::borrow(value ? Py_True : Py_False); }

// --- Entity ----------------------------------------------------------------------------------

// The text of a `str` argument; another type is the argument's TypeError.
py::Result<std::string> entity_text(const char* parameter, PyObject* value) {
  // The type is checked before conversion, so a non-`str` argument gets a TypeError naming the
  // class, the parameter and the expected type; for example Entity(1, "x") fails on "name". A
  // failure inside `py::utf8` is passed on as it came.
  if (!PyUnicode_Check(value)) return std::unexpected(py::wrong_type("Entity", parameter, "str", value));
  py::Result<std::string_view> text = py::utf8(value);
  if (!text) return core::failure(std::move(text));
  // The text is copied into an owned string, so the Entity value does not depend on the argument
  // object afterwards.
  return std::string(*text);
}

PyObject* entity_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return boundary([&]() -> py::Result<py::Ref> {
    // The format "OO:Entity" takes exactly two objects, positionally or by these keyword names,
    // and names the class in argument-count errors; their types are checked separately below.
    static const char* const names[] = {"name", "kind", nullptr};
    PyObject* name = nullptr;
    PyObject* kind = nullptr;
    if (auto parsed = py::parse(args, kwargs, "OO:Entity", names, &name, &kind); !parsed) {
      return core::failure(std::move(parsed));
    }
    // `name` is checked before `kind`, so when both are wrong the error is about `name`.
    py::Result<std::string> name_text = entity_text("name", name);
    if (!name_text) return core::failure(std::move(name_text));
    py::Result<std::string> kind_text = entity_text("kind", kind);
    if (!kind_text) return core::failure(std::move(kind_text));
    // `make_in` builds the instance in the given `type`, so calling a subclass of Entity yields an
    // instance of that subclass.
    return py::Class<Entity>::make_in(type, Entity{std::move(*name_text), std::move(*kind_text)});
  });
}

// Getters only, with null setters, so every attribute is read-only; the all-null row ends the
// table, as the C API requires.
PyGetSetDef entity_getset[] = {
    {"name", CORVANTIS_GETTER(Entity, name, py::text(held.name)), nullptr, nullptr, nullptr},
    {"kind", CORVANTIS_GETTER(Entity, kind, py::text(held.kind)), nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Py_tp_new is set only in this table. The doc's first line followed by "--" is the signature form
// Python's introspection reads as `(name, kind)`.
PyType_Slot entity_slots[] = {
    {Py_tp_doc,
     const_cast<char*>("Entity(name, kind)\n--\n\nA name and its kind, as `relate` reads and returns them.")},
    {Py_tp_new, reinterpret_cast<void*>(entity_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(py::Class<Entity>::dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(repr_slot<Entity>)},
    {Py_tp_getset, entity_getset},
    {0, nullptr},
};

// --- RecognizedEntity ------------------------------------------------------------------------

PyGetSetDef recognized_entity_getset[] = {
    {"text", CORVANTIS_GETTER(RecognizedEntity, text, py::text(held.text)), nullptr, nullptr, nullptr},
    {"start", CORVANTIS_GETTER(RecognizedEntity, start, u64(held.start)), nullptr, nullptr, nullptr},
    {"end", CORVANTIS_GETTER(RecognizedEntity, end, u64(held.end)), nullptr, nullptr, nullptr},
    {"length", CORVANTIS_GETTER(RecognizedEntity, length, u64(held.length)), nullptr, nullptr, nullptr},
    {"kind", CORVANTIS_GETTER(RecognizedEntity, kind, py::text(held.kind)), nullptr, nullptr, nullptr},
    {"strength", CORVANTIS_GETTER(RecognizedEntity, strength, f64(held.strength)), nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// With no Py_tp_new and the result flags, instances of this class come only from conversions of
// `recognize` results.
PyType_Slot recognized_entity_slots[] = {
    {Py_tp_doc, const_cast<char*>("One name `recognize` found: its text, where it sits counted in Python\nstring "
                                  "positions, its length in the same unit, its kind, and its strength.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(py::Class<RecognizedEntity>::dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(repr_slot<RecognizedEntity>)},
    {Py_tp_getset, recognized_entity_getset},
    {0, nullptr},
};

// --- Edge ------------------------------------------------------------------------------------

PyGetSetDef edge_getset[] = {
    {"relation", CORVANTIS_GETTER(Edge, relation, py::text(held.relation)), nullptr, nullptr, nullptr},
    {"source", CORVANTIS_GETTER(Edge, source, py::Class<Entity>::make(held.source)), nullptr, nullptr, nullptr},
    {"target", CORVANTIS_GETTER(Edge, target, py::Class<Entity>::make(held.target)), nullptr, nullptr, nullptr},
    {"probability", CORVANTIS_GETTER(Edge, probability, f64(held.probability)), nullptr, nullptr, nullptr},
    {"either", CORVANTIS_GETTER(Edge, either, boolean(held.either)), nullptr,
     "The edge holds both ways; its ends are in input order.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Reading `source` or `target` wraps a fresh Entity built from the held one each time, so
// `edge.source is edge.source` is false, and with no equality of its own two reads also compare
// unequal.
PyType_Slot edge_slots[] = {
    {Py_tp_doc, const_cast<char*>("One relation between two entities and its probability.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(py::Class<Edge>::dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(repr_slot<Edge>)},
    {Py_tp_getset, edge_getset},
    {0, nullptr},
};

// --- Relation --------------------------------------------------------------------------------

PyGetSetDef relation_getset[] = {
    {"relation", CORVANTIS_GETTER(Relation, relation, py::text(held.relation)), nullptr, nullptr, nullptr},
    {"source", CORVANTIS_GETTER(Relation, source, py::Class<RecognizedEntity>::make(held.source)), nullptr, nullptr,
     nullptr},
    {"target", CORVANTIS_GETTER(Relation, target, py::Class<RecognizedEntity>::make(held.target)), nullptr, nullptr,
     nullptr},
    {"probability", CORVANTIS_GETTER(Relation, probability, f64(held.probability)), nullptr, nullptr, nullptr},
    {"either", CORVANTIS_GETTER(Relation, either, boolean(held.either)), nullptr,
     "The relation holds both ways; its ends are in the order found.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Like Edge, but its ends are RecognizedEntity values, each read again made as a new object.
PyType_Slot relation_slots[] = {
    {Py_tp_doc, const_cast<char*>("One relation between two recognized names and its probability.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(py::Class<Relation>::dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(repr_slot<Relation>)},
    {Py_tp_getset, relation_getset},
    {0, nullptr},
};

// --- Recognized ------------------------------------------------------------------------------

py::Result<py::Ref> relations_value(const Recognized& held) {
  // `None` when the spec gave no relation rules, kept distinct from the empty list of rules that
  // found no relation.
  if (!held.relations) return py::Ref::borrow(Py_None);
  return objects(*held.relations);
}

// Each read of `entities` or `relations` builds a new list of new objects from the held vectors.
PyGetSetDef recognized_getset[] = {
    {"entities", CORVANTIS_GETTER(Recognized, entities, objects(held.entities)), nullptr, nullptr, nullptr},
    {"relations", CORVANTIS_GETTER(Recognized, relations, relations_value(held)), nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot recognized_slots[] = {
    {Py_tp_doc, const_cast<char*>("What `recognize` found: the names, and the relations when rules were given.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(py::Class<Recognized>::dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(repr_slot<Recognized>)},
    {Py_tp_getset, recognized_getset},
    {0, nullptr},
};

#undef CORVANTIS_GETTER

// Result classes can be neither called nor subclassed from Python: DISALLOW_INSTANTIATION leaves
// them without a constructor, and without BASETYPE no subclass can be made.
constexpr unsigned long kResultFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;

}  // namespace

// --- Conversions -----------------------------------------------------------------------------

Entity Entity::of(const api::relate::Entity& entity) { return Entity{entity.name, entity.kind}; }

RecognizedEntity RecognizedEntity::of(const api::recognize::RecognizedEntity& entity) {
  return RecognizedEntity{entity.text, entity.start, entity.end, entity.length, entity.kind, entity.strength};
}

Edge Edge::of(const api::relate::Edge& edge) {
  return Edge{edge.relation, Entity::of(edge.source), Entity::of(edge.target), edge.probability, edge.either};
}

Relation Relation::of(const api::recognize::Relation& relation) {
  return Relation{relation.relation, RecognizedEntity::of(relation.source), RecognizedEntity::of(relation.target),
                  relation.probability, relation.either};
}

// The conversions copy every field; nested entities are converted through their own `of`, keeping
// order.
Recognized Recognized::of(const api::recognize::Recognized& recognized) {
  Recognized made;
  made.entities.reserve(recognized.entities.size());
  for (const auto& entity : recognized.entities) made.entities.push_back(RecognizedEntity::of(entity));
  // Relations stay absent unless the api result has them; when present, even an empty list is
  // carried over as present, which is what lets the getter tell `None` from `[]`.
  if (recognized.relations) {
    std::vector<Relation> relations;
    relations.reserve(recognized.relations->size());
    for (const auto& relation : *recognized.relations) relations.push_back(Relation::of(relation));
    made.relations = std::move(relations);
  }
  return made;
}

std::vector<Edge> edges_of(const std::vector<api::relate::Edge>& edges) {
  std::vector<Edge> made;
  made.reserve(edges.size());
  for (const auto& edge : edges) made.push_back(Edge::of(edge));
  return made;
}

// --- Reprs -----------------------------------------------------------------------------------

std::string relation_text(std::string_view name) {
  std::string out = "\"";
  for (std::size_t at = 0; at < name.size();) {
    const core::unicode::Decoded read = core::unicode::decode(name, at);
    switch (read.c) {
      case U'\\':
        out += "\\\\";
        break;
      case U'"':
        out += "\\\"";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\0':
        out += "\\0";
        break;
      default:
        // The hexadecimal is lower-case and unpadded; the doubled braces in the format are literal
        // braces around it.
        if (core::unicode::is_not_printable(read.c) || core::unicode::is_grapheme_extend(read.c)) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(read.c));
        } else {
          // A printable character is copied as its original bytes rather than re-encoded.
          out.append(name.substr(at, read.length));
        }
    }
    at += read.length;
  }
  out += '"';
  return out;
}

std::string repr(const Entity& entity) {
  // Only the byte lengths of name and kind are formatted, never their text; Entity("Zoë",
  // "person") shows name=<4 bytes withheld>, kind=<6 bytes withheld>, since "ë" takes two bytes.
  return fmt::format(fmt::runtime(text::kEntityRepr), entity.name.size(), entity.kind.size());
}

std::string repr(const RecognizedEntity& entity) {
  // Text and kind appear only as byte lengths, while the positions are shown as numbers and the
  // strength in `core::decimal::plain` form.
  return fmt::format(fmt::runtime(text::kRecognizedEntityRepr), entity.text.size(), entity.start, entity.end,
                     entity.length, entity.kind.size(), core::decimal::plain(entity.strength));
}

std::string repr(const Edge& edge) {
  // The nested source and target reprs keep the entities' texts withheld; only the relation name
  // is shown, quoted and escaped by relation_text.
  return fmt::format(fmt::runtime(text::kEdgeRepr), relation_text(edge.relation), repr(edge.source), repr(edge.target),
                     core::decimal::plain(edge.probability), truth(edge.either));
}

// The same layout as the Edge repr, with RecognizedEntity reprs at both ends.
std::string repr(const Relation& relation) {
  return fmt::format(fmt::runtime(text::kRelationRepr), relation_text(relation.relation), repr(relation.source),
                     repr(relation.target), core::decimal::plain(relation.probability), truth(relation.either));
}

std::string repr(const Recognized& recognized) {
  // Relations show as their count, or as None when absent; e.g. three names with no rules gives
  // Recognized(entities=3, relations=None).
  const std::string relations =
      recognized.relations ? std::to_string(recognized.relations->size()) : std::string("None");
  return fmt::format(fmt::runtime(text::kRecognizedRepr), recognized.entities.size(), relations);
}

// --- Python objects --------------------------------------------------------------------------

py::Result<py::Ref> python_edges(const std::vector<Edge>& edges) noexcept { return objects(edges); }

py::Result<py::Ref> python_recognized(const Recognized& recognized) noexcept {
  return py::Class<Recognized>::make(recognized);
}

const Entity* entity_of(PyObject* object) noexcept { return py::Class<Entity>::from(object); }
const RecognizedEntity* recognized_entity_of(PyObject* object) noexcept {
  return py::Class<RecognizedEntity>::from(object);
}

// Each spec's basic size is that of `py::Instance<T>`, the layout `value_of` casts to; the dotted
// names place the classes in the corvantis._corvantis module.
PyType_Spec Entity::spec = {"corvantis._corvantis.Entity", sizeof(py::Instance<Entity>), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, entity_slots};
PyType_Spec RecognizedEntity::spec = {"corvantis._corvantis.RecognizedEntity", sizeof(py::Instance<RecognizedEntity>),
                                      0, kResultFlags, recognized_entity_slots};
PyType_Spec Edge::spec = {"corvantis._corvantis.Edge", sizeof(py::Instance<Edge>), 0, kResultFlags, edge_slots};
PyType_Spec Relation::spec = {"corvantis._corvantis.Relation", sizeof(py::Instance<Relation>), 0, kResultFlags,
                              relation_slots};
PyType_Spec Recognized::spec = {"corvantis._corvantis.Recognized", sizeof(py::Instance<Recognized>), 0, kResultFlags,
                                recognized_slots};

// Each returns the class object made from its spec; the module argument is not read.
py::Result<py::Ref> entity_class(PyObject*) noexcept { return py::Class<Entity>::type(); }
py::Result<py::Ref> edge_class(PyObject*) noexcept { return py::Class<Edge>::type(); }
py::Result<py::Ref> recognized_entity_class(PyObject*) noexcept { return py::Class<RecognizedEntity>::type(); }
py::Result<py::Ref> relation_class(PyObject*) noexcept { return py::Class<Relation>::type(); }
py::Result<py::Ref> recognized_class(PyObject*) noexcept { return py::Class<Recognized>::type(); }

}  // namespace corvantis::binding::asked
