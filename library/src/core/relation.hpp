// Relations between entities: the entity of a relate call and one relation edge found between
// two entities (relate entities, or the names recognized in a text).
#pragma once

#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/probability.hpp"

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

}  // namespace corvantis::core::relation
