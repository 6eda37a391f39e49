/*
 * Builds step-two questions for the found names and turns their answers into recognized names.
 * step_two_questions walks one group of decoded spans. For each span it asks a kind question when
 * kinds are given and a boundary question when two or more options survive, and it records an
 * Asked entry in the same order. settle matches spans, Asked and NameOdds by index and picks each
 * name's kind and boundary from the highest probabilities. It weighs the strength with a SpanOdds
 * built over the step-one rows and keeps one name per start, end and kind.
 */
#include "core/recognize/names.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <tuple>

#include "core/failure.hpp"

namespace corvantis::core::recognize {
namespace {

// The position of the first entry of the highest probability; none for no entries.
std::optional<std::size_t> top(const Odds& odds) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < odds.size(); ++i) {
    // The comparison is strict, so among equal probabilities the first entry wins.
    if (!best || odds[i].second > odds[*best].second) best = i;
  }
  return best;
}

// The kind and its weight, or none when the name is dropped.
std::optional<std::pair<std::string, double>> kind_of(const std::optional<Odds>& odds) {
  // Without kind odds no kind question was asked, and the name is kept as kEntity with weight 1.
  if (!odds) return std::pair<std::string, double>{std::string(kEntity), 1.0};
  const auto best = top(*odds);
  if (!best || (*odds)[*best].first == questions::texts::kNoneOfThese) return std::nullopt;
  return (*odds)[*best];
}

Span boundary_of(const Span& decoded, const Asked& asked, const std::optional<Odds>& odds) {
  if (!odds) return decoded;
  const auto best = top(*odds);
  // A top index past the recorded options falls back to the decoded span.
  if (!best || *best >= asked.options.size()) return decoded;
  return asked.options[*best];
}

// The name over the tokens of `boundary`, or none when they are not within the text.
std::optional<RecognizedName> name_at(std::string_view text, std::span<const Piece> tokens, const Span& boundary) {
  if (boundary.first > boundary.last || boundary.last >= tokens.size()) return std::nullopt;
  const Piece& first = tokens[boundary.first];
  const Piece& last = tokens[boundary.last];
  const std::string_view written = questions::stretch(text, first.byte_start, last.byte_end);
  // stretch returns an empty view for offsets that fall inside a character or off the text, so
  // such a name is dropped as well.
  if (written.empty() || last.char_end < first.char_start) return std::nullopt;
  return RecognizedName{
      std::string(written), first.char_start, last.char_end, last.char_end - first.char_start, {}, 0.0};
}

}  // namespace

std::expected<GroupQuestions, questions::Failure> step_two_questions(std::string_view text,
                                                                     std::span<const Piece> tokens,
                                                                     std::span<const Span> spans,
                                                                     questions::Group group,
                                                                     std::span<const question::Label> kinds) {
  GroupQuestions out;
  // The group's end is clipped to the number of spans.
  for (std::size_t i = group.begin; i < group.end && i < spans.size(); ++i) {
    const Span found = spans[i];
    std::vector<Span> options = questions::edge_options(text, tokens, found);
    const bool unlabelled = std::any_of(options.begin(), options.end(), [&](const Span& option) {
      return questions::edge_label(text, tokens, option).empty();
    });
    // The found span is always options[0], so this keeps only that span and no boundary question
    // follows.
    if (unlabelled) options.resize(1);
    if (!kinds.empty()) {
      auto question = questions::kind_question(text, tokens, found.first, found.last, kinds);
      // The first failure returns at once, and the questions already built for the group are lost.
      if (!question) return core::failure(question);
      out.questions.push_back(std::move(*question));
    }
    if (options.size() >= 2) {
      auto question = questions::edge_question(text, tokens, options);
      if (!question) return core::failure(question);
      out.questions.push_back(std::move(*question));
    }
    // settle later reads this option list to map the boundary answer's index back to a span.
    out.asked.push_back({std::move(options), !kinds.empty()});
  }
  return out;
}

double rounded_strength(double strength) {
  char digits[512];
  // For example, 0.123456 is written as 0.1235 and read back as 0.1235. The buffer holds the fixed
  // form of any finite double, whose largest value has 309 integer digits.
  const auto written = std::to_chars(digits, digits + sizeof digits, strength, std::chars_format::fixed, 4);
  // If writing fails, the strength comes back unrounded; back is set to the strength first so that
  // a failed read also leaves it unrounded.
  if (written.ec != std::errc{}) return strength;
  double back = strength;
  std::from_chars(digits, written.ptr, back);
  return back;
}

std::vector<RecognizedName> settle(std::string_view text, std::span<const Piece> tokens,
                                   std::span<const bilou::Row> rows, double threshold, std::span<const Span> spans,
                                   std::span<const Asked> asked, std::span<const NameOdds> odds) {
  const bilou::SpanOdds span_odds(rows);
  // Only the common prefix of the three lists is settled.
  const std::size_t candidates = std::min({spans.size(), asked.size(), odds.size()});
  std::vector<RecognizedName> names;
  // Where each (start, end, kind) already listed stands in `names`.
  std::map<std::tuple<std::uint64_t, std::uint64_t, std::string>, std::size_t> listed;
  for (std::size_t i = 0; i < candidates; ++i) {
    const Span decoded = spans[i];
    auto kind = kind_of(odds[i].kind);
    if (!kind) continue;
    const Span boundary = boundary_of(decoded, asked[i], odds[i].boundary);
    auto name = name_at(text, tokens, boundary);
    if (!name) continue;
    // The span probability always comes from the decoded span, even when the boundary answer
    // picked another option. For example, a kind weight of 0.8 and a span probability of 0.5 give
    // 0.4.
    name->strength = rounded_strength(kind->second * span_odds.span(decoded.first, decoded.last));
    name->kind = std::move(kind->first);

    // When the key is already taken, an equal strength keeps the earlier name. A strictly stronger
    // name replaces it in the same place, so the earlier position stays.
    auto [at, fresh] = listed.try_emplace({name->start, name->end, name->kind}, names.size());
    if (fresh) {
      names.push_back(std::move(*name));
    } else if (name->strength > names[at->second].strength) {
      names[at->second] = std::move(*name);
    }
  }
  // The negated test also drops a NaN strength.
  std::erase_if(names, [&](const RecognizedName& name) { return !(name.strength >= threshold); });
  // The sort is stable, so names with the same start and end, which then differ in kind, keep
  // their candidate order.
  std::stable_sort(names.begin(), names.end(), [](const RecognizedName& a, const RecognizedName& b) {
    return std::tie(a.start, a.end) < std::tie(b.start, b.end);
  });
  return names;
}

}  // namespace corvantis::core::recognize
