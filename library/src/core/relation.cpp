/*
 * Serves relate calls in three ways. It picks which entities or recognized names the rules can
 * involve. It writes them, with positional ids, as the JSON state that becomes document evidence.
 * It lists the directed or unordered position pairs that one rule asks about. The template helpers
 * accept either RelationEntity or recognize::RecognizedName through the name_kind overloads, so
 * both input forms share one walk. eligible returns positions into its input span and rule_pairs
 * returns positions into the kinds it is given, so callers map them back to entities themselves.
 */
#include "core/relation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <new>
#include <unordered_set>

#include "core/unicode.hpp"

namespace corvantis::core::relation {
namespace {

using NameKind = std::pair<std::string_view, std::string_view>;

NameKind name_kind(const RelationEntity& entity) { return {entity.name, entity.kind}; }
NameKind name_kind(const recognize::RecognizedName& name) { return {name.text, name.kind}; }

struct NameKindHash {
  std::size_t operator()(const NameKind& pair) const noexcept {
    const std::size_t h = std::hash<std::string_view>{}(pair.first);
    // Mixes the two string hashes so that equal pairs always hash alike, while swapping name and
    // kind gives a different value in general.
    return h ^ (std::hash<std::string_view>{}(pair.second) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

bool asked_about(std::string_view kind, std::span<const RelationRule> rules) {
  // A kind is asked about when either side of any rule matches it; with no rules nothing is
  // eligible.
  return std::any_of(rules.begin(), rules.end(), [&](const RelationRule& rule) {
    return matches(rule.source, kind) || matches(rule.target, kind);
  });
}

template <class E>
std::vector<std::size_t> eligible_of(std::span<const E> entities, std::span<const RelationRule> rules) {
  std::vector<std::size_t> out;
  // Borrowed from the entities, which outlive the walk.
  std::unordered_set<NameKind, NameKindHash> seen;
  for (std::size_t i = 0; i < entities.size(); ++i) {
    const NameKind pair = name_kind(entities[i]);
    // Entities of a kind that no rule names are skipped before the duplicate check.
    if (!asked_about(pair.second, rules)) continue;
    // Only the first of equal name-and-kind pairs is kept. Example with one rule on kind X:
    // [(a,X),(b,Y),(a,X)] yields [0].
    if (!seen.insert(pair).second) continue;
    out.push_back(i);
  }
  return out;
}

template <class E>
std::optional<text::Evidence> state_of(std::optional<std::string_view> evidence, std::span<const E> entities) {
  RelationState state;
  if (evidence) state.evidence.emplace(*evidence);
  state.entities.reserve(entities.size());
  for (std::size_t i = 0; i < entities.size(); ++i) {
    const auto [name, kind] = name_kind(entities[i]);
    // A blank name or kind refuses the whole state instead of dropping that entity.
    if (unicode::is_blank(name) || unicode::is_blank(kind)) return std::nullopt;
    // Ids follow the position in the span given, so the first entity is i1.
    state.entities.push_back(StateEntity{entity_id(i), std::string(name), std::string(kind)});
  }
  std::string written;
  // Running out of memory while writing is reported as no evidence instead of being thrown.
  try {
    json::Writer out(written);
    write_json(out, state);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  // The written text is parsed back so the evidence holds a Json value; the state is written as an
  // object, and anything other than an array or object is refused.
  auto read = json::Json::parse(written);
  if (!read || !(read->is_array() || read->is_object())) return std::nullopt;
  return text::Evidence::document(std::move(*read));
}

}  // namespace

std::optional<RelationEntity> RelationEntity::make(std::string name, std::string kind) {
  if (unicode::is_blank(name) || unicode::is_blank(kind)) return std::nullopt;
  return RelationEntity{std::move(name), std::move(kind)};
}

void write_json(json::Writer& out, const RelationEntity& entity) {
  out.begin_object().key("name").string(entity.name).key("kind").string(entity.kind).end_object();
}

void write_json(json::Writer& out, const RelationRule& rule) {
  out.begin_object().key("name").string(rule.name).key("source").string(rule.source);
  out.key("target").string(rule.target).key("reads").string(rule.reads).key("either").boolean(rule.either);
  // single is written only when set, while either is always written.
  if (rule.single) out.key("single").boolean(true);
  out.end_object();
}

void write_json(json::Writer& out, const StateEntity& entity) {
  out.begin_object().key("id").string(entity.id).key("name").string(entity.name);
  out.key("kind").string(entity.kind).end_object();
}

void write_json(json::Writer& out, const RelationState& state) {
  out.begin_object();
  // The evidence key is left out entirely when there is no evidence.
  if (state.evidence) out.key("evidence").string(*state.evidence);
  out.key("entities").begin_array();
  for (const StateEntity& entity : state.entities) write_json(out, entity);
  out.end_array().end_object();
}

// Zero-based positions become one-based ids: position 0 gives i1 and position 4 gives i5.
std::string entity_id(std::size_t position) { return fmt::format("i{}", position + 1); }

std::vector<std::size_t> eligible(std::span<const RelationEntity> entities, std::span<const RelationRule> rules) {
  return eligible_of(entities, rules);
}

std::vector<std::size_t> eligible(std::span<const recognize::RecognizedName> names,
                                  std::span<const RelationRule> rules) {
  return eligible_of(names, rules);
}

std::optional<text::Evidence> state_evidence(std::optional<std::string_view> evidence,
                                             std::span<const RelationEntity> entities) {
  return state_of(evidence, entities);
}

std::optional<text::Evidence> state_evidence(std::optional<std::string_view> evidence,
                                             std::span<const recognize::RecognizedName> names) {
  return state_of(evidence, names);
}

std::vector<std::pair<std::size_t, std::size_t>> rule_pairs(const RelationRule& rule,
                                                            std::span<const std::string_view> kinds) {
  // The positions each side matches, and those either side matches, in eligible order.
  std::vector<std::size_t> sources;
  std::vector<std::size_t> targets;
  std::vector<std::size_t> either_side;
  // One pass records positions in ascending order, which the upper_bound below relies on.
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    const bool source = matches(rule.source, kinds[i]);
    const bool target = matches(rule.target, kinds[i]);
    if (source) sources.push_back(i);
    if (target) targets.push_back(i);
    if (source || target) either_side.push_back(i);
  }

  std::vector<std::pair<std::size_t, std::size_t>> out;
  // A directed rule pairs every source with every target at another position, in both orders when
  // both sides match. Example: kinds [A,B,A] with a rule from A to B give (0,1) and (2,1).
  if (!rule.either) {
    for (const std::size_t s : sources) {
      for (const std::size_t t : targets) {
        if (s != t) out.emplace_back(s, t);
      }
    }
    return out;
  }
  // Each s < t once: an s both sides match pairs with every later position either side matches;
  // an s only the source matches, with the later targets; an s only the target matches, with the
  // later sources.
  for (const std::size_t s : either_side) {
    const bool source = matches(rule.source, kinds[s]);
    const bool target = matches(rule.target, kinds[s]);
    // Example for kinds [A,B,A] and an either rule between A and B: 0 pairs with the later target
    // 1, 1 pairs with the later source 2, and 2 has no later target, giving (0,1) and (1,2).
    const std::vector<std::size_t>& partners = source && target ? either_side : source ? targets : sources;
    // upper_bound skips partners at or before s, so each unordered pair appears once with s first.
    for (auto t = std::upper_bound(partners.begin(), partners.end(), s); t != partners.end(); ++t) {
      out.emplace_back(s, *t);
    }
  }
  return out;
}

}  // namespace corvantis::core::relation
