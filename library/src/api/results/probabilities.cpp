/*
 * Converts an answer's shape into the probabilities the API reports, and those into JSON. `write`
 * reuses an existing pair list where it can, so `of` is `write` applied to a fresh value.
 */
#include "api/results/probabilities.hpp"

namespace corvantis::api::results {

namespace {

// A lone yes probability becomes a number; a list becomes an array of two-element [label,
// probability] arrays.
struct ToJson {
  core::json::Json operator()(double p) const { return p; }
  core::json::Json operator()(const Probabilities::Pairs& list) const {
    core::json::Json::Array out;
    out.reserve(list.size());
    for (const auto& [label, p] : list) out.emplace_back(core::json::Json::Array{label, p});
    return out;
  }
};

}  // namespace

Probabilities Probabilities::of(const core::answer::Shape& shape) {
  Probabilities out;
  out.write(shape);
  return out;
}

void Probabilities::write(const core::answer::Shape& shape) {
  const core::answer::Distribution* distribution = nullptr;
  // A yes/no shape replaces the whole value with its probability, discarding any list.
  if (const auto* yes = std::get_if<core::answer::Shape::YesNo>(&shape.v)) {
    v = yes->probability;
    return;
  }
  if (const auto* choice = std::get_if<core::answer::Shape::Choice>(&shape.v)) {
    distribution = &choice->distribution;
  } else if (const auto* tag = std::get_if<core::answer::Shape::Tag>(&shape.v)) {
    distribution = &tag->distribution;
  } else {
    // The remaining alternative is read as a score.
    distribution = &std::get<core::answer::Shape::Score>(shape.v).distribution;
  }
  Pairs* list = std::get_if<Pairs>(&v);
  // Reusing the existing list keeps its capacity and label strings; the `resize` below then trims
  // or extends it to the entry count, so three old pairs with two entries leaves two.
  if (list == nullptr) list = &v.emplace<Pairs>();
  const std::vector<core::answer::Entry>& entries = distribution->entries();
  list->resize(entries.size());
  for (std::size_t at = 0; at < entries.size(); ++at) {
    (*list)[at].first.assign(entries[at].label);
    (*list)[at].second = entries[at].probability;
  }
}

core::json::Json Probabilities::to_json() const { return std::visit(ToJson{}, v); }

}  // namespace corvantis::api::results
