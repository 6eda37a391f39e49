/*
 * Tests the binding's entity and relation types. Their C++ repr shows names, texts and kinds only
 * as byte counts, while relation names are shown quoted and escaped. The tests also cover the
 * Python objects made by python_edges and python_recognized, the Python Entity constructor, and
 * the conversion from the api result types. One module per suite comes from fresh_module and is
 * bound as m in each snippet, beside objects built in C++. embed::run gives "" when the snippet's
 * asserts all pass, else the traceback.
 */
#include "entities.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "embed/embed.hpp"

namespace corvantis::binding::asked {
namespace {

namespace embed = testing::embed;

class Entities : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    py::Result<py::Ref> made = embed::fresh_module();
    ASSERT_TRUE(made) << embed::describe(made.error());
    // The Ref is heap-allocated and never deleted, so its destructor never runs, not even after
    // the tests.
    module_ = new py::Ref(std::move(*made));
  }

  static PyObject* m() { return module_->get(); }

  static py::Ref* module_;
};

py::Ref* Entities::module_ = nullptr;

// Field order as the repr shows it: text, start, end, length, kind, strength; here end minus start
// equals length, 15 - 10 = 5.
const RecognizedEntity kParis{"Paris", 10, 15, 5, "city", 1.0};
// "Fran\xc3\xa7e" is 7 UTF-8 bytes, yet start 20, end 26 and length 6 count characters; the repr
// later shows it as 7 bytes withheld.
const RecognizedEntity kFrance{
    "Fran\xc3\xa7"
    "e",
    20,
    26,
    6,
    "country",
    0.25};

// "\xc3\xa9" is one character but 2 bytes, and the repr reports 2. A strength of 1.0 prints as 1
// and 0.93 as 0.93. Recognized shows only counts: absent relations print None, while an empty list
// prints 0.
TEST_F(Entities, Reprs) {
  EXPECT_EQ(repr(Entity{"\xc3\xa9", "person"}), "Entity(name=<2 bytes withheld>, kind=<6 bytes withheld>)");
  EXPECT_EQ(repr(Entity{"", ""}), "Entity(name=<0 bytes withheld>, kind=<0 bytes withheld>)");
  EXPECT_EQ(repr(kParis),
            "RecognizedEntity(text=<5 bytes withheld>, start=10, end=15, length=5, kind=<4 bytes withheld>, "
            "strength=1)");
  EXPECT_EQ(repr(Edge{"works_for", Entity{"Ada", "person"}, Entity{"ACME", "org"}, 0.93, false}),
            "Edge(relation=\"works_for\", source=Entity(name=<3 bytes withheld>, kind=<6 bytes withheld>), "
            "target=Entity(name=<4 bytes withheld>, kind=<3 bytes withheld>), probability=0.93, either=False)");
  EXPECT_EQ(repr(Relation{"in", kParis, kFrance, 0.25, true}),
            "Relation(relation=\"in\", source=" + repr(kParis) +
                ", target=RecognizedEntity(text=<7 bytes withheld>, start=20, end=26, length=6, "
                "kind=<7 bytes withheld>, strength=0.25), probability=0.25, either=True)");
  EXPECT_EQ(repr(Recognized{{kParis, kFrance}, std::nullopt}), "Recognized(entities=2, relations=None)");
  EXPECT_EQ(repr(Recognized{{}, std::vector<Relation>{}}), "Recognized(entities=0, relations=0)");
  EXPECT_EQ(repr(Recognized{{kParis}, std::vector<Relation>{Relation{"r", kParis, kParis, 0.0001, false}}}),
            "Recognized(entities=1, relations=1)");
}

// Quote and backslash get a backslash, and tab, CR, LF and NUL get C-style escapes. The 9-byte
// length keeps the NUL, which constructing from a C string would stop at.
TEST_F(Entities, RelationNamesAreQuotedWithTheirEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain name", "\"plain name\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {std::string("t\tr\rn\nz\0.", 9), "\"t\\tr\\rn\\nz\\0.\""},
      // A combining mark, a format character, a line separator, a no-break space and a control.
      {"e\xcc\x81", "\"e\\u{301}\""},
      {"a\xe2\x80\x8b"
       "b",
       "\"a\\u{200b}b\""},
      {"\xe2\x80\xa8", "\"\\u{2028}\""},
      {"\xc2\xa0", "\"\\u{a0}\""},
      {"\x7f", "\"\\u{7f}\""},
      // Printable text beyond ASCII stays as it is.
      {"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80", "\"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\""},
  };
  for (const auto& [name, shown] : cases) EXPECT_EQ(relation_text(name), shown) << name;
}

