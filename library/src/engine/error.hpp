// The engine error: one flat set of failure kinds for everything below the public API
// (transport, limits, store, usage totals, pipeline, recognition and relations). Each kind
// carries only the data its message or a caller needs; `message` and `public_kind` give the
// text and the public kind that the public error takes over.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/adapters/ostrivel.hpp"
#include "core/backend_profile.hpp"
#include "core/budget.hpp"

namespace corvantis::engine::error {

// The deadline a call was given (not the time that passed): whole seconds and nanoseconds below
// one second.
struct Budget {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;

  // "the deadline of 1500 ms passed before the call answered"
  std::string text() const;

  friend bool operator==(const Budget&, const Budget&) = default;
};

// How a request failed to reach the backend.
enum class TransportKind : std::uint8_t {
  TimedOut = 0,
  HostNotFound = 1,
  ConnectionRefused = 2,
  ClosedBeforeReply = 3,  // the request may have arrived
  Tls = 4,
  Unreachable = 5,
};

// The unit of a backend-profile limit, in the order of the profile's limits, with its words.
using ProfileUnit = core::backend_profile::ProfileUnit;
using core::backend_profile::unit_word;

// The public kind an engine error converts to.
enum class PublicKind : std::uint8_t {
  Usage = 0,
  Backend = 1,
  Local = 2,
  Cancelled = 3,
  Deadline = 4,
  Defect = 5,
};

struct Transport {
  TransportKind kind = TransportKind::Unreachable;
  friend bool operator==(const Transport&, const Transport&) = default;
};
struct Status {
  std::uint16_t status = 0;
  friend bool operator==(const Status&, const Status&) = default;
};
struct BudgetSpent {
  friend bool operator==(const BudgetSpent&, const BudgetSpent&) = default;
};
struct BudgetSpentInCall {
  friend bool operator==(const BudgetSpentInCall&, const BudgetSpentInCall&) = default;
};
struct BudgetSpentBeforeRetry {
  std::uint16_t status = 0;
  friend bool operator==(const BudgetSpentBeforeRetry&, const BudgetSpentBeforeRetry&) = default;
};
struct EstimatedInputDenied {
  core::budget::EstimatedInputDenial denial;
  friend bool operator==(const EstimatedInputDenied&, const EstimatedInputDenied&) = default;
};
struct BadRequest {
  friend bool operator==(const BadRequest&, const BadRequest&) = default;
};
struct ReplyTooLarge {
  std::uint64_t limit = 0;
  friend bool operator==(const ReplyTooLarge&, const ReplyTooLarge&) = default;
};
struct ReplyRefused {
  core::adapters::ostrivel::DecodeError error;
  friend bool operator==(const ReplyRefused&, const ReplyRefused&) = default;
};
struct ReplayMiss {
  std::string question;  // the question key; carried, not shown
  friend bool operator==(const ReplayMiss&, const ReplayMiss&) = default;
};
struct ReplayHoldsBoth {
  friend bool operator==(const ReplayHoldsBoth&, const ReplayHoldsBoth&) = default;
};
struct ReplayUnfinished {
  friend bool operator==(const ReplayUnfinished&, const ReplayUnfinished&) = default;
};
struct StoreMalformed {
  std::string file;    // carried, not shown
  std::string detail;  // carried, not shown
  friend bool operator==(const StoreMalformed&, const StoreMalformed&) = default;
};
struct RecordingUnwritable {
  friend bool operator==(const RecordingUnwritable&, const RecordingUnwritable&) = default;
};
struct RecordingNamesFile {
  friend bool operator==(const RecordingNamesFile&, const RecordingNamesFile&) = default;
};
struct CacheNotPrivate {
  friend bool operator==(const CacheNotPrivate&, const CacheNotPrivate&) = default;
};
struct StoreFailure {
  std::string text;  // shown unchanged
  friend bool operator==(const StoreFailure&, const StoreFailure&) = default;
};
struct MalformedEntry {
  friend bool operator==(const MalformedEntry&, const MalformedEntry&) = default;
};
struct Defect {
  std::string_view text;  // a fixed text
  friend bool operator==(const Defect&, const Defect&) = default;
};
struct Usage {
  std::string_view text;  // a fixed text, shown unchanged
  friend bool operator==(const Usage&, const Usage&) = default;
};
struct ProfileLimit {
  std::string profile;
  std::uint64_t allowed = 0;
  std::uint64_t present = 0;
  ProfileUnit unit = ProfileUnit::RequestBytes;
  friend bool operator==(const ProfileLimit&, const ProfileLimit&) = default;
};
struct Cancelled {
  friend bool operator==(const Cancelled&, const Cancelled&) = default;
};
struct Deadline {
  Budget budget;
  friend bool operator==(const Deadline&, const Deadline&) = default;
};
struct NoKey {
  std::string variables;  // the key variables the engine reads
  friend bool operator==(const NoKey&, const NoKey&) = default;
};
struct ThrottleMismatch {
  std::uint8_t width = 0;  // the width already active
  friend bool operator==(const ThrottleMismatch&, const ThrottleMismatch&) = default;
};
struct ModelVersions {
  std::optional<std::pair<std::string, std::string>> models;  // carried, not shown
  friend bool operator==(const ModelVersions&, const ModelVersions&) = default;
};
struct TokenCountOverflow {
  friend bool operator==(const TokenCountOverflow&, const TokenCountOverflow&) = default;
};
struct RecognizeKinds {
  friend bool operator==(const RecognizeKinds&, const RecognizeKinds&) = default;
};
struct RecognitionFailed {
  friend bool operator==(const RecognitionFailed&, const RecognitionFailed&) = default;
};
struct RecognizeTextTooLarge {
  std::uint64_t size = 0;
  std::uint64_t limit = 0;
  friend bool operator==(const RecognizeTextTooLarge&, const RecognizeTextTooLarge&) = default;
};
struct TooManyNames {
  std::uint64_t names = 0;
  std::uint64_t limit = 0;
  friend bool operator==(const TooManyNames&, const TooManyNames&) = default;
};
struct TooManyRelationQuestions {
  std::uint64_t names = 0;
  std::optional<std::uint64_t> questions;  // none when counting them overflowed
  std::uint64_t limit = 0;
  friend bool operator==(const TooManyRelationQuestions&, const TooManyRelationQuestions&) = default;
};

// The kinds, in their fixed order (the variant index is the kind's index).
using Kind =
    std::variant<Transport, Status, BudgetSpent, BudgetSpentInCall, BudgetSpentBeforeRetry, EstimatedInputDenied,
                 BadRequest, ReplyTooLarge, ReplyRefused, ReplayMiss, ReplayHoldsBoth, ReplayUnfinished, StoreMalformed,
                 RecordingUnwritable, RecordingNamesFile, CacheNotPrivate, StoreFailure, MalformedEntry, Defect, Usage,
                 ProfileLimit, Cancelled, Deadline, NoKey, ThrottleMismatch, ModelVersions, TokenCountOverflow,
                 RecognizeKinds, RecognitionFailed, RecognizeTextTooLarge, TooManyNames, TooManyRelationQuestions>;

inline constexpr std::size_t kKinds = std::variant_size_v<Kind>;

class Error {
 public:
  template <class K>
    requires std::is_constructible_v<Kind, K&&> && (!std::is_same_v<std::remove_cvref_t<K>, Error>)
  Error(K&& kind) : kind_(std::forward<K>(kind)) {}  // NOLINT: every kind is an error

  // The kind's index in the fixed order.
  std::size_t index() const { return kind_.index(); }
  const Kind& kind() const { return kind_; }
  template <class K>
  bool is() const {
    return std::holds_alternative<K>(kind_);
  }
  template <class K>
  const K* get_if() const {
    return std::get_if<K>(&kind_);
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Kind kind_;
};

// The public text of the error.
std::string message(const Error& error);

// The public kind the error converts to.
PublicKind public_kind(const Error& error);

// Whether a failed attempt may be tried again: only a `Status` of 429, 500, 502, 503, 504, 520
// to 524 or 529.
bool retryable(const Error& error);

// The text of the too-many-relation-questions error; `questions` is none when counting them
// overflowed.
std::string relation_questions_message(std::uint64_t names, std::optional<std::uint64_t> questions,
                                       std::uint64_t limit);

// The word a profile-limit unit is shown with.

}  // namespace corvantis::engine::error
