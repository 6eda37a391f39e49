// The kind gates of the public verbs: each verb takes questions of a fixed set of kinds, and a
// question of another kind is refused before anything is sent.
#pragma once

#include <array>
#include <expected>
#include <span>
#include <string_view>

#include "api/error.hpp"
#include "api/question.hpp"

namespace corvantis::api::engine {

namespace messages {
// With the verb and the kind's name; the whole message is lower-cased.
inline constexpr std::string_view kKindRefused = "{} does not take a {} question";
}  // namespace messages

// A verb's text and the kinds it takes.
struct Gate {
  std::string_view verb;
  std::span<const question::Kind> kinds;
};

namespace gates {
using question::Kind;
inline constexpr std::array kDecideFamily = {Kind::Decide, Kind::Banded, Kind::Choose, Kind::Tag, Kind::Score};
inline constexpr std::array kDecisions = {Kind::Decide, Kind::Banded};
inline constexpr std::array kDecideOnly = {Kind::Decide};
inline constexpr std::array kFindKinds = {Kind::Find, Kind::FindNone};
inline constexpr std::array kRankKinds = {Kind::Rank};

// The single-document ask.
inline constexpr Gate kDetails{"details", kDecideFamily};
// Many-record decisions.
inline constexpr Gate kDecideMany{"decide_many", kDecisions};
// Many records through the filter verb.
inline constexpr Gate kFilter{"filter", kDecideOnly};
// Many-record details.
inline constexpr Gate kDetailsMany{"details_many", kDecideFamily};
// The request plan.
inline constexpr Gate kPlan{"plan", kDecideFamily};
// Ordering with the find verb.
inline constexpr Gate kFind{"find", kFindKinds};
// Ordering with the rank verb.
inline constexpr Gate kRank{"rank", kRankKinds};
}  // namespace gates

// Passes when the question's kind is one of `kinds`; otherwise the usage error "{verb} does not
// take a {kind} question", lower-cased ("rank does not take a findnone question").
std::expected<void, error::Error> only(const question::Question& question, std::span<const question::Kind> kinds,
                                       std::string_view verb);
std::expected<void, error::Error> only(const question::Question& question, const Gate& gate);

}  // namespace corvantis::api::engine