TEST_F(Entities, PythonObjects) {
  // The relation name mixes a quote, a tab and a combining mark, so the Python repr must use the
  // same escaping as relation_text.
  const std::vector<Edge> edges = {Edge{"r\"\t\xcc\x81", Entity{"Ada", "person"}, Entity{"ACME", "org"}, 1.0, true}};
  py::Result<py::Ref> listed = python_edges(edges);
  ASSERT_TRUE(listed) << embed::describe(listed.error());
  py::Result<py::Ref> found = python_recognized(Recognized{{kParis}, std::nullopt});
  ASSERT_TRUE(found);
  py::Result<py::Ref> related = python_recognized(
      Recognized{{kParis, kFrance}, std::vector<Relation>{Relation{"in", kParis, kFrance, 0.5, false}}});
  ASSERT_TRUE(related);
  // Attributes are read-only, and calling a class with no arguments raises TypeError. Each read of
  // source builds a new object, so a is not b. Equality is by identity, so a != b, yet both stay
  // hashable.
  EXPECT_EQ(embed::run(R"(
(edge,) = edges
assert type(edge) is m.Edge
assert repr(edge) == ('Edge(relation="r\\"\\t\\u{301}", source=Entity(name=<3 bytes withheld>, kind=<6 bytes '
                      'withheld>), target=Entity(name=<4 bytes withheld>, kind=<3 bytes withheld>), '
                      'probability=1, either=True)'), repr(edge)
assert edge.relation == 'r"\t\u0301' and edge.probability == 1.0 and edge.either is True
a, b = edge.source, edge.source
assert type(a) is m.Entity and a is not b and a != b and (a.name, a.kind) == (b.name, b.kind) == ('Ada', 'person')
assert (edge.target.name, edge.target.kind) == ('ACME', 'org')
for obj, attribute in ((edge, 'relation'), (edge, 'either'), (a, 'name'), (found, 'entities')):
    try:
        setattr(obj, attribute, 1)
    except AttributeError:
        pass
    else:
        raise AssertionError(attribute)
for cls in (m.Edge, m.Relation, m.RecognizedEntity, m.Recognized):
    try:
        cls()
    except TypeError:
        pass
    else:
        raise AssertionError(cls)
assert m.Edge.either.__doc__ == 'The edge holds both ways; its ends are in input order.'
assert m.Relation.either.__doc__ == 'The relation holds both ways; its ends are in the order found.'
assert m.Edge.source.__doc__ is None
try:
    hash(edge); hash(a)
except TypeError:
    raise AssertionError('hashable by identity')
)",
                       {{"m", m()}, {"edges", listed->get()}, {"found", found->get()}}),
            "");
  // found.entities is rebuilt on each access. Absent relations stay None in Python, and offsets
  // and strengths come back as int and float.
  EXPECT_EQ(embed::run(R"(
assert found.relations is None and repr(found) == 'Recognized(entities=1, relations=None)'
(name,) = found.entities
assert found.entities is not found.entities
assert type(name) is m.RecognizedEntity
assert (name.text, name.start, name.end, name.length, name.kind, name.strength) == ('Paris', 10, 15, 5, 'city', 1.0)
(relation,) = related.relations
assert type(relation) is m.Relation and relation.source is not relation.source
assert (relation.relation, relation.source.text, relation.target.text, relation.probability, relation.either) == (
    'in', 'Paris', 'Fran\u00e7e', 0.5, False)
assert type(relation.target.start) is int and type(relation.target.strength) is float
)",
                       {{"m", m()}, {"found", found->get()}, {"related", related->get()}}),
            "");
}

TEST_F(Entities, TheEntityConstructor) {
  // The constructor takes positional or keyword arguments and can be subclassed, and a subclass
  // instance accepts new attributes. Each TypeError names the offending argument: a missing kind,
  // a non-str name and a None kind. A lone surrogate cannot be encoded as UTF-8, so it raises
  // UnicodeEncodeError.
  EXPECT_EQ(embed::run(R"(
e = m.Entity('\u00e9', kind='person')
assert repr(e) == 'Entity(name=<2 bytes withheld>, kind=<6 bytes withheld>)'
assert repr(m.Entity('', '')) == 'Entity(name=<0 bytes withheld>, kind=<0 bytes withheld>)'
assert m.Entity.__doc__ == 'A name and its kind, as `relate` reads and returns them.'
assert m.Entity.__text_signature__ == '(name, kind)'
class Named(m.Entity):
    pass
n = Named(name='Ada', kind='person')
assert isinstance(n, m.Entity) and (n.name, n.kind) == ('Ada', 'person')
n.extra = 1
assert m.Entity('a', 'b') != m.Entity('a', 'b')
for args, word in ((('a',), 'kind'), ((1, 'b'), 'name'), (('a', None), 'kind')):
    try:
        m.Entity(*args)
    except TypeError as error:
        assert word in str(error), str(error)
    else:
        raise AssertionError(args)
try:
    m.Entity('\ud800', 'k')
except UnicodeEncodeError:
    pass
else:
    raise AssertionError('a lone surrogate')
)",
                       {{"m", m()}}),
            "");
}

TEST_F(Entities, ConversionsFromThePublicResults) {
  // The api edge carries an extra "{}" field that the binding Edge lacks; the repr comparison
  // shows every other field carries over.
  api::relate::Edge edge{"r", api::relate::Entity{"a", "x"}, api::relate::Entity{"b", "y"}, "{}", 0.5, true};
  const std::vector<Edge> edges = edges_of({edge, edge});
  ASSERT_EQ(edges.size(), 2u);
  EXPECT_EQ(repr(edges[1]), repr(Edge{"r", Entity{"a", "x"}, Entity{"b", "y"}, 0.5, true}));

  api::recognize::Recognized public_found{
      {api::recognize::RecognizedEntity{"Paris", 1, 6, 5, "city", 0.75}}, "{}", std::nullopt};
  // Absent public relations stay absent.
  EXPECT_FALSE(Recognized::of(public_found).relations);
  // emplace makes the relations an empty list, then one relation is added whose source and target
  // are the first entity.
  public_found.relations.emplace();
  public_found.relations->push_back(
      api::recognize::Relation{"in", public_found.entities[0], public_found.entities[0], 0.4, false});
  const Recognized found = Recognized::of(public_found);
  ASSERT_TRUE(found.relations);
  ASSERT_EQ(found.relations->size(), 1u);
  EXPECT_EQ((*found.relations)[0].source.text, "Paris");
  EXPECT_EQ((*found.relations)[0].probability, 0.4);
  EXPECT_EQ(found.entities[0].strength, 0.75);
}

}  // namespace
}  // namespace corvantis::binding::asked
