/*
 * Defines the Python classes `_Recognize` and `_Relate`, which hold a spec, together with their
 * static constructors `_load`, `_from_json` and `_build`. `_build` first reads every argument into
 * plain C++ values: sequences of tuples become KindArgument or RuleArgument lists, and the cuts
 * become optional doubles. A wrong shape raises a TypeError that names the argument. The values
 * then pass through the API builders, each step moving the builder in and taking it back out, and
 * `made` raises the first refusal as the public error. `_load` and `_from_json` call the held spec
 * type's own `load` and `from_json`.
 */
#include "specs.hpp"

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "asked.hpp"
#include "core/failure.hpp"
#include "errors.hpp"

namespace corvantis::binding::asked {

namespace {

// Raises the API error as its public Python exception and puts it on the failure side of a result.
std::unexpected<py::Exc> refused(const api::error::Error& error) { return std::unexpected(raised(error)); }

// One kind of `_build`'s `kinds`: its name, and its description when one is given.
struct KindArgument {
  std::string name;
  std::optional<std::string> description;
};

// One rule of `_build`'s `relations`: (name, source kind, target kind, either).
struct RuleArgument {
  std::string name;
  std::string source;
  std::string target;
  // True when the rule is made both ways, taken only from a Python `True`.
  bool either = false;
};

// The items of a sequence argument, each read by `read` (a tuple item, or null for an item of
// the wrong shape). A value that is not a sequence, or an item of the wrong shape, is the
// argument's TypeError.
template <class T, class Read>
py::Result<std::vector<T>> items(const char* parameter, const char* expected, PyObject* value, Read&& read) {
  // A str is a sequence too, but it is refused here so that text such as "ab" is never read as
  // items.
  if (!PySequence_Check(value) || PyUnicode_Check(value)) {
    return std::unexpected(py::wrong_type("_build", parameter, expected, value));
  }
  // `PySequence_Fast` gives a list or tuple for any sequence, so the items below can be read by
  // index over a size that is fixed once.
  py::Result<py::Ref> fast = py::hosted([&] { return py::checked(PySequence_Fast(value, expected)); });
  if (!fast) return core::failure(std::move(fast));
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(fast->get());
  std::vector<T> out;
  out.reserve(static_cast<std::size_t>(count));
  for (Py_ssize_t at = 0; at < count; ++at) {
    // The item is borrowed from `fast`, which stays alive for the whole loop.
    PyObject* item = PySequence_Fast_GET_ITEM(fast->get(), at);
    py::Result<std::optional<T>> made = read(item);
    // A Python error raised while reading an item is passed on as is. An item the reader returns
    // as none is a wrong shape, and it becomes the TypeError that names that item.
    if (!made) return core::failure(std::move(made));
    if (!*made) return std::unexpected(py::wrong_type("_build", parameter, expected, item));
    out.push_back(std::move(**made));
  }
  return out;
}

// The text of a `str` tuple member; none for any other value. A lone surrogate is the
// interpreter's own error.
py::Result<std::optional<std::string>> member_text(PyObject* member) {
  // A member that is not a str gives none, so the caller reports the tuple's shape instead of
  // raising a conversion error.
  if (!PyUnicode_Check(member)) return std::optional<std::string>();
  py::Result<std::string_view> text = py::utf8(member);
  if (!text) return core::failure(std::move(text));
  // The UTF-8 view is copied into an owned string, so the result does not depend on the str
  // staying alive.
  return std::optional<std::string>(std::in_place, *text);
}

constexpr const char* kKindsExpected = "a sequence of (name, description) tuples";
constexpr const char* kRelationsExpected = "a sequence of (name, source, target, either) tuples";

py::Result<std::vector<KindArgument>> kinds_argument(PyObject* value) {
  return items<KindArgument>("kinds", kKindsExpected, value,
                             [](PyObject* item) -> py::Result<std::optional<KindArgument>> {
                               // A kind must be a tuple of exactly two members; a one-member tuple
                               // or a list is a wrong shape.
                               if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) return std::nullopt;
                               py::Result<std::optional<std::string>> name = member_text(PyTuple_GET_ITEM(item, 0));
                               if (!name) return core::failure(std::move(name));
                               if (!*name) return std::nullopt;
                               KindArgument kind{std::move(**name), std::nullopt};
                               PyObject* description = PyTuple_GET_ITEM(item, 1);
                               // A None description means the kind has none; any other value that
                               // is not a str makes the whole tuple a wrong shape.
                               if (description != Py_None) {
                                 py::Result<std::optional<std::string>> text = member_text(description);
                                 if (!text) return core::failure(std::move(text));
                                 if (!*text) return std::nullopt;
                                 kind.description = std::move(**text);
                               }
                               return std::optional<KindArgument>(std::move(kind));
                             });
}

py::Result<std::vector<RuleArgument>> relations_argument(PyObject* value) {
  return items<RuleArgument>(
      "relations", kRelationsExpected, value, [](PyObject* item) -> py::Result<std::optional<RuleArgument>> {
        // The fourth member must be a real bool, so 0 or 1 is refused because `PyBool_Check` does
        // not accept plain ints.
        if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 4 || !PyBool_Check(PyTuple_GET_ITEM(item, 3))) {
          return std::nullopt;
        }
        std::string texts[3];
        // Name, source and target are read in that order, and the first member that is not a str
        // ends the read.
        for (Py_ssize_t at = 0; at < 3; ++at) {
          py::Result<std::optional<std::string>> text = member_text(PyTuple_GET_ITEM(item, at));
          if (!text) return core::failure(std::move(text));
          if (!*text) return std::nullopt;
          texts[at] = std::move(**text);
        }
        return std::optional<RuleArgument>(RuleArgument{std::move(texts[0]), std::move(texts[1]), std::move(texts[2]),
                                                        PyTuple_GET_ITEM(item, 3) == Py_True});
      });
}

