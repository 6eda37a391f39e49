// The many-record operations of `_Engine.many`, `_Engine.label_many` and `_Engine.order`. They run
// on a call thread: they take their inputs by move, touch no Python object, and give a completed
// value with the call's facts or one public error.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/engine.hpp"
#include "api/error.hpp"
#include "api/options.hpp"
#include "api/question.hpp"
#include "api/results/judgment.hpp"
#include "result.hpp"

namespace corvantis::binding::handle::operations {

namespace text {
// Defects.
inline constexpr std::string_view kFindWithoutText = "a find question held no text";
inline constexpr std::string_view kRankWithoutFacts = "a completed rank has no facts";
}  // namespace text

// One record of an `order` call: the text as given and its place in the caller's list, from 0.
struct Indexed {
  std::string text;
  std::uint64_t index = 0;
};

// The value of `_Engine.many` and `_Engine.label_many`: one list entry per kept or answered
// record, in input order.
struct Many {
  // `filter`: the texts of the records decided yes.
  struct Kept {
    std::vector<std::string> texts;
  };
  // `decide_many`: one decision per record.
  struct Decided {
    std::vector<api::results::Judgment::Verdict> decisions;
  };
  // `label_many`: one judgment per record.
  struct Judged {
    std::vector<api::results::Judgment> judgments;
  };
  std::variant<Kept, Decided, Judged> v;
};

// One entry of an `order` value: the record's place in the input, its text and its score (the
// probability of yes for `rank`, the unit's probability for `find`).
struct Placed {
  std::uint64_t index = 0;
  std::string text;
  double score = 0.0;
};

// What `many` asks: `filter` keeps the records a plain decide question says yes to;
// `decide_many` gives each record's decision under a plain or banded decide question.
struct Filter {
  const api::question::Question& question;
};
struct DecideMany {
  const api::engine::Sealed& question;
};
using ManyVerb = std::variant<Filter, DecideMany>;

// One question over every record: the kind gate, the batch, the shared context, the call's
// start and the engine of the question's model are checked first (a refusal there is the
// call's error, without facts, and nothing is sent); then the records are asked in input order
// and drained. A row that fails (a blank record, a record past the engine's limit, an answer
// that is not a yes/no answer) ends the call with its error when the drain reaches it.
std::expected<result::Completed<Many>, api::error::Error> many(const api::engine::Engine& engine, ManyVerb verb,
                                                               std::vector<std::string> records,
                                                               api::options::CallOptions options);

// The details of every record under one question of the decide family, each row's judgment
// kept in input order (`Many::Judged`). Refusals and failed rows end the call as for `many`.
std::expected<result::Completed<Many>, api::error::Error> label_many(const api::engine::Engine& engine,
                                                                     const api::engine::Sealed& question,
                                                                     std::vector<std::string> records,
                                                                     api::options::CallOptions options);

// `find` (one choose question over the records as numbered units: the chosen unit alone, or
// nothing) or `rank` (every record with its probability of yes, highest first, equal scores in
// input order). Every check (a shared context for `find`, the kind, the engine's record limit,
// a blank record, the unit count, the batch, the context, the call's start) runs before
// anything is sent.
std::expected<result::Completed<std::vector<Placed>>, api::error::Error> order(const api::engine::Engine& engine,
                                                                               bool find,
                                                                               const api::question::Question& question,
                                                                               std::vector<std::string> records,
                                                                               api::options::CallOptions options);

}  // namespace corvantis::binding::handle::operations
