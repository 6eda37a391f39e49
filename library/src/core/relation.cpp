#include "core/relation.hpp"

#include "core/unicode.hpp"

namespace corvantis::core::relation {

std::optional<RelationEntity> RelationEntity::make(std::string name, std::string kind) {
  if (unicode::is_blank(name) || unicode::is_blank(kind)) return std::nullopt;
  return RelationEntity{std::move(name), std::move(kind)};
}

void write_json(json::Writer& out, const RelationEntity& entity) {
  out.begin_object().key("name").string(entity.name).key("kind").string(entity.kind).end_object();
}

}  // namespace corvantis::core::relation
