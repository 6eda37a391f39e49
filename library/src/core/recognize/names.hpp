// Step two of recognition and the settling of names. For every name decoded from step one, step
// two asks which listed kind it is (when the call lists kinds) and, when its exact boundary is in
// doubt, which of a few neighbouring stretches of text is exactly the name. Settling turns those
// answers into the call's recognized names: kind, boundary, strength (kind probability times the
// probability of the decoded span), duplicates removed, the threshold applied, in text order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/question.hpp"
#include "core/recognize.hpp"
#include "core/recognize/bilou.hpp"
#include "core/recognize/pieces.hpp"
#include "core/recognize/questions.hpp"

namespace corvantis::core::recognize {

using bilou::Span;
using pieces::Piece;

// The stage of every place of a recognize call, as its questions are observed: a step-one
// question, a kind question, a boundary question, a relation pair question.
namespace stages {
inline constexpr std::string_view kBoundary = "boundary";
inline constexpr std::string_view kKind = "kind";
inline constexpr std::string_view kEdge = "edge";
inline constexpr std::string_view kRelation = "relation";
// Every stage, in the order their question counters are kept.
inline constexpr std::array<std::string_view, 4> kAll = {kBoundary, kKind, kEdge, kRelation};
}  // namespace stages

// The kind of every name a call that lists no kinds recognizes.
inline constexpr std::string_view kEntity = "ENTITY";

// What step two asked about one found name: its boundary options (the found span first) and
// whether a kind question was asked.
struct Asked {
  std::vector<Span> options;
  bool kind_asked = false;
  friend bool operator==(const Asked&, const Asked&) = default;
};

// The answer to one recognition question: its (label, probability) pairs in option order.
using Odds = std::vector<std::pair<std::string, double>>;

// The step-two answers about one found name, and the char positions of its decoded span.
struct NameOdds {
  std::optional<Odds> kind;
  std::optional<Odds> boundary;
  std::uint64_t char_start = 0;
  std::uint64_t char_end = 0;
  friend bool operator==(const NameOdds&, const NameOdds&) = default;
};

// The step-two questions of one group of found names, in place order (for each name its kind
// question, then its boundary question), and what was asked about each name.
struct GroupQuestions {
  std::vector<question::Question> questions;
  std::vector<Asked> asked;
};

// The questions of the names `group` of `spans`. A name whose options include one with an empty
// label keeps only its found span; a kind question is asked when kinds are listed, a boundary
// question when two or more options remain. The first question that cannot be made fails all.
std::expected<GroupQuestions, questions::Failure> step_two_questions(std::string_view text,
                                                                     std::span<const Piece> tokens,
                                                                     std::span<const Span> spans,
                                                                     questions::Group group,
                                                                     std::span<const question::Label> kinds);

// The recognized names. For each decoded span with its `Asked` and `NameOdds` (as far as all
// three lists go): the kind of the highest kind probability (dropped on "none of these" or empty
// odds; "ENTITY" with weight 1 without kind odds), the option of the highest boundary probability
// (the decoded span when there is none), a strength of weight times the decoded span's
// probability rounded to four decimals. A boundary off the text drops the name; of names with the
// same boundary and kind the strictly stronger stays, the earlier on equality. Names weaker than
// `threshold` are dropped; the rest are sorted by start, then end, ties kept in order.
std::vector<RecognizedName> settle(std::string_view text, std::span<const Piece> tokens,
                                   std::span<const bilou::Row> rows, double threshold, std::span<const Span> spans,
                                   std::span<const Asked> asked, std::span<const NameOdds> odds);

// A strength rounded to four decimal places, by writing it with four fraction digits and reading
// that back.
double rounded_strength(double strength);

}  // namespace corvantis::core::recognize