// A cut argument: none for `None`, else the number's 64-bit float (the number protocol; a `str`
// is not parsed). Any other value is the argument's TypeError.
py::Result<std::optional<double>> cut_argument(const char* parameter, PyObject* value) {
  // None leaves the cut unset, so the matching builder call is skipped later.
  if (value == Py_None) return std::optional<double>();
  py::Result<double> number = py::as_f64(value);
  if (!number) {
    // Only a TypeError becomes this argument's "a number or None" message; any other error from
    // the conversion is passed on unchanged.
    if (!number.error().matches(PyExc_TypeError)) return core::failure(std::move(number));
    return std::unexpected(py::wrong_type("_build", parameter, "a number or None", value));
  }
  return std::optional<double>(*number);
}

// Adds the rules in order: each made one way or both ways, then added by `add` (the builder's
// `relation`). The first refusal ends the walk.
template <class Builder>
std::expected<Builder, api::error::Error> with_rules(Builder builder, const std::vector<RuleArgument>& rules) {
  for (const RuleArgument& rule : rules) {
    // `either` decides between a rule made both ways and one made one way from source to target.
    auto made = rule.either ? api::recognize::both_ways(rule.name, rule.source, rule.target)
                            : api::recognize::one_way(rule.name, rule.source, rule.target);
    if (!made) return core::failure(std::move(made));
    // The builder is moved into `relation` and given back in the result, so it is reassigned
    // before the next rule uses it.
    auto added = std::move(builder).relation(std::move(*made));
    if (!added) return core::failure(std::move(added));
    builder = std::move(*added);
  }
  return builder;
}

// A new instance of the class of `Holder` holding the spec, or the public refusal raised.
template <class Holder, class Spec>
py::Result<py::Ref> made(std::expected<Spec, api::error::Error> spec) {
  // A refusal from the API is raised as its public exception; only a built spec is wrapped in a
  // new instance.
  if (!spec) return refused(spec.error());
  return py::Class<Holder>::make(Holder{std::move(*spec)});
}

