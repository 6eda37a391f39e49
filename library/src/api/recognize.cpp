/*
 * Builds and checks recognize specs for the library. A spec comes either from JSON text
 * (`from_json`, or `load` reading a file through `question_file::load_with`) or from
 * `RecognizeBuilder`, whose consuming steps each check one piece (a kind, a relation rule, a cut)
 * and hand the builder back. `build` then converts the kinds and cut values into the core spec's
 * parts and lets the core constructor check them together. Relation rules and kind names share the
 * `nonblank` text check. `Recognized` pairs a result's entities and relations with its one-line
 * JSON.
 */
#include "api/recognize.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <span>
#include <utility>
#include <variant>

#include "api/question_file.hpp"
#include "api/results/written.hpp"
#include "core/failure.hpp"
#include "core/render.hpp"
#include "core/unicode.hpp"

namespace corvantis::api::recognize {

namespace {

// Checks name, source, then target, returning the first failure, so an error names the earliest
// bad field. `reads` is the name with underscores as spaces: "works_for" reads "works for".
std::expected<RelationRule, error::Error> rule(std::string_view name, std::string_view source, std::string_view target,
                                               bool either) {
  auto checked_name = nonblank(name, messages::kRelationName);
  if (!checked_name) return core::failure(std::move(checked_name));
  auto checked_source = nonblank(source, messages::kRelationSource);
  if (!checked_source) return core::failure(std::move(checked_source));
  auto checked_target = nonblank(target, messages::kRelationTarget);
  if (!checked_target) return core::failure(std::move(checked_target));
  std::string reads = *checked_name;
  std::ranges::replace(reads, '_', ' ');
  return RelationRule{.name = std::move(*checked_name),
                      .source = std::move(*checked_source),
                      .target = std::move(*checked_target),
                      .reads = std::move(reads),
                      .either = either,
                      .single = false};
}

// Shared by both threshold setters through a pointer to member. The value is checked as a cut, but
// the raw double is stored in the chosen field, not the threshold the check made; on failure the
// builder is dropped.
std::expected<RecognizeBuilder, error::Error> with_cut(RecognizeBuilder builder,
                                                       std::optional<double> RecognizeBuilder::*field, double value) {
  auto checked = question::cut(value);
  if (!checked) return core::failure(std::move(checked));
  builder.*field = value;
  return builder;
}

// The shortest text that reads back as the same double: 1.0 is "1", 0.00001 is "1e-05".
std::string shortest(double value) {
  std::array<char, 32> digits{};
  // `to_chars` without a format writes the shortest text that reads back exactly, and `ptr` marks
  // where it ends.
  const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  return std::string(digits.data(), written.ptr);
}

// The core spec's (name, description) pair of a kind.
std::expected<core::recognize_file::Kind, error::Error> core_kind(const Kind& kind) {
  // A kind with no description passes its name alone.
  if (!kind.description) return core::recognize_file::Kind{kind.name, std::nullopt};
  // `core()` refuses booleans and numbers as usage errors; whatever the core `Description::make`
  // refuses is reported as refused.
  auto value = kind.description->core();
  if (!value) return core::failure(std::move(value));
  auto description = core::text::Description::make(std::move(*value));
  if (!description) return std::unexpected(error::Error::refused(description.error()));
  return core::recognize_file::Kind{kind.name, std::move(*description)};
}

}  // namespace

std::expected<Recognize, error::Error> Recognize::from_json(std::string_view text) {
  auto spec = core::recognize_file::RecognizeSpec::parse(text);
  if (!spec) return std::unexpected(error::Error::refused(spec.error()));
  // Same rule as question files: any non-empty `on` pointer refuses the whole spec.
  if (std::ranges::any_of(spec->on, [](const core::pointer::Pointer& on) { return !on.text().empty(); })) {
    return std::unexpected(error::Error::usage(std::string(messages::kOn)));
  }
  return Recognize{std::move(*spec)};
}

std::expected<Recognize, error::Error> Recognize::load(std::filesystem::path path) {
  // Errors name the file as "recognize file", and a text `from_json` refuses comes back as a local
  // error with the same message.
  return question_file::load_with(path, messages::kFileWord, &Recognize::from_json);
}

std::expected<std::string, error::Error> nonblank(std::string_view text, std::string_view what) {
  // Refused when blank or when it holds any control character; the message is `what` plus the
  // suffix, e.g. "a kind is text with no control characters, not white space".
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
  // Names compare byte for byte; on a repeat, `rules` is left unchanged.
  if (std::ranges::any_of(rules, [&](const RelationRule& held) { return held.name == rule.name; })) {
    return std::unexpected(error::Error::usage(std::string(messages::kRepeatedRule)));
  }
  rules.push_back(std::move(rule));
  return {};
}

std::expected<Kind, error::Error> Kind::make(std::string_view name, std::optional<question::Description> description) {
  auto checked = nonblank(name, messages::kKind);
  if (!checked) return core::failure(std::move(checked));
  return Kind{std::move(*checked), std::move(description)};
}

std::expected<RecognizeBuilder, error::Error> RecognizeBuilder::kind(Kind kind) && {
  // With 20 kinds held, the 21st is refused, and a repeated name gets the same `kKinds` message;
  // either way the builder is dropped.
  if (kinds.size() >= kMaxKinds ||
      std::ranges::any_of(kinds, [&](const Kind& held) { return held.name == kind.name; })) {
    return std::unexpected(error::Error::usage(std::string(messages::kKinds)));
  }
  kinds.push_back(std::move(kind));
  return std::move(*this);
}

std::expected<RecognizeBuilder, error::Error> RecognizeBuilder::relation(RelationRule rule) && {
  if (auto added = add_rule(rules, std::move(rule)); !added) return core::failure(std::move(added));
  return std::move(*this);
}

std::expected<RecognizeBuilder, error::Error> RecognizeBuilder::threshold(double value) && {
  return with_cut(std::move(*this), &RecognizeBuilder::entity_cut, value);
}

std::expected<RecognizeBuilder, error::Error> RecognizeBuilder::relation_threshold(double value) && {
  return with_cut(std::move(*this), &RecognizeBuilder::relation_cut, value);
}

std::expected<Recognize, error::Error> RecognizeBuilder::build() && {
  // The builder is moved into a local first so its rules can be moved into the spec.
  RecognizeBuilder builder = std::move(*this);
  std::vector<core::recognize_file::Kind> core_kinds;
  core_kinds.reserve(builder.kinds.size());
  // Kinds are converted in order; the first one that fails ends the build.
  for (const Kind& kind : builder.kinds) {
    auto converted = core_kind(kind);
    if (!converted) return core::failure(std::move(converted));
    core_kinds.push_back(std::move(*converted));
  }
  // Cuts reach the core as text: 0.5 becomes "0.5" and 1.0 becomes "1". The strings stay in locals
  // because the core is handed views of them.
  const std::optional<std::string> cut = builder.entity_cut.transform(shortest);
  const std::optional<std::string> relation_cut = builder.relation_cut.transform(shortest);
  auto spec = core::recognize_file::RecognizeSpec::from_parts(
      std::move(core_kinds), std::move(builder.rules),
      cut.transform([](const std::string& t) { return std::string_view(t); }),
      relation_cut.transform([](const std::string& t) { return std::string_view(t); }));
  if (!spec) return std::unexpected(error::Error::refused(spec.error()));
  // The model name is checked only after the core spec exists, so any kind, rule or cut failure is
  // reported before a bad model.
  if (builder.model) {
    auto model = core::text::ModelName::make(*builder.model);
    if (!model) return std::unexpected(error::Error::refused(model.error()));
    spec->model = std::move(*model);
  }
  return Recognize{std::move(*spec)};
}

double cut_of(const core::threshold::Threshold& threshold) {
  // A band, or any alternative other than a single cut, answers 0.5.
  if (const auto* cut = std::get_if<core::threshold::Threshold::Cut>(&threshold.v)) return cut->c;
  return 0.5;
}

std::expected<Recognized, error::Error> Recognized::of(std::vector<RecognizedEntity> entities,
                                                       std::optional<std::vector<Relation>> relations) {
  // The view borrows the entities and the relations (null when there are none), so the line is
  // rendered before either is moved into the result.
  const core::render::Recognition view{std::span<const RecognizedEntity>(entities), relations ? &*relations : nullptr};
  std::optional<std::string> line = core::render::json_line(view);
  // A result that cannot be rendered as one line is the `results::written()` defect.
  if (!line) return std::unexpected(results::written());
  return Recognized{std::move(entities), std::move(*line), std::move(relations)};
}

}  // namespace corvantis::api::recognize
