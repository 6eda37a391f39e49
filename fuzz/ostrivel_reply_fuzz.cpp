// Feeds arbitrary bodies to the reply decoder for one fixed request of every kind (a decision,
// a choice of three, a tag of two labels, a score of three levels): it must answer with decoded
// answers or a refusal, and what it accepts must hold what the questions asked for.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "core/adapters/ostrivel/response.hpp"

namespace {

namespace ostrivel = corvantis::core::adapters::ostrivel;
namespace response = ostrivel::response;
using corvantis::core::answer::Distribution;
using corvantis::core::answer::Shape;
using corvantis::core::json::Json;
using corvantis::core::question::Label;
using corvantis::core::question::LabelKind;
using corvantis::core::question::Labels;
using corvantis::core::question::Question;
using corvantis::core::text::QuestionText;

// Any broken property aborts, which the fuzzer records as a crash.
void check(bool ok) {
  if (!ok) std::abort();
}

// Builds checked labels with no descriptions; `.value()` throws if the names are refused for that
// kind.
Labels names(std::vector<const char*> list, LabelKind kind) {
  std::vector<Label> labels;
  for (const char* name : list) labels.push_back(Label{name, std::nullopt});
  return Labels::checked(std::move(labels), kind).value();
}

const std::vector<Question>& questions() {
  // Allocated once and never freed, so the questions last across all runs and have no destructor
  // at exit.
  static const auto* fixed = new std::vector<Question>{
      Question::Decide{QuestionText::make(std::string_view("Is it?")).value(), std::nullopt, std::nullopt},
      Question::Choose{QuestionText::make(std::string_view("Which?")).value(),
                       names({"a", "b", "c"}, LabelKind::Choose)},
      Question::Tag{QuestionText::make(std::string_view("Topics?")).value(), names({"x", "y"}, LabelKind::Tag)},
      Question::Score{QuestionText::make(Json(Json::Array{Json("How much?")})).value(),
                      names({"low", "mid", "high"}, LabelKind::Score)},
  };
  return *fixed;
}

// Each entry must follow the question's label order, lie in [0, 1], and add up exactly to
// `d.sum()`. Only choices and scores must also total 1 within 0.02; tag labels are independent, so
// their sum may be anything from 0 to the label count.
void check_distribution(const Distribution& d, const Labels& labels, bool sums_to_one) {
  check(d.size() == labels.size());
  double sum = 0.0;
  for (std::size_t i = 0; i < d.size(); ++i) {
    check(d.entries()[i].label == labels[i].name);
    check(d.entries()[i].probability >= 0.0 && d.entries()[i].probability <= 1.0);
    sum += d.entries()[i].probability;
  }
  check(sum == d.sum());
  if (sums_to_one) check(std::fabs(sum - 1.0) <= 0.02);
}

void check_confidence(const std::optional<double>& confidence) {
  if (confidence) check(*confidence >= 0.0 && *confidence <= 1.0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto& asked = questions();
  // Decodes the body against all four questions at once; the error side holds a decode error and a
  // usage flag.
  const auto reply = response::decode_questions(asked, body);

  // The two ways in agree.
  const auto read = response::read(body);
  // When the body reads, decoding it per question must succeed or fail together with the
  // whole-body decode. When it doesn't read, the whole decode must fail with `NotResponse`.
  if (read) {
    const auto each = response::decode_each(asked, *read);
    check(each.has_value() == reply.has_value());
  } else {
    check(!reply && reply.error().error.kind() == ostrivel::DecodeError::Kind::NotResponse);
  }

  if (!reply) {
    check(!reply.error().error.message().empty());
    // A body that is not a response is never a usage error.
    if (reply.error().error.kind() == ostrivel::DecodeError::Kind::NotResponse) check(!reply.error().usage);
    return 0;
  }
  // One outcome per question asked, in order, so `outcomes[i]` answers `asked[i]`.
  check(reply->outcomes.size() == asked.size());
  bool any = false;
  for (std::size_t i = 0; i < asked.size(); ++i) {
    const auto* answer = reply->outcomes[i].if_answer();
    if (answer == nullptr) continue;
    any = true;
    const Question& question = asked[i];
    if (const auto* yes_no = std::get_if<Shape::YesNo>(&answer->shape.v)) {
      check(question.kind() == corvantis::core::question::Kind::Decide);
      check(yes_no->probability >= 0.0 && yes_no->probability <= 1.0);
    } else if (const auto* choice = std::get_if<Shape::Choice>(&answer->shape.v)) {
      check(question.kind() == corvantis::core::question::Kind::Choose);
      check_distribution(choice->distribution, *question.labels(), true);
      check_confidence(choice->confidence);
    } else if (const auto* tag = std::get_if<Shape::Tag>(&answer->shape.v)) {
      check(question.kind() == corvantis::core::question::Kind::Tag);
      check_distribution(tag->distribution, *question.labels(), false);
    } else {
      // The shape variant has only four alternatives, so whatever is not yes/no, choice or tag
      // must be a score.
      const auto& score = std::get<Shape::Score>(answer->shape.v);
      check(question.kind() == corvantis::core::question::Kind::Score);
      check_distribution(score.distribution, *question.labels(), true);
      check_confidence(score.confidence);
    }
  }
  check(any);
  return 0;
}
