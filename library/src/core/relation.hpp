// Relations between entities: the entity of a relate call, the relation rules a caller asks
// about, the list of entities the rules make eligible with their short ids, the shared state of
// a relation plan, and the edges found between two entities (relate entities, or the names
// recognized in a text). The questions themselves are planned in `relation::menu` (relate) and
// `relation::pairs` (the pair statements, and the relation step of recognize).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/probability.hpp"
#include "core/recognize.hpp"
#include "core/text.hpp"

namespace corvantis::core::relation {

// One entity of a relate call; both texts untrimmed.
struct RelationEntity {
  std::string name;
  std::string kind;

  // None when either text is empty or white space only; otherwise both copied as given.
  static std::optional<RelationEntity> make(std::string name, std::string kind);

  friend bool operator==(const RelationEntity&, const RelationEntity&) = default;
};

// {"name":N,"kind":K}
void write_json(json::Writer& out, const RelationEntity& entity);

// The side of a rule that matches an entity of any kind.
inline constexpr std::string_view kAnyKind = "*";

// One relation a caller asks about. A side matches an entity when it is "*" or byte-equal to the
// entity's kind.
struct RelationRule {
  std::string name;     // names the relation in every edge
  std::string source;   // the source's kind, or "*"
  std::string target;   // the target's kind, or "*"
  std::string reads;    // the words joining source and target in a question
  bool either = false;  // holds both ways: each unordered pair is asked once
  bool single = false;  // each source has at most one target: one menu question per source

  friend bool operator==(const RelationRule&, const RelationRule&) = default;
};

// Whether a rule's side matches an entity of this kind.
inline bool matches(std::string_view side, std::string_view kind) { return side == kAnyKind || side == kind; }

// {"name","source","target","reads","either"}, then "single":true only when set.
void write_json(json::Writer& out, const RelationRule& rule);

// One entity of a plan's state under its id.
struct StateEntity {
  std::string id;
  std::string name;
  std::string kind;

  friend bool operator==(const StateEntity&, const StateEntity&) = default;
};

// {"id":I,"name":N,"kind":K}
void write_json(json::Writer& out, const StateEntity& entity);

// The shared state of a relation plan: the text asked about (recognize only) and the eligible
// entities under their ids.
struct RelationState {
  std::optional<std::string> evidence;
  std::vector<StateEntity> entities;

  friend bool operator==(const RelationState&, const RelationState&) = default;
};

// {"evidence":T,"entities":[...]}, "evidence" only when a text is given.
void write_json(json::Writer& out, const RelationState& state);

// The id of the entity at 0-based eligible position `position`: "i1", "i2", ...
std::string entity_id(std::size_t position);

// A plan that could not be made: a blank question text, a menu whose options fail their check,
// or a state that cannot be built.
struct PlanFailed {
  friend bool operator==(const PlanFailed&, const PlanFailed&) = default;
};

// The entities the rules ask about, as positions in the input: those that some rule's source or
// target matches, in input order, each (name, kind) pair taken once (byte equality), the first
// time it occurs. A recognized name's text is its name.
std::vector<std::size_t> eligible(std::span<const RelationEntity> entities, std::span<const RelationRule> rules);
std::vector<std::size_t> eligible(std::span<const recognize::RecognizedName> names,
                                  std::span<const RelationRule> rules);

// The state of a plan as the evidence of its questions: the entities (the eligible list, in
// order) under the ids "i1", "i2", ..., after the text when one is given, written as JSON and read
// back. None when an entity's name or kind is blank, the writer fails, or the text does not read
// back as an array or object.
std::optional<text::Evidence> state_evidence(std::optional<std::string_view> evidence,
                                             std::span<const RelationEntity> entities);
std::optional<text::Evidence> state_evidence(std::optional<std::string_view> evidence,
                                             std::span<const recognize::RecognizedName> names);

// The ordered pairs (s, t) of eligible positions a pair rule asks about, given the kinds of the
// eligible entities in eligible order: s before t, in the order of s, then of t. Without `either`
// every s the source matches with every other t the target matches; with `either` each s < t
// once when the rule matches them one way or the other. Takes time in proportion to the entities
// and the pairs given, never to pairs that are not asked.
std::vector<std::pair<std::size_t, std::size_t>> rule_pairs(const RelationRule& rule,
                                                            std::span<const std::string_view> kinds);

// One relation found; E is the entity type, written in its own JSON form.
template <class E>
struct RelationEdge {
  std::string relation;
  E source;
  E target;
  double probability;
  bool either;  // the relation holds both ways

  friend bool operator==(const RelationEdge&, const RelationEdge&) = default;
};

// {"relation":R,"source":E,"target":E,"probability":P}, then ,"either":true only when set.
template <class E>
void write_json(json::Writer& out, const RelationEdge<E>& edge) {
  out.begin_object().key("relation").string(edge.relation).key("source");
  write_json(out, edge.source);
  out.key("target");
  write_json(out, edge.target);
  out.key("probability");
  probability::write_json(out, edge.probability);
  if (edge.either) out.key("either").boolean(true);
  out.end_object();
}

// Appends at most one edge of `rule` between the entities at `source` and `target` (positions in
// `entities`). An `either` edge has the lower position as its source. No edge when the positions
// are equal or either is outside the entities.
template <class E>
void push_edge(std::vector<RelationEdge<E>>& edges, std::span<const E> entities, const RelationRule& rule,
               std::size_t source, std::size_t target, double probability) {
  if (rule.either && target < source) std::swap(source, target);
  if (source == target || source >= entities.size() || target >= entities.size()) return;
  edges.push_back(RelationEdge<E>{rule.name, entities[source], entities[target], probability, rule.either});
}

}  // namespace corvantis::core::relation
