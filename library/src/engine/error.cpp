/*
 * Turns an engine error into its public text and its public kind, and decides whether a failed
 * attempt may be tried again. message and public_kind each visit the kind variant with one lambda
 * per alternative, and std::visit needs a match for every alternative, so a kind added without
 * both lambdas fails to build. Texts that carry numbers are formatted here. The fixed texts come
 * from the lambdas, from constants or from the kind itself.
 */
#include "engine/error.hpp"

#include <fmt/format.h>

namespace corvantis::engine::error {

namespace {

// Merges the given lambdas into one callable whose overloaded operator() picks the lambda for each
// alternative.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Lets Overloaded{...} deduce its bases from the lambdas it is built from.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Decimal text of an unsigned 128-bit number.
std::string decimal(unsigned __int128 value) {
  // Forty characters hold any 128-bit value, since the largest has 39 decimal digits.
  char digits[40];
  char* end = digits + sizeof digits;
  char* p = end;
  // Digits are written backwards from the end, and do-while makes zero give "0" rather than an
  // empty text; 1500 writes 0, 0, 5, 1 and returns "1500".
  do {
    *--p = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  return std::string(p, end);
}

std::string_view transport_text(TransportKind kind) {
  switch (kind) {
    case TransportKind::TimedOut:
      return "the backend timed out";
    case TransportKind::HostNotFound:
      return "the backend's host could not be found";
    case TransportKind::ConnectionRefused:
      return "the backend refused the connection";
    case TransportKind::ClosedBeforeReply:
      // The only transport text that says the request may have arrived and was not sent again.
      return "the backend closed the connection before a reply and may have received the request; "
             "it was not sent again";
    case TransportKind::Tls:
      return "the TLS connection or certificate check failed; check the backend's certificate trust";
    case TransportKind::Unreachable:
      // Unreachable shares the fallback text below, which any value outside the named cases also
      // reaches.
      break;
  }
  return "the backend could not be reached";
}

// StoreMalformed and MalformedEntry both show this one text.
constexpr std::string_view kMalformed = "the cache or recording folder holds a malformed entry";

}  // namespace

// Shows the budget in the coarsest unit that states it exactly; 128-bit arithmetic keeps seconds
// times 10^9 from overflowing even for seconds near the 64-bit top.
std::string Budget::text() const {
  constexpr unsigned __int128 kMilli = 1'000'000;
  constexpr unsigned __int128 kNano = 1'000'000'000;
  const auto s = static_cast<unsigned __int128>(seconds);
  std::string amount;
  // Examples: 2 s and 0 ns gives "2 s"; 1 s and 500000000 ns is a whole number of milliseconds, so
  // 1*1000 + 500 gives "1500 ms"; 0 s and 1 ns gives "1 ns".
  if (nanos == 0) {
    amount = decimal(s) + " s";
  } else if (nanos % kMilli == 0) {
    amount = decimal(s * 1000 + nanos / kMilli) + " ms";
  } else {
    amount = decimal(s * kNano + nanos) + " ns";
  }
  return fmt::format("the deadline of {} passed before the call answered", amount);
}

std::string relation_questions_message(std::uint64_t names, std::optional<std::uint64_t> questions,
                                       std::uint64_t limit) {
  // When counting overflowed, the count is shown as at least limit + 1, widened to 128 bits so
  // that a limit of 2^64-1 prints 18446744073709551616 instead of wrapping to 0.
  const std::string count = questions ? fmt::format("{}", *questions)
                                      : fmt::format("at least {}", decimal(static_cast<unsigned __int128>(limit) + 1));
  return fmt::format(
      "{} distinct relation-eligible names would ask {} relation questions, over the limit of {}; "
      "reduce names or relation rules, or split the input",
      names, count, limit);
}

std::string message(const Error& error) {
  // error.kind() is the variant itself, so the visit lands on the lambda for the alternative it
  // holds.
  return std::visit(
      Overloaded{
          [](const Transport& e) { return std::string(transport_text(e.kind)); },
          [](const Status& e) {
            // Only 302 gets its own text, saying the redirect was not followed; every other status
            // shows just its number.
            if (e.status == 302) {
              return std::string("the backend answered with status 302: the redirect was not followed");
            }
            return fmt::format("the backend answered with status {}", e.status);
          },
          [](const BudgetSpent&) { return std::string("the process send budget was spent before a request"); },
          [](const BudgetSpentInCall&) {
            return std::string("the process send budget was spent before another request in this call");
          },
          [](const BudgetSpentBeforeRetry& e) {
            return fmt::format("the process send budget was spent before retrying status {}", e.status);
          },
          [](const EstimatedInputDenied& e) { return e.denial.text(); },
          [](const BadRequest&) { return std::string("the backend answered with status 400"); },
          [](const ReplyTooLarge& e) {
            return fmt::format(
                "the backend's reply passed this request's limit of {} bytes, so the answer was not kept; "
                "the request was not sent again",
                e.limit);
          },
          [](const ReplyRefused& e) { return fmt::format("the reply was refused: {}", e.error.message()); },
          [](const ReplayMiss&) { return std::string("the replay folder holds no answer for this question"); },
          [](const ReplayHoldsBoth&) {
            return std::string(
                "the replay folder holds both corvantis.jsonl and corvantis.sqlite; run corvantis cache "
                "convert on it");
          },
          [](const ReplayUnfinished&) {
            return std::string("the replay folder holds an unfinished write; open it once with write access");
          },
          [](const StoreMalformed&) { return std::string(kMalformed); },
          [](const RecordingUnwritable&) { return std::string("the recording folder could not be written"); },
          [](const RecordingNamesFile&) { return std::string("the recording folder names a file"); },
          [](const CacheNotPrivate&) {
            return std::string("the default cache folder is not private; set its permissions to 0700 or use no_cache");
          },
          [](const StoreFailure& e) { return e.text; },
          [](const MalformedEntry&) { return std::string(kMalformed); },
          [](const Defect& e) { return fmt::format("defect: {}", e.text); },
          [](const Usage& e) { return std::string(e.text); },
          [](const ProfileLimit& e) {
            // The profile name, the allowed amount, the unit's word and the amount present all
            // come straight from the kind.
            return fmt::format("profile {} allows at most {} {}; this request has {}", e.profile, e.allowed,
                               unit_word(e.unit), e.present);
          },
          [](const Cancelled&) { return std::string("the call was cancelled"); },
          [](const Deadline& e) { return e.budget.text(); },
          [](const NoKey& e) {
            return fmt::format("no key is set; configure an API key for the engine ({})", e.variables);
          },
          [](const ThrottleMismatch& e) {
            // {0} is used twice, so the width already active appears in both places.
            return fmt::format(
                "throttle {0} is already active for this process; use throttle {0} or drop the throttle "
                "argument",
                e.width);
          },
          [](const ModelVersions&) {
            return std::string(
                "the replies for one call named different model versions; a cache may hold answers from "
                "the other version, so turn the cache off or prune it with corvantis cache prune DIR "
                "--answered-by-other-than VERSION, naming the version a call with the cache off returns");
          },
          [](const TokenCountOverflow&) {
            return std::string("the backend reported token counts whose total is too large");
          },
          [](const RecognizeKinds&) { return std::string("recognize takes 0 to 20 distinct, nonblank kinds"); },
          [](const RecognitionFailed&) { return std::string("the backend failed a question recognition requires"); },
          [](const RecognizeTextTooLarge& e) {
            return fmt::format("the text is {} bytes, over recognize's limit of {}", e.size, e.limit);
          },
          [](const TooManyNames& e) {
            return fmt::format(
                "{} distinct relation-eligible names exceed the limit of {}; reduce names or split the input", e.names,
                e.limit);
          },
          [](const TooManyRelationQuestions& e) { return relation_questions_message(e.names, e.questions, e.limit); },
      },
      error.kind());
}

// Transport faults, backend statuses and refused or oversized replies map to Backend, while store
// and folder problems map to Local. Caller input and the limits map to Usage.
// BudgetSpentBeforeRetry maps to Backend, unlike BudgetSpent and BudgetSpentInCall, which map to
// Usage.
PublicKind public_kind(const Error& error) {
  return std::visit(Overloaded{
                        [](const Transport&) { return PublicKind::Backend; },
                        [](const Status&) { return PublicKind::Backend; },
                        [](const BudgetSpent&) { return PublicKind::Usage; },
                        [](const BudgetSpentInCall&) { return PublicKind::Usage; },
                        [](const BudgetSpentBeforeRetry&) { return PublicKind::Backend; },
                        [](const EstimatedInputDenied&) { return PublicKind::Usage; },
                        [](const BadRequest&) { return PublicKind::Backend; },
                        [](const ReplyTooLarge&) { return PublicKind::Backend; },
                        [](const ReplyRefused&) { return PublicKind::Backend; },
                        [](const ReplayMiss&) { return PublicKind::Local; },
                        [](const ReplayHoldsBoth&) { return PublicKind::Local; },
                        [](const ReplayUnfinished&) { return PublicKind::Local; },
                        [](const StoreMalformed&) { return PublicKind::Local; },
                        [](const RecordingUnwritable&) { return PublicKind::Local; },
                        [](const RecordingNamesFile&) { return PublicKind::Local; },
                        [](const CacheNotPrivate&) { return PublicKind::Local; },
                        [](const StoreFailure&) { return PublicKind::Local; },
                        [](const MalformedEntry&) { return PublicKind::Local; },
                        [](const Defect&) { return PublicKind::Defect; },
                        [](const Usage&) { return PublicKind::Usage; },
                        [](const ProfileLimit&) { return PublicKind::Usage; },
                        [](const Cancelled&) { return PublicKind::Cancelled; },
                        [](const Deadline&) { return PublicKind::Deadline; },
                        [](const NoKey&) { return PublicKind::Usage; },
                        [](const ThrottleMismatch&) { return PublicKind::Usage; },
                        [](const ModelVersions&) { return PublicKind::Backend; },
                        [](const TokenCountOverflow&) { return PublicKind::Backend; },
                        [](const RecognizeKinds&) { return PublicKind::Usage; },
                        [](const RecognitionFailed&) { return PublicKind::Backend; },
                        [](const RecognizeTextTooLarge&) { return PublicKind::Usage; },
                        [](const TooManyNames&) { return PublicKind::Usage; },
                        [](const TooManyRelationQuestions&) { return PublicKind::Usage; },
                    },
                    error.kind());
}

bool retryable(const Error& error) {
  // get_if returns null for every kind but Status, so all other kinds, a timeout included, are
  // never retried.
  const Status* status = error.get_if<Status>();
  if (status == nullptr) return false;
  switch (status->status) {
    // Only 429 and the listed 5xx codes pass: 503 and 522 give true, while 501, 505 and 404 give
    // false.
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
    case 520:
    case 521:
    case 522:
    case 523:
    case 524:
    case 529:
      return true;
    default:
      return false;
  }
}

}  // namespace corvantis::engine::error
