#include "api/recognize.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include "api/results/written.hpp"
#include "core/render.hpp"
#include "core/unicode.hpp"

namespace corvantis::api::recognize {

namespace {

std::expected<RelationRule, error::Error> rule(std::string_view name, std::string_view source,
                                               std::string_view target, bool either) {
  auto checked_name = nonblank(name, messages::kRelationName);
  if (!checked_name) return std::unexpected(std::move(checked_name.error()));
  auto checked_source = nonblank(source, messages::kRelationSource);
  if (!checked_source) return std::unexpected(std::move(checked_source.error()));
  auto checked_target = nonblank(target, messages::kRelationTarget);
  if (!checked_target) return std::unexpected(std::move(checked_target.error()));
  std::string reads = *checked_name;
  std::ranges::replace(reads, '_', ' ');
  return RelationRule{.name = std::move(*checked_name),
                      .source = std::move(*checked_source),
                      .target = std::move(*checked_target),
                      .reads = std::move(reads),
                      .either = either,
                      .single = false};
}

std::expected<RecognizeBuilder, error::Error> with_cut(RecognizeBuilder builder, std::optional<double> RecognizeBuilder::*field,
                                                      double value) {
  auto checked = question::cut(value);
  if (!checked) return std::unexpected(std::move(checked.error()));
  builder.*field = value;
  return builder;
}

}  // namespace

std::expected<std::string, error::Error> nonblank(std::string_view text, std::string_view what) {
  if (core::unicode::is_blank(text) || core::unicode::has_control(text)) {
    std::string message(what);
    message += messages::kNotBlankSuffix;
    return std::unexpected(error::Error::usage(std::move(message)));
  }
  return std::string(text);
}

std::expected<RelationRule, error::Error> one_way(std::string_view name, std::string_view source,
                                                  std::string_view target) {
  return rule(name, source, target, false);
}

std::expected<RelationRule, error::Error> both_ways(std::string_view name, std::string_view source,
                                                    std::string_view target) {
  return rule(name, source, target, true);
}

std::expected<void, error::Error> add_rule(std::vector<RelationRule>& rules, RelationRule rule) {
  if (std::ranges::any_of(rules, [&](const RelationRule& held) { return held.name == rule.name; })) {
    return std::unexpected(error::Error::usage(std::string(messages::kRepeatedRule)));
  }
  rules.push_back(std::move(rule));
  return {};
}

std::expected<Kind, error::Error> Kind::make(std::string_view name, std::optional<question::Description> description) {
  auto checked = nonblank(name, messages::kKind);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return Kind{std::move(*checked), std::move(description)};
}

std::expected<RecognizeBuilder, error::Error> RecognizeBuilder::kind(Kind kind) && {
  if (kinds.size() >= kMaxKinds ||
      std::ranges::any_of(kinds, [&](const Kind& held) { return held.name == kind.name; })) {
    return std::unexpected(error::Error::usage(std::string(messages::kKinds)));
  }
  kinds.push_back(std::move(kind));
  return std::move(*this);
}

std::expected<RecognizeBuilder, error::Error> RecognizeBuilder::relation(RelationRule rule) && {
  if (auto added = add_rule(rules, std::move(rule)); !added) return std::unexpected(std::move(added.error()));
  return std::move(*this);
}

std::expected<RecognizeBuilder, error::Error> RecognizeBuilder::threshold(double value) && {
  return with_cut(std::move(*this), &RecognizeBuilder::entity_cut, value);
}

std::expected<RecognizeBuilder, error::Error> RecognizeBuilder::relation_threshold(double value) && {
  return with_cut(std::move(*this), &RecognizeBuilder::relation_cut, value);
}

std::expected<Recognized, error::Error> Recognized::of(std::vector<RecognizedEntity> entities,
                                                       std::optional<std::vector<Relation>> relations) {
  const core::render::Recognition view{std::span<const RecognizedEntity>(entities),
                                       relations ? &*relations : nullptr};
  std::optional<std::string> line = core::render::json_line(view);
  if (!line) return std::unexpected(results::written());
  return Recognized{std::move(entities), std::move(*line), std::move(relations)};
}

}  // namespace corvantis::api::recognize
