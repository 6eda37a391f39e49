// Asks: the wire questions of a plan, each with the shared request state of its plan and the
// key its answer is kept under; the reading of raw answers back into one outcome per question,
// and the even split of a reply's token usage over the asks it answered.
//
// These belong to `corvantis::core::pack` beside the question key of "core/pack.hpp".
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/adapters/ostrivel.hpp"
#include "core/pack.hpp"
#include "core/pack/state.hpp"
#include "core/plan.hpp"
#include "core/question.hpp"
#include "core/reply.hpp"
#include "core/text.hpp"

namespace corvantis::core::adapters::ostrivel::response {
struct ResponseAnswer;
}  // namespace corvantis::core::adapters::ostrivel::response

namespace corvantis::core::pack {

// One wire question. Copies share the decoder, the question text and the state.
struct Ask {
  std::shared_ptr<const question::Question> question;  // what its answer is decoded against
  SharedState state;
  SharedText json;  // exactly as the wire writer wrote it
  QuestionKey key;
};

// The plan's asks in wire order (one per label of a tag question), all sharing one state, keyed
// over the base address, the model JSON, the state text and the question text. A writer failure
// gives its text.
std::expected<std::vector<Ask>, std::string> asks(std::string_view base_url, const plan::Plan& plan);

// The state of a shared context on its own: its compact JSON (a text context as a JSON string)
// and its evidence bytes.
std::expected<SharedState, std::string> state(const text::Evidence& context);

// The questions a question's wire answers are decoded against: for a tag question one yes/no
// question per label, in label order, with the tag question's text and no meanings; for any
// other question the question itself.
std::vector<question::Question> decoders(const question::Question& question);

// How many wire questions a question travels as.
std::size_t width(const question::Question& question);

// One wire question's raw answer as `read` takes it.
class RawAnswer {
 public:
  // No answer text is known.
  static RawAnswer absent() { return RawAnswer(std::monostate{}); }
  // The JSON text of the answer object exactly as the backend sent it, with its reading when
  // the text has been read on its own already (`response::read_answer`), which `read` then
  // takes instead of reading the text again. The reading must live as long as this.
  static RawAnswer text(std::string_view json, const adapters::ostrivel::response::ResponseAnswer* reading = nullptr) {
    RawAnswer raw(json);
    raw.reading_ = reading;
    return raw;
  }
  // The same text, with what `read` made of it already on its own against `question` and the
  // answering `model`: `read` takes that outcome instead of decoding the text again when the
  // question it reads is one wire answer wide, reads answers like `question` and names the same
  // model. Everything given must live as long as this.
  static RawAnswer decoded(std::string_view json, const adapters::ostrivel::response::ResponseAnswer* reading,
                           const reply::AnswerOutcome& outcome, const question::Question& question,
                           std::string_view model) {
    RawAnswer raw = text(json, reading);
    raw.decoded_ = Decoded{&outcome, &question, model};
    return raw;
  }
  // The answer failed to decode for this cause.
  static RawAnswer failure(reply::BackendFailureCause cause) { return RawAnswer(cause); }

  bool is_absent() const { return std::holds_alternative<std::monostate>(v_); }
  const std::string_view* if_text() const { return std::get_if<std::string_view>(&v_); }
  const reply::BackendFailureCause* if_failure() const { return std::get_if<reply::BackendFailureCause>(&v_); }
  // The reading given with the text, if any.
  const adapters::ostrivel::response::ResponseAnswer* reading() const { return reading_; }

  // An earlier decoding of the text on its own: the outcome, the question and the model.
  struct Decoded {
    const reply::AnswerOutcome* outcome = nullptr;
    const question::Question* question = nullptr;
    std::string_view model;
  };
  const std::optional<Decoded>& if_decoded() const { return decoded_; }

 private:
  explicit RawAnswer(std::variant<std::monostate, std::string_view, reply::BackendFailureCause> v) : v_(v) {}
  std::variant<std::monostate, std::string_view, reply::BackendFailureCause> v_;
  const adapters::ostrivel::response::ResponseAnswer* reading_ = nullptr;
  std::optional<Decoded> decoded_;
};

// Whether a wire answer decodes to the same outcome against either question: the same kind with
// the same options or levels (the text plays no part in reading an answer).
bool reads_alike(const question::Question& a, const question::Question& b);

// Reads the raw answers of a span of questions, `width` answers per question, into one outcome
// per question. A failure among a question's answers is its outcome; otherwise its answers are
// decoded against the question as the reply {"model":M,"answers":{...}} with the answering
// model and each answer named by its place in the question's span (so an absent answer stays
// missing for its own label). When every answer text reads on its own, the reply is assembled
// from those readings; otherwise it is written out and read whole, so that a fault is reported
// where that reply has it.
std::expected<std::vector<reply::AnswerOutcome>, adapters::ostrivel::DecodeError> read(
    std::span<const question::Question> questions, std::span<const RawAnswer> answers, std::string_view model);

// The usage of a reply split over the n asks it answered: each count t gives t / n to every ask
// and one more to the first t mod n, so the shares add up to t. Absent usage gives absent shares.
std::vector<std::optional<reply::Usage>> shares(const std::optional<reply::Usage>& usage, std::uint64_t n);

}  // namespace corvantis::core::pack
