/*
 * Converts between zero-based question positions and the wire names "q1", "q2", ..., builds
 * DecodeError's sentences, and decides whether a reply's model name may be quoted. wire_name and
 * wire_place are inverses over the names wire_place accepts, so a question named in a request can
 * be found again from a reply. message() names each per-question error by wire_name of its stored
 * position, so the number shown is one higher than the position stored.
 */
#include "core/adapters/ostrivel.hpp"

#include <charconv>
#include <system_error>

#include "core/decimal.hpp"

namespace corvantis::core::adapters::ostrivel {

namespace {

// The messages of DecodeError, in variant order.
namespace text {
constexpr std::string_view kNotResponse =
    "the response is not a ostrivel response: the JSON at line {} column {} is not one";
constexpr std::string_view kNoModel = "the response names no model";
constexpr std::string_view kNoAnswer = "the response carries no answer for question `{}`";
constexpr std::string_view kWrongShape = "the answer to question `{}` is not the shape the question asked for";
constexpr std::string_view kMissingProbability =
    "the answer to question `{}` leaves an option or a level without a probability";
constexpr std::string_view kOutOfRange = "the answer to question `{}` holds a probability outside zero to one";
constexpr std::string_view kTotal =
    "the answer to question `{}` has probability total {}, member count {}, and tolerance {}; the total "
    "differs from one by more than the tolerance";
constexpr std::string_view kUnexpectedProbability =
    "the answer to question `{}` has a probability for an option or level the question did not send";
constexpr std::string_view kUnexpectedAnswerName = "the response carries an unexpected answer name";
}  // namespace text

// Only ASCII letters, digits and `-`, `.`, `/`, `_` pass, so any byte of a multi-byte UTF-8
// character makes a name unquotable.
bool model_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '/' || c == '_';
}

bool model_word(std::string_view name) {
  // Empty names and names over 64 bytes are refused before any character is looked at.
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    if (!model_character(c)) return false;
  }
  return true;
}

// "ozm-" and then 1 to 3 dot-separated parts of 1 to 4 ASCII digits.
bool versioned_ozm(std::string_view name) {
  constexpr std::string_view prefix = "ozm-";
  if (!name.starts_with(prefix)) return false;
  std::string_view rest = name.substr(prefix.size());
  int parts = 0;
  // Each pass takes the text up to the next dot, so "ozm-", "ozm-1..2" and "ozm-1." all fail on an
  // empty part, and "ozm-1.13.0" returns true on its third part.
  while (true) {
    std::size_t dot = rest.find('.');
    std::string_view part = rest.substr(0, dot);
    if (part.empty() || part.size() > 4) return false;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
    }
    if (++parts > 3) return false;
    if (dot == std::string_view::npos) return true;
    rest.remove_prefix(dot + 1);
  }
}

}  // namespace

std::string wire_name(std::uint64_t position) {
  // position + 1 overflows only for the largest position, whose name would be q18446744073709551616.
  if (position == UINT64_MAX) return "q18446744073709551616";
  // 'q' plus at most 20 decimal digits fits in 24 bytes; for example, position 0 becomes "q1".
  char buffer[24];
  buffer[0] = 'q';
  auto [end, ec] = std::to_chars(buffer + 1, buffer + sizeof buffer, position + 1);
  return std::string(buffer, end);
}

std::optional<std::uint64_t> wire_place(std::string_view name) {
  // At least 'q' and one digit are required, so `digits[0]` below is always in range.
  if (name.size() < 2 || name[0] != 'q') return std::nullopt;
  std::string_view digits = name.substr(1);
  if (digits[0] < '1' || digits[0] > '9') return std::nullopt;  // no sign, no leading zero, no q0
  std::uint64_t number = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  // The first digit is 1 to 9, so the number is at least 1 and subtracting one cannot wrap; "q3"
  // gives position 2.
  return number - 1;
}

// Copies of a decode error are plain copies.
static_assert(std::is_trivially_copyable_v<DecodeError::Variant>);

std::string DecodeError::Total::total_text() const { return decimal::plain(total); }

// Alternatives with a `position` member return it; NotResponse, NoModel and UnexpectedAnswerName
// give none.
std::optional<std::uint64_t> DecodeError::position() const {
  return std::visit(
      [](const auto& v) -> std::optional<std::uint64_t> {
        if constexpr (requires { v.position; }) {
          return v.position;
        } else {
          return std::nullopt;
        }
      },
      value_);
}

std::string DecodeError::message() const {
  struct Visitor {
    std::string operator()(const NotResponse& v) const {
      return fmt::format(fmt::runtime(text::kNotResponse), v.line, v.column);
    }
    std::string operator()(const NoModel&) const { return std::string(text::kNoModel); }
    std::string operator()(const NoAnswer& v) const {
      return fmt::format(fmt::runtime(text::kNoAnswer), wire_name(v.position));
    }
    std::string operator()(const WrongShape& v) const {
      return fmt::format(fmt::runtime(text::kWrongShape), wire_name(v.position));
    }
    std::string operator()(const MissingProbability& v) const {
      return fmt::format(fmt::runtime(text::kMissingProbability), wire_name(v.position));
    }
    std::string operator()(const OutOfRange& v) const {
      return fmt::format(fmt::runtime(text::kOutOfRange), wire_name(v.position));
    }
    std::string operator()(const Total& v) const {
      // The total is written through decimal::plain, followed by the member count and the fixed
      // tolerance text.
      return fmt::format(fmt::runtime(text::kTotal), wire_name(v.position), v.total_text(), v.members, kToleranceText);
    }
    std::string operator()(const UnexpectedProbability& v) const {
      return fmt::format(fmt::runtime(text::kUnexpectedProbability), wire_name(v.position));
    }
    std::string operator()(const UnexpectedAnswerName&) const { return std::string(text::kUnexpectedAnswerName); }
  };
  return std::visit(Visitor{}, value_);
}

// A reply name equal to the asked name counts only if the asked name also passes model_word;
// otherwise only the versioned ozm form passes, whatever was asked.
bool diagnostic_model(std::string_view reply_model, std::string_view asked_model) {
  if (!model_word(reply_model)) return false;
  if (model_word(asked_model) && reply_model == asked_model) return true;
  return versioned_ozm(reply_model);
}

}  // namespace corvantis::core::adapters::ostrivel
