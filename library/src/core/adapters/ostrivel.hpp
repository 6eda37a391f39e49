// The ostrivel wire protocol: the naming rule shared by the request writer and the reply
// decoder, the reasons a reply is refused, and the rule for quoting a reply's model name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/variant_kind.hpp"

namespace corvantis::core::adapters::ostrivel {

// The wire name of the question at a zero-based position of one request body: "q1", "q2", ...
std::string wire_name(std::uint64_t position);

// The position named by a wire name; none for anything that is not exactly wire_name(p).
std::optional<std::uint64_t> wire_place(std::string_view name);

// Why a reply, or the answer to one of its questions, was refused. Positions are wire
// positions; the message names the question by its wire name.
struct DecodeErrorKinds {
  struct NotResponse {
    std::uint64_t line = 0;
    std::uint64_t column = 0;
    bool operator==(const NotResponse&) const = default;
  };
  struct NoModel {
    bool operator==(const NoModel&) const = default;
  };
  struct NoAnswer {
    std::uint64_t position = 0;
    bool operator==(const NoAnswer&) const = default;
  };
  struct WrongShape {
    std::uint64_t position = 0;
    bool operator==(const WrongShape&) const = default;
  };
  struct MissingProbability {
    std::uint64_t position = 0;
    bool operator==(const MissingProbability&) const = default;
  };
  struct OutOfRange {
    std::uint64_t position = 0;
    bool operator==(const OutOfRange&) const = default;
  };
  // Shown with the sum as plain decimal text and the tolerance text "0.01".
  struct Total {
    std::uint64_t position = 0;
    double total = 0.0;
    std::uint64_t members = 0;
    std::string total_text() const;
    bool operator==(const Total&) const = default;
  };
  struct UnexpectedProbability {
    std::uint64_t position = 0;
    bool operator==(const UnexpectedProbability&) const = default;
  };
  struct UnexpectedAnswerName {
    bool operator==(const UnexpectedAnswerName&) const = default;
  };

  using Variant = std::variant<NotResponse, NoModel, NoAnswer, WrongShape, MissingProbability, OutOfRange, Total,
                               UnexpectedProbability, UnexpectedAnswerName>;

  // The variant's index, in declaration order.
  enum class Kind : std::uint8_t {
    NotResponse,
    NoModel,
    NoAnswer,
    WrongShape,
    MissingProbability,
    OutOfRange,
    Total,
    UnexpectedProbability,
    UnexpectedAnswerName,
  };

  // `kind()` is the variant's index: each name must stand for its alternative.
  static_assert(variant_kind::names_alternative<Variant, Kind::NotResponse, NotResponse>);
  static_assert(variant_kind::names_alternative<Variant, Kind::NoModel, NoModel>);
  static_assert(variant_kind::names_alternative<Variant, Kind::NoAnswer, NoAnswer>);
  static_assert(variant_kind::names_alternative<Variant, Kind::WrongShape, WrongShape>);
  static_assert(variant_kind::names_alternative<Variant, Kind::MissingProbability, MissingProbability>);
  static_assert(variant_kind::names_alternative<Variant, Kind::OutOfRange, OutOfRange>);
  static_assert(variant_kind::names_alternative<Variant, Kind::Total, Total>);
  static_assert(variant_kind::names_alternative<Variant, Kind::UnexpectedProbability, UnexpectedProbability>);
  static_assert(variant_kind::names_alternative<Variant, Kind::UnexpectedAnswerName, UnexpectedAnswerName>);
  static_assert(variant_kind::names_every_alternative<Variant, Kind::UnexpectedAnswerName>);
};

class DecodeError : public variant_kind::Kinded<DecodeErrorKinds> {
 public:
  using Kinded::Kinded;

  // The wire position of the question concerned, for the per-question kinds.
  std::optional<std::uint64_t> position() const;

  std::string message() const;
};

// The tolerance text shown by DecodeError::Total.
inline constexpr std::string_view kToleranceText = "0.01";

// Whether a model name taken from a reply may be quoted in a diagnostic: it equals the
// asked name and both are short names of safe characters, or it is a versioned ozm name.
bool diagnostic_model(std::string_view reply_model, std::string_view asked_model);

}  // namespace corvantis::core::adapters::ostrivel

template <>
struct fmt::formatter<corvantis::core::adapters::ostrivel::DecodeError> : fmt::formatter<std::string_view> {
  auto format(const corvantis::core::adapters::ostrivel::DecodeError& error, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.message(), ctx);
  }
};
