/*
 * Tests the ostrivel adapter's wire naming, its decode error reporting and its model quoting rule
 * against fixed tables of inputs and expected outputs. Wire names are one-based "q" names for
 * zero-based places, so wire_place and wire_name must round-trip. Each DecodeError variant is
 * checked for its exact text, its kind, the question position it carries and copy equality.
 * diagnostic_model is checked for when a reply's model name may be quoted.
 */
#include "core/adapters/ostrivel.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace {

using corvantis::core::adapters::ostrivel::DecodeError;
using corvantis::core::adapters::ostrivel::diagnostic_model;
using corvantis::core::adapters::ostrivel::wire_name;
using corvantis::core::adapters::ostrivel::wire_place;

// Only "q" followed by a canonical positive decimal is accepted: no zero, leading zeros, signs,
// uppercase, surrounding text or embedded NUL. The place is the number minus one, so
// "q18446744073709551615" is the largest accepted name, mapping to place 18446744073709551614, and
// one more overflows to nullopt.
TEST(WireNames, PlaceAcceptsExactlyTheWrittenNames) {
  struct Case {
    std::string name;
    std::optional<std::uint64_t> place;
  };
  const Case cases[] = {
      {"q1", 0},
      {"q9", 8},
      {"q10", 9},
      {"q18446744073709551615", 18446744073709551614ull},
      {"q18446744073709551616", std::nullopt},
      {"q99999999999999999999", std::nullopt},
      {"q0", std::nullopt},
      {"q01", std::nullopt},
      {"q+1", std::nullopt},
      {"q-1", std::nullopt},
      {"Q1", std::nullopt},
      {"q", std::nullopt},
      {"", std::nullopt},
      {"q1 ", std::nullopt},
      {" q1", std::nullopt},
      {"q1x", std::nullopt},
      {std::string("q1\0", 3), std::nullopt},
  };
  for (const auto& c : cases) {
    // Streaming the name labels which case failed.
    EXPECT_EQ(wire_place(c.name), c.place) << c.name;
  }
}

TEST(WireNames, NameAndPlaceAreInverse) {
  // Includes the largest place whose one-based name still fits in uint64_t.
  for (std::uint64_t p : {0ull, 8ull, 9ull, 99ull, 12345678ull, 18446744073709551614ull}) {
    EXPECT_EQ(wire_place(wire_name(p)), p);
  }
  EXPECT_EQ(wire_name(0), "q1");
  EXPECT_EQ(wire_name(9), "q10");
  // Place 8 gives "q9" and place 9 gives "q10", so the digit count grows where the place plus one
  // gains a digit, not at the place itself.
  EXPECT_EQ(wire_name(8).size() + 1, wire_name(9).size());
}

