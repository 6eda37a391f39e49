#include "core/pack/ask.hpp"

#include <array>

#include "core/adapters/ostrivel/request.hpp"
#include "core/adapters/ostrivel/response.hpp"
#include "core/failure.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/unicode.hpp"

namespace corvantis::core::pack {

using adapters::ostrivel::DecodeError;
using question::Question;

namespace {

// The evidence bytes of a plan or context whose state text is `state_text`. A text counts its own
// UTF-8 bytes, whatever its escaped state text; a document counts its compact JSON, which is the
// state text itself (both are written by the one compact writer).
std::uint64_t evidence_bytes(const text::Evidence& evidence, std::string_view state_text) {
  if (const std::string* text = evidence.if_text()) return text->size();
  return state_text.size();
}

// One question's outcome decoded from the reply assembled out of its answers' readings, without
// writing the reply: none when a model or an answer text would not read back the same from a
// written reply (the caller then writes and reads it).
std::optional<std::expected<reply::AnswerOutcome, DecodeError>> assembled(const Question& question,
                                                                          std::span<const RawAnswer> answers,
                                                                          std::string_view model) {
  namespace response = adapters::ostrivel::response;
  if (!unicode::is_utf8(model)) return std::nullopt;
  // The readings by wire position; those read here are kept in `read` (room made first, so that
  // they stay in place).
  constexpr std::size_t kInline = 8;
  std::array<const response::ResponseAnswer*, kInline> inline_readings{};
  std::vector<const response::ResponseAnswer*> more;
  if (answers.size() > kInline) more.assign(answers.size(), nullptr);
  const std::span<const response::ResponseAnswer*> readings =
      answers.size() > kInline ? std::span<const response::ResponseAnswer*>(more)
                               : std::span<const response::ResponseAnswer*>(inline_readings.data(), answers.size());
  std::vector<response::ResponseAnswer> read;
  for (std::size_t k = 0; k < answers.size(); ++k) {
    const std::string_view* raw = answers[k].if_text();
    if (raw == nullptr) continue;
    if (const response::ResponseAnswer* reading = answers[k].reading()) {
      readings[k] = reading;
      continue;
    }
    auto reading = response::read_answer(*raw);
    if (!reading) return std::nullopt;
    if (read.empty()) read.reserve(answers.size());
    readings[k] = &read.emplace_back(std::move(*reading));
  }
  auto decoded = response::decode_alone(question, readings, model);
  if (!decoded) return core::failure(std::move(decoded));
  return reply::AnswerOutcome(std::move(*decoded));
}

}  // namespace

std::expected<std::vector<Ask>, std::string> asks(std::string_view base_url, const plan::Plan& plan) {
  auto parts = adapters::ostrivel::request::parts(plan);
  if (!parts) return core::failure(std::move(parts));
  const std::uint64_t bytes = plan.measured_bytes.value_or(evidence_bytes(plan.evidence, parts->state));
  const SharedState shared = State::make(std::move(parts->state), bytes);

  // Every key of the plan starts with the same address, model and state: with more than one wire
  // question that part is hashed once; a lone one is hashed straight through.
  std::optional<KeyPrefix> keys;
  if (parts->questions.size() > 1) keys.emplace(base_url, parts->model, shared->text());
  std::vector<Ask> out;
  out.reserve(parts->questions.size());
  auto text = parts->questions.begin();
  for (const Question& question : plan.questions) {
    for (Question& decoder : decoders(question)) {
      if (text == parts->questions.end()) return out;
      QuestionKey key = keys ? keys->of(*text) : QuestionKey::of(base_url, parts->model, shared->text(), *text);
      out.push_back(Ask{std::make_shared<const Question>(std::move(decoder)), shared,
                        std::make_shared<const std::string>(std::move(*text)), key});
      ++text;
    }
  }
  return out;
}

std::expected<SharedState, std::string> state(const text::Evidence& context) {
  const json::Json* document = context.if_document();
  auto text = document != nullptr ? adapters::ostrivel::request::written(*document)
                                  : adapters::ostrivel::request::written(json::Json(*context.if_text()));
  if (!text) return core::failure(std::move(text));
  const std::uint64_t bytes = evidence_bytes(context, *text);
  return State::make(std::move(*text), bytes);
}

std::size_t width(const Question& question) {
  if (const auto* tag = std::get_if<Question::Tag>(&question.v)) return tag->labels.size();
  return 1;
}

std::vector<Question> decoders(const Question& question) {
  std::vector<Question> out;
  const auto* tag = std::get_if<Question::Tag>(&question.v);
  if (tag == nullptr) {
    out.push_back(question);
    return out;
  }
  out.reserve(tag->labels.size());
  for (std::size_t i = 0; i < tag->labels.size(); ++i) {
    out.emplace_back(Question::Decide{tag->text, std::nullopt, std::nullopt});
  }
  return out;
}

bool reads_alike(const Question& a, const Question& b) {
  if (&a == &b) return true;
  if (a.v.index() != b.v.index()) return false;
  if (const auto* choose = std::get_if<Question::Choose>(&a.v)) {
    return choose->options == std::get<Question::Choose>(b.v).options;
  }
  if (const auto* tag = std::get_if<Question::Tag>(&a.v)) return tag->labels == std::get<Question::Tag>(b.v).labels;
  if (const auto* score = std::get_if<Question::Score>(&a.v)) {
    return score->levels == std::get<Question::Score>(b.v).levels;
  }
  return true;
}

std::expected<std::vector<reply::AnswerOutcome>, DecodeError> read(std::span<const Question> questions,
                                                                   std::span<const RawAnswer> answers,
                                                                   std::string_view model) {
  std::vector<reply::AnswerOutcome> outcomes;
  outcomes.reserve(questions.size());
  std::string document;
  std::size_t used = 0;
  for (const Question& question : questions) {
    const std::size_t w = width(question);
    if (answers.size() - used < w) return std::unexpected(DecodeError::NoAnswer{answers.size()});
    const auto span = answers.subspan(used, w);
    used += w;

    const reply::BackendFailureCause* failed = nullptr;
    for (const RawAnswer& answer : span) {
      if ((failed = answer.if_failure()) != nullptr) break;
    }
    if (failed != nullptr) {
      outcomes.emplace_back(reply::FailedValue{*failed});
      continue;
    }

    // A lone answer decoded already against a question that reads it alike, under the same model.
    if (w == 1) {
      if (const auto& earlier = span.front().if_decoded();
          earlier && earlier->model == model && reads_alike(*earlier->question, question)) {
        outcomes.push_back(*earlier->outcome);
        continue;
      }
    }

    if (auto direct = assembled(question, span, model)) {
      if (!*direct) return std::unexpected(std::move(direct->error()));
      outcomes.push_back(std::move(**direct));
      continue;
    }

    document.clear();
    document += R"({"model":)";
    json::Writer(document).string(model);
    document += R"(,"answers":{)";
    bool first = true;
    for (std::size_t k = 0; k < span.size(); ++k) {
      const std::string_view* raw = span[k].if_text();
      if (raw == nullptr) continue;
      if (!std::exchange(first, false)) document += ',';
      document += '"';
      document += adapters::ostrivel::wire_name(k);
      document += "\":";
      document += *raw;
    }
    document += "}}";

    auto decoded = adapters::ostrivel::response::decode_questions(std::span<const Question>(&question, 1), document);
    if (!decoded) return std::unexpected(std::move(decoded.error().error));
    if (decoded->outcomes.size() != 1) return std::unexpected(DecodeError::UnexpectedAnswerName{});
    outcomes.push_back(std::move(decoded->outcomes.front()));
  }
  return outcomes;
}

std::vector<std::optional<reply::Usage>> shares(const std::optional<reply::Usage>& usage, std::uint64_t n) {
  std::vector<std::optional<reply::Usage>> out;
  out.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    if (!usage) {
      out.emplace_back();
      continue;
    }
    out.push_back(reply::Usage{result::share(usage->input_tokens, n, i), result::share(usage->output_tokens, n, i)});
  }
  return out;
}

}  // namespace corvantis::core::pack
