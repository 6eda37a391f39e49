// The ostrivel reply: its typed reading and its decoding against the questions of the request.
//
// A reply body is {"model":M,"answers":{"q1":A1,...}[,"usage":U]}. The reading is lenient about
// what it does not know (members not listed here are skipped) and strict about what it does: a
// listed member given twice, missing or of the wrong form refuses the whole body, and so does a
// repeated answer name or a repeated option name. Answers are matched to questions by wire
// name; every fault that concerns one question fails that question only.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/adapters/ostrivel.hpp"
#include "core/answer.hpp"
#include "core/json.hpp"
#include "core/question.hpp"
#include "core/reply.hpp"

namespace corvantis::core::adapters::ostrivel::response {

// Name to probability; a member given as null is left out.
using Probabilities = std::map<std::string, double, std::less<>>;

// One answer, selected by its "type" member.
struct ResponseAnswer {
  struct Noul {
    std::optional<double> noul;  // the probability of yes
    friend bool operator==(const Noul&, const Noul&) = default;
  };
  struct Choice {
    std::optional<Probabilities> probabilities;  // option name to probability
    std::optional<double> confidence;
    friend bool operator==(const Choice&, const Choice&) = default;
  };
  struct Score {
    std::optional<Probabilities> probabilities;  // level position ("0", "1", ...) to probability
    std::optional<double> confidence;
    friend bool operator==(const Score&, const Score&) = default;
  };
  struct Other {
    friend bool operator==(const Other&, const Other&) = default;
  };

  std::variant<Noul, Choice, Score, Other> v;

  ResponseAnswer(Noul a) : v(std::move(a)) {}
  ResponseAnswer(Choice a) : v(std::move(a)) {}
  ResponseAnswer(Score a) : v(std::move(a)) {}
  ResponseAnswer(Other a) : v(a) {}

  friend bool operator==(const ResponseAnswer&, const ResponseAnswer&) = default;
};

struct Response {
  std::string model;
  std::map<std::string, ResponseAnswer, std::less<>> answers;  // by wire name
  std::optional<reply::Usage> usage;                          // null and absent alike
  friend bool operator==(const Response&, const Response&) = default;
};

// Reads a reply body; a body that is not JSON or does not fit the reply's form gives the
// position where reading stopped.
std::expected<Response, json::Position> read(std::string_view body);

// Reads one answer given on its own (a stored answer), exactly as a reply body reads it at its
// place there, two levels deep; none when the text is not one answer object with nothing but
// whitespace around it, or when the answer would refuse the body.
std::optional<ResponseAnswer> read_answer(std::string_view text);

// The questions of a request, in wire order. A tag question takes one wire position per label.
using Questions = std::span<const question::Question* const>;

// A reply decoded question by question.
struct Decoded {
  std::string model;                                                  // as the reply gave it
  std::vector<std::expected<answer::Answer, DecodeError>> results;  // one per question
};

// Decodes a read reply against the questions. Fails as a whole for a blank model, for an
// answer name that no question owns, and when no question has an answer (then with the first
// question's error, or an unexpected answer name when there are no questions).
std::expected<Decoded, DecodeError> decode_each(Questions questions, const Response& response);
std::expected<Decoded, DecodeError> decode_each(std::span<const question::Question> questions,
                                                const Response& response);

// A reply refused as a whole, with the usage it reported when it could be read.
struct Refused {
  std::optional<reply::Usage> usage;
  DecodeError error;
  friend bool operator==(const Refused&, const Refused&) = default;
};

// Reads and decodes a body; a question's refusal becomes its failure cause.
std::expected<reply::Reply, Refused> decode_questions(Questions questions, std::string_view body);
std::expected<reply::Reply, Refused> decode_questions(std::span<const question::Question> questions,
                                                      std::string_view body);

// The failure cause that a question's refusal stands for.
reply::BackendFailureCause cause(const DecodeError& error);

}  // namespace corvantis::core::adapters::ostrivel::response