// `_load(path)` of the class of `Holder`, reading the file with the spec's `load`.
template <class Holder>
PyObject* load(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  return boundary([&]() -> py::Result<py::Ref> {
    py::Result<std::filesystem::path> path = path_argument("_load", args, kwargs);
    if (!path) return core::failure(std::move(path));
    // `decltype(Holder::held)` is the spec type, so `Holder` must have a member named `held` whose
    // type provides `load` and `from_json`.
    return made<Holder>(decltype(Holder::held)::load(std::move(*path)));
  });
}

// `_from_json(text)` of the class of `Holder`, reading the text with the spec's `from_json`.
template <class Holder>
PyObject* from_json(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  return boundary([&]() -> py::Result<py::Ref> {
    py::Result<std::string_view> text = text_argument(args, kwargs);
    if (!text) return core::failure(std::move(text));
    return made<Holder>(decltype(Holder::held)::from_json(*text));
  });
}

// --- _Recognize ------------------------------------------------------------------------------

std::expected<api::recognize::Recognize, api::error::Error> built_recognize(const std::vector<KindArgument>& kinds,
                                                                            const std::vector<RuleArgument>& rules,
                                                                            std::optional<double> threshold,
                                                                            std::optional<double> relation_threshold) {
  api::recognize::RecognizeBuilder builder;
  for (const KindArgument& kind : kinds) {
    // The description is checked before the name.
    std::optional<api::question::Description> description;
    if (kind.description) {
      auto made = api::question::Description::text(*kind.description);
      if (!made) return core::failure(std::move(made));
      description = std::move(*made);
    }
    // A description refused above returns before the name is ever checked.
    auto made = api::recognize::Kind::make(kind.name, std::move(description));
    if (!made) return core::failure(std::move(made));
    auto added = std::move(builder).kind(std::move(*made));
    if (!added) return core::failure(std::move(added));
    builder = std::move(*added);
  }
  // All kinds are added before any rule, so the rules are added to a builder that already holds
  // every kind.
  auto ruled = with_rules(std::move(builder), rules);
  if (!ruled) return core::failure(std::move(ruled));
  builder = std::move(*ruled);
  // The cuts are set after the rules, `threshold` before `relation_threshold`, and each is applied
  // only when it was given.
  if (threshold) {
    auto set = std::move(builder).threshold(*threshold);
    if (!set) return core::failure(std::move(set));
    builder = std::move(*set);
  }
  if (relation_threshold) {
    auto set = std::move(builder).relation_threshold(*relation_threshold);
    if (!set) return core::failure(std::move(set));
    builder = std::move(*set);
  }
  return std::move(builder).build();
}

PyObject* recognize_build(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  return boundary([&]() -> py::Result<py::Ref> {
    // The "OOOO" format has no optional part, so all four arguments are required, whether given by
    // position or by keyword.
    static const char* const names[] = {"kinds", "relations", "threshold", "relation_threshold", nullptr};
    PyObject* kinds = nullptr;
    PyObject* relations = nullptr;
    PyObject* threshold = nullptr;
    PyObject* relation_threshold = nullptr;
    if (auto parsed =
            py::parse(args, kwargs, "OOOO:_build", names, &kinds, &relations, &threshold, &relation_threshold);
        !parsed) {
      return core::failure(std::move(parsed));
    }
    // The arguments are checked in order: kinds, relations, then the two cuts. The first failure
    // is returned, so a bad `kinds` hides any problem in `relations`.
    py::Result<std::vector<KindArgument>> kind_list = kinds_argument(kinds);
    if (!kind_list) return core::failure(std::move(kind_list));
    py::Result<std::vector<RuleArgument>> rules = relations_argument(relations);
    if (!rules) return core::failure(std::move(rules));
    py::Result<std::optional<double>> cut = cut_argument("threshold", threshold);
    if (!cut) return core::failure(std::move(cut));
    py::Result<std::optional<double>> relation_cut = cut_argument("relation_threshold", relation_threshold);
    if (!relation_cut) return core::failure(std::move(relation_cut));
    return made<Recognize>(built_recognize(*kind_list, *rules, *cut, *relation_cut));
  });
}

