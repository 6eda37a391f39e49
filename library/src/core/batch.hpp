// Batches: how many records go into one request (the batch setting), and the quoting of a
// record into its questions, so that the questions of several records can share one request.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/adapters/ostrivel/request.hpp"
#include "core/backend_profile.hpp"
#include "core/json.hpp"
#include "core/pack.hpp"
#include "core/pack/ask.hpp"
#include "core/plan.hpp"
#include "core/question.hpp"
#include "core/text.hpp"
#include "core/variant_kind.hpp"

namespace corvantis::core::batch {

// The fixed texts of this module.
namespace messages {
inline constexpr std::string_view kProfileLimit = "a request passes a profile limit";
inline constexpr std::string_view kJsonQuestion = "a question written as JSON cannot quote a record beside a context";
inline constexpr std::string_view kContextLimit = "the context's request passes its limit of {} {}: {}";
inline constexpr std::string_view kNotQuoted = "a question could not be quoted";
// A quoted question: the record's JSON line, then the question's own text.
inline constexpr std::string_view kQuoted = "The text is {}. {}";
// The evidence of a request whose questions quote their records.
inline constexpr std::string_view kQuotedEvidence = "Each question quotes the text it asks about.";
}  // namespace messages

// What a request limit counts, with its words.
using Unit = backend_profile::ProfileUnit;
using backend_profile::unit_word;

// The number of records packed into one request: as many as the limits allow (`max`), or a
// whole number of at least 1.
class Setting {
 public:
  static Setting max() { return Setting(0); }
  // None for 0.
  static std::optional<Setting> records(std::uint64_t count);

  // The string "max", or a number written with digits only from 1 to 2^64 - 1; none for any
  // other value (another string, a sign, a fraction or an exponent, 0, a boolean, null, a list
  // or an object).
  static std::optional<Setting> of_json(const json::Json& value);

  bool is_max() const { return count_ == 0; }
  // The number of records; none for `max`.
  std::optional<std::uint64_t> count() const {
    if (count_ == 0) return std::nullopt;
    return count_;
  }

  // "max", or the number in decimal.
  std::string display() const;

  friend bool operator==(const Setting&, const Setting&) = default;

 private:
  explicit Setting(std::uint64_t count) : count_(count) {}
  std::uint64_t count_;  // 0 stands for max
};

// The string "max", or the number as an unsigned integer.
void write_json(json::Writer& out, const Setting& setting);

// Why a record could not be quoted into its questions.
struct BatchErrorKinds {
  struct ProfileLimit {
    std::string profile;
    std::uint64_t limit;
    Unit unit;
    std::uint64_t size;
    bool operator==(const ProfileLimit&) const = default;
  };
  struct JsonQuestion {
    bool operator==(const JsonQuestion&) const = default;
  };
  struct ContextLimit {
    std::uint64_t limit;
    Unit unit;
    std::uint64_t size;
    bool operator==(const ContextLimit&) const = default;
  };
  struct Message {
    std::string text;
    bool operator==(const Message&) const = default;
  };

  using Variant = std::variant<ProfileLimit, JsonQuestion, ContextLimit, Message>;

  // The variant's index, in declaration order.
  enum class Kind : std::uint8_t { ProfileLimit, JsonQuestion, ContextLimit, Message };

  // `kind()` is the variant's index: each name must stand for its alternative.
  static_assert(variant_kind::names_alternative<Variant, Kind::ProfileLimit, ProfileLimit>);
  static_assert(variant_kind::names_alternative<Variant, Kind::JsonQuestion, JsonQuestion>);
  static_assert(variant_kind::names_alternative<Variant, Kind::ContextLimit, ContextLimit>);
  static_assert(variant_kind::names_alternative<Variant, Kind::Message, Message>);
  static_assert(variant_kind::names_every_alternative<Variant, Kind::Message>);
};

class BatchError : public variant_kind::Kinded<BatchErrorKinds> {
 public:
  using Kinded::Kinded;
  std::string message() const;
};

// The limits of the engine's profile that quoting checks.
struct ProfileLimits {
  std::string name;
  std::optional<std::uint64_t> max_evidence_bytes;
};

// The plan of one record whose questions quote it: each question whose text is a string
// becomes "The text is RECORD. TEXT" (RECORD the record's compact JSON line), and the evidence
// is the shared context or a fixed sentence. When a question is written as JSON nothing is
// quoted: that is refused beside a context, and otherwise gives the plan of the questions as
// they are with the record's own evidence. Only a quoted record is measured against the
// profile's `max_evidence_bytes`; a quoted plan without a context carries that measure as its
// evidence bytes, so that the request limits count the record and not the fixed sentence.
std::expected<plan::Plan, BatchError> quoted_plan_of(std::string model, bool plain_descriptions,
                                                     text::Evidence evidence, const json::Json& record,
                                                     const std::optional<text::Evidence>& context,
                                                     std::vector<question::Question> questions,
                                                     const std::optional<ProfileLimits>& limits);

// A failure of `Quoting::asks`: the quoting refused (as `quoted_plan_of` refuses it), or the
// plan's request could not be written (the writer's text, as `pack::asks` gives it).
using QuotingError = std::variant<BatchError, std::string>;

// The asks of the records of one call that share the model, the context, the questions and the
// limits: for each record, exactly those of `pack::asks` over the plan `quoted_plan_of` makes of
// it. What every record repeats is written once here: the state (the context's, or the fixed
// sentence's, whose text and digest each record's state shares), the hash of what comes before
// each question's text in its key, and each wire question's frame as the request writer cuts it
// around the question's text; the records' asks share one decoding question per wire question
// (the text plays no part in reading an answer). When a question is written as JSON nothing is
// quoted and each record takes its plan.
class Quoting {
 public:
  Quoting(std::string_view base_url, std::string model, bool plain_descriptions, std::optional<text::Evidence> context,
          std::vector<question::Question> questions, std::optional<ProfileLimits> limits);

  std::expected<std::vector<pack::Ask>, QuotingError> asks(text::Evidence evidence, const json::Json& record) const;

 private:
  // One wire question of a quoted question.
  struct Wire {
    adapters::ostrivel::request::Frame frame;
    std::shared_ptr<const question::Question> decoder;
  };
  // One quoted question: its own text, quoted after the record, and its wire questions.
  struct Quoted {
    std::string text;
    std::vector<Wire> wires;
  };
  struct Shared {
    pack::SharedState state;
    pack::KeyPrefix keys;
    std::vector<Quoted> questions;
    std::size_t width;  // the wire questions of them all
  };
  // A question is written as JSON: each record takes its plan.
  struct AsWritten {};
  // What every record's asks repeat, or the writer's failure to write it.
  using Made = std::variant<AsWritten, Shared, std::string>;
  static Made shared(std::string_view base_url, const std::string& model, bool plain_descriptions,
                     const std::optional<text::Evidence>& context, const std::vector<question::Question>& questions);

  std::string url_;
  std::string model_;
  bool plain_descriptions_;
  std::optional<text::Evidence> context_;
  std::vector<question::Question> questions_;
  std::optional<ProfileLimits> limits_;
  Made shared_;
};

}  // namespace corvantis::core::batch