// Question positions appear one-based in messages, so NoAnswer{0} reads `q1` and WrongShape{9}
// reads `q10`, while NotResponse carries a JSON line and column instead.
TEST(DecodeErrorText, EveryVariantDisplaysItsMessage) {
  struct Case {
    DecodeError error;
    std::string message;
  };
  // Total takes position, sum and member count, and its message also states a fixed tolerance of
  // 0.01.
  const Case cases[] = {
      {DecodeError::NotResponse{3, 17},
       "the response is not a ostrivel response: the JSON at line 3 column 17 is not one"},
      {DecodeError::NoModel{}, "the response names no model"},
      {DecodeError::NoAnswer{0}, "the response carries no answer for question `q1`"},
      {DecodeError::WrongShape{9}, "the answer to question `q10` is not the shape the question asked for"},
      {DecodeError::MissingProbability{1},
       "the answer to question `q2` leaves an option or a level without a probability"},
      {DecodeError::OutOfRange{2}, "the answer to question `q3` holds a probability outside zero to one"},
      {DecodeError::Total{0, 0.5 + 0.48, 2},
       "the answer to question `q1` has probability total 0.98, member count 2, and tolerance 0.01; the total "
       "differs from one by more than the tolerance"},
      {DecodeError::UnexpectedProbability{4},
       "the answer to question `q5` has a probability for an option or level the question did not send"},
      {DecodeError::UnexpectedAnswerName{}, "the response carries an unexpected answer name"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    // The fmt formatter must yield the same text as message().
    EXPECT_EQ(fmt::format("{}", c.error), c.message);
  }
}

// The sum is written as the shortest decimal that round-trips, with no exponent and no trailing
// ".0": 0.5 + 0.48 prints as 0.98, 0.1 + 0.2 keeps all seventeen digits, and 1e-7 is spelled out
// in full.
TEST(DecodeErrorText, TotalIsPlainShortestDecimal) {
  struct Case {
    double sum;
    std::string text;
  };
  const Case cases[] = {
      {0.98, "0.98"},      {1.2, "1.2"},         {2.0, "2"},
      {0.0, "0"},          {0.5 + 0.48, "0.98"}, {0.1 + 0.2, "0.30000000000000004"},
      {1e-7, "0.0000001"}, {255.0, "255"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ((DecodeError::Total{3, c.sum, 7}.total_text()), c.text) << c.sum;
  }
}

TEST(DecodeErrorText, KindAndPositionFollowTheVariant) {
  EXPECT_EQ(DecodeError(DecodeError::NoModel{}).kind(), DecodeError::Kind::NoModel);
  EXPECT_EQ(DecodeError(DecodeError::Total{4, 0.5, 2}).kind(), DecodeError::Kind::Total);
  EXPECT_EQ(DecodeError(DecodeError::UnexpectedAnswerName{}).kind(), DecodeError::Kind::UnexpectedAnswerName);
  EXPECT_EQ(DecodeError(DecodeError::Total{4, 0.5, 2}).position(), 4u);
  EXPECT_EQ(DecodeError(DecodeError::OutOfRange{6}).position(), 6u);
  // Only per-question variants report a position; NotResponse's line and column do not count as
  // one.
  EXPECT_EQ(DecodeError(DecodeError::NotResponse{1, 1}).position(), std::nullopt);
  EXPECT_EQ(DecodeError(DecodeError::NoModel{}).position(), std::nullopt);
  // Copies are deep and compare equal.
  const DecodeError original = DecodeError::Total{1, 1.2, 3};
  DecodeError copy = original;
  EXPECT_EQ(copy, original);
  EXPECT_NE(copy, DecodeError(DecodeError::NoAnswer{1}));
}

// A name is quoted when reply and asked are equal and made of at most 64 safe characters such as
// letters, digits, "_", "-", "." and "/". It is also quoted when the reply alone is lowercase
// "ozm-" followed by one to three dot-separated numbers of at most four digits. An empty name is
// never quoted.
TEST(DiagnosticModel, QuotesOnlySafeEqualNamesOrVersionedOzm) {
  struct Case {
    std::string reply;
    std::string asked;
    bool quoted;
  };
  const Case cases[] = {
      {"mini/2", "mini/2", true},
      {"mini/2", "mini/3", false},
      {"ozm-1.13.0", "anything at all", true},
      {"ozm-1.13.0", "", true},
      {"ozm-1", "x", true},
      {"ozm-1.13", "x", true},
      {"ozm-9999.0.1", "x", true},
      {"ozm-1.13.0.1", "x", false},
      {"ozm-1.13.0.1", "ozm-1.13.0.1", true},
      {"ozm-", "x", false},
      {"ozm-", "ozm-", true},  // equal safe names
      {"ozm-1.", "x", false},
      {"ozm-.1", "x", false},
      {"ozm-12345", "x", false},
      {"ozm-1..2", "x", false},
      {"ozm-1a", "x", false},
      {"OZM-1", "x", false},
      {"", "", false},
      {"my model", "my model", false},  // a space is not a safe character
      {"a\"b", "a\"b", false},
      {std::string(64, 'a'), std::string(64, 'a'), true},
      {std::string(65, 'a'), std::string(65, 'a'), false},
      {"ozm-1" + std::string(60, '0'), "x", false},  // digits part too long
      {"Model_A-1.2/x", "Model_A-1.2/x", true},
      {"mini/2", "mini/2 ", false},
  };
  // Streaming both names identifies the failing pair.
  for (const auto& c : cases) {
    EXPECT_EQ(diagnostic_model(c.reply, c.asked), c.quoted) << c.reply << " asked as " << c.asked;
  }
}

}  // namespace