// All three are static, so they are called on the class itself and each returns a new instance.
PyMethodDef recognize_methods[] = {
    {"_load", py::method(load<Recognize>), METH_VARARGS | METH_KEYWORDS | METH_STATIC, "_load(path)\n--\n\n"},
    {"_from_json", py::method(from_json<Recognize>), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "_from_json(text)\n--\n\n"},
    {"_build", py::method(recognize_build), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "_build(kinds, relations, threshold, relation_threshold)\n--\n\n"
     "The keyword form: kinds with optional descriptions, rules, and the cuts."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot recognize_slots[] = {
    {Py_tp_doc, const_cast<char*>("What `recognize` asks.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(py::Class<Recognize>::dealloc)},
    {Py_tp_methods, recognize_methods},
    {0, nullptr},
};

// --- _Relate ---------------------------------------------------------------------------------

std::expected<api::relate::Relate, api::error::Error> built_relate(const std::vector<RuleArgument>& rules,
                                                                   std::optional<double> threshold) {
  // The builder starts empty and takes the rules first; the threshold, when given, is set after
  // them.
  auto builder = with_rules(api::relate::RelateBuilder{}, rules);
  if (!builder) return core::failure(std::move(builder));
  if (threshold) {
    auto set = std::move(*builder).threshold(*threshold);
    if (!set) return core::failure(std::move(set));
    builder = std::move(*set);
  }
  return std::move(*builder).build();
}

PyObject* relate_build(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  return boundary([&]() -> py::Result<py::Ref> {
    static const char* const names[] = {"relations", "threshold", nullptr};
    PyObject* relations = nullptr;
    PyObject* threshold = nullptr;
    if (auto parsed = py::parse(args, kwargs, "OO:_build", names, &relations, &threshold); !parsed) {
      return core::failure(std::move(parsed));
    }
    py::Result<std::vector<RuleArgument>> rules = relations_argument(relations);
    if (!rules) return core::failure(std::move(rules));
    py::Result<std::optional<double>> cut = cut_argument("threshold", threshold);
    if (!cut) return core::failure(std::move(cut));
    return made<Relate>(built_relate(*rules, *cut));
  });
}

PyMethodDef relate_methods[] = {
    {"_load", py::method(load<Relate>), METH_VARARGS | METH_KEYWORDS | METH_STATIC, "_load(path)\n--\n\n"},
    {"_from_json", py::method(from_json<Relate>), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "_from_json(text)\n--\n\n"},
    {"_build", py::method(relate_build), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "_build(relations, threshold)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot relate_slots[] = {
    {Py_tp_doc, const_cast<char*>("What `relate` asks.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(py::Class<Relate>::dealloc)},
    {Py_tp_methods, relate_methods},
    {0, nullptr},
};

}  // namespace

// `Py_TPFLAGS_DISALLOW_INSTANTIATION` makes calling `_Recognize()` or `_Relate()` from Python
// raise a TypeError, so instances come only from the static methods.
PyType_Spec Recognize::spec = {"corvantis._corvantis._Recognize", sizeof(py::Instance<Recognize>), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, recognize_slots};
PyType_Spec Relate::spec = {"corvantis._corvantis._Relate", sizeof(py::Instance<Relate>), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, relate_slots};

const Recognize* recognize_of(PyObject* object) noexcept { return py::Class<Recognize>::from(object); }
const Relate* relate_of(PyObject* object) noexcept { return py::Class<Relate>::from(object); }

py::Result<py::Ref> recognize_class(PyObject*) noexcept { return py::Class<Recognize>::type(); }
py::Result<py::Ref> relate_class(PyObject*) noexcept { return py::Class<Relate>::type(); }

}  // namespace corvantis::binding::asked
