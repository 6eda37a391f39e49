/*
 * Turns a backend's per-label probabilities into answers, reads an answer into a plain value and a
 * pile, and writes both as JSON. Distribution's public way in is with_tolerance, which checks that
 * the probabilities add up to about one and keeps their sum for later reads. new_choice and
 * new_score then take the first top-scoring label as the pick or level. Answer::read dispatches on
 * the shape's variant and uses the optional threshold either as a two-sided band or, through its
 * high side, as a single cut. The two write_json overloads emit the shape and the read value
 * separately.
 */
#include "core/answer.hpp"

#include <cmath>

namespace corvantis::core::answer {
namespace {

// The first entry with the highest probability (an entry replaces the best only when strictly
// higher); none for an empty list.
const Entry* first_best(const Distribution& distribution) {
  const Entry* best = nullptr;
  for (const Entry& entry : distribution.entries()) {
    if (best == nullptr || entry.probability > best->probability) best = &entry;
  }
  return best;
}

// Unlike new_choice, which breaks ties by position, reading refuses any tie at the top: entries
// {a:0.45, b:0.45, c:0.1} give an empty choice in the undecided pile, whatever the threshold.
std::pair<Value, Pile> read_choice(const Shape::Choice& choice, const std::optional<threshold::Threshold>& threshold) {
  const std::pair<Value, Pile> undecided{Value::Choice{std::nullopt}, Pile::Undecided};
  const auto& entries = choice.distribution.entries();
  if (entries.empty()) return undecided;
  // Seeding with the first entry relies on the empty check above.
  double top = entries.front().probability;
  for (const Entry& entry : entries) {
    if (entry.probability > top) top = entry.probability;
  }
  // Only the threshold's high side matters here, and without a threshold there is no minimum. The
  // negated comparison also sends a NaN top to undecided.
  if (threshold && !(top >= threshold->high())) return undecided;
  std::size_t at_top = 0;
  for (const Entry& entry : entries) {
    // Ties are counted by exact floating equality, so values that differ only in the last bit
    // count as distinct.
    if (entry.probability == top) ++at_top;
  }
  if (at_top != 1) return undecided;
  // Returns the stored pick, not a label taken from the entries.
  return {Value::Choice{choice.pick}, Pile::Yes};
}

void write_probabilities(json::Writer& out, const Distribution& distribution) {
  out.key("probabilities").begin_object();
  for (const Entry& entry : distribution.entries()) {
    out.key(entry.label);
    probability::write_json(out, entry.probability);
  }
  out.end_object();
}

void write_confidence(json::Writer& out, const std::optional<double>& confidence) {
  // Without a confidence the key is left out rather than written as null.
  if (!confidence) return;
  out.key("confidence");
  probability::write_json(out, *confidence);
}

}  // namespace

// The sum is added in list order and stored, so read can later divide by this exact value. With a
// tolerance of 0.02, 0.3 + 0.3 + 0.39 = 0.99 passes; with 0.005 it is refused. An empty list sums
// to 0, so it is refused by any tolerance below 1.
std::expected<Distribution, ToleranceError> Distribution::with_tolerance(std::vector<Entry> entries, double tolerance) {
  double sum = 0.0;
  for (const Entry& entry : entries) sum += entry.probability;
  if (std::fabs(sum - 1.0) > tolerance) {
    return std::unexpected(ToleranceError{sum, entries.size(), tolerance});
  }
  return Distribution(std::move(entries), sum);
}

std::optional<Answer> Answer::new_choice(Distribution distribution, std::optional<double> confidence) {
  const Entry* best = first_best(distribution);
  if (best == nullptr) return std::nullopt;
  // The label is copied before the distribution is moved into the shape, because best points into
  // that distribution's entries.
  std::string pick = best->label;
  return Answer{Shape::Choice{std::move(pick), std::move(distribution), confidence}};
}

std::optional<Answer> Answer::new_score(Distribution distribution, std::optional<double> confidence) {
  const Entry* best = first_best(distribution);
  if (best == nullptr) return std::nullopt;
  std::string level = best->label;
  return Answer{Shape::Score{std::move(level), std::move(distribution), confidence}};
}

std::pair<Value, Pile> Answer::read(const std::optional<threshold::Threshold>& threshold) const {
  using threshold::Threshold;
  if (const auto* yes_no = std::get_if<Shape::YesNo>(&shape.v)) {
    const double p = yes_no->probability;
    if (threshold) {
      // With a band, high is inclusive and low is exclusive. For low 0.3 and high 0.7, p = 0.5
      // leaves the decision open, p = 0.7 is yes and p = 0.29 is no.
      if (const auto* band = std::get_if<Threshold::Band>(&threshold->v)) {
        if (p >= band->high) return {Value::Decision{true}, Pile::Yes};
        if (p < band->low) return {Value::Decision{false}, Pile::No};
        return {Value::Decision{std::nullopt}, Pile::Undecided};
      }
    }
    // Any other threshold uses only its high side. With no threshold, p = 0.5 counts as yes
    // because the comparison is >=.
    const double cut = threshold ? threshold->high() : 0.5;
    if (p >= cut) return {Value::Decision{true}, Pile::Yes};
    return {Value::Decision{false}, Pile::No};
  }
  if (const auto* choice = std::get_if<Shape::Choice>(&shape.v)) return read_choice(*choice, threshold);
  if (const auto* tag = std::get_if<Shape::Tag>(&shape.v)) {
    const double cut = threshold ? threshold->high() : 0.5;
    Value::Tags tags;
    for (const Entry& entry : tag->distribution.entries()) {
      if (entry.probability >= cut) tags.labels.push_back(entry.label);
    }
    // Tags always land in the yes pile, even when no label reaches the cut and the list is empty.
    return {std::move(tags), Pile::Yes};
  }
  const auto& score = std::get<Shape::Score>(shape.v);
  double weighted = 0.0;
  double level = 0.0;
  // Levels are positions counted from zero. For {0.2, 0.5, 0.3}, the weighted total is 0·0.2 +
  // 1·0.5 + 2·0.3 = 1.1.
  for (const Entry& entry : score.distribution.entries()) {
    weighted += level * entry.probability;
    level += 1.0;
  }
  // Dividing by the stored sum, not by 1, rescales a distribution that was accepted within
  // tolerance.
  const double expected = weighted / score.distribution.sum();
  // Rounding to 12 decimals drops floating noise, so 1.1000000000000001 reads as 1.1.
  const double rounded = std::round(expected * 1e12) / 1e12;
  return {Value::Score{rounded}, Pile::Yes};
}

void write_json(json::Writer& out, const Shape& shape) {
  out.begin_object();
  if (const auto* s = std::get_if<Shape::YesNo>(&shape.v)) {
    out.key("kind").string("yes_no").key("probability");
    probability::write_json(out, s->probability);
  } else if (const auto* s = std::get_if<Shape::Choice>(&shape.v)) {
    out.key("kind").string("choice").key("pick").string(s->pick);
    write_probabilities(out, s->distribution);
    write_confidence(out, s->confidence);
  } else if (const auto* s = std::get_if<Shape::Tag>(&shape.v)) {
    out.key("kind").string("tag");
    write_probabilities(out, s->distribution);
  } else {
    const auto& score = std::get<Shape::Score>(shape.v);
    out.key("kind").string("score").key("level").string(score.level);
    write_probabilities(out, score.distribution);
    write_confidence(out, score.confidence);
  }
  out.end_object();
}

void write_json(json::Writer& out, const Value& value) {
  // An open decision and an empty choice both serialise as null.
  if (const auto* v = std::get_if<Value::Decision>(&value.v)) {
    if (v->yes) {
      out.boolean(*v->yes);
    } else {
      out.null();
    }
  } else if (const auto* v = std::get_if<Value::Choice>(&value.v)) {
    if (v->label) {
      out.string(*v->label);
    } else {
      out.null();
    }
  } else if (const auto* v = std::get_if<Value::Tags>(&value.v)) {
    out.begin_array();
    for (const std::string& label : v->labels) out.string(label);
    out.end_array();
  } else {
    out.floating(std::get<Value::Score>(value.v).level);
  }
}

}  // namespace corvantis::core::answer
