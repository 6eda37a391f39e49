// The ostrivel reply: its typed reading and its decoding against the questions of the request.
//
// A reply body is {"model":M,"answers":{"q1":A1,...}[,"usage":U]}. The reading is lenient about
// what it does not know (members not listed here are skipped) and strict about what it does: a
// listed member given twice, missing or of the wrong form refuses the whole body, and so does a
// repeated answer name or a repeated option name. Answers are matched to questions by wire
// name; every fault that concerns one question fails that question only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/adapters/ostrivel.hpp"
#include "core/answer.hpp"
#include "core/json.hpp"
#include "core/question.hpp"
#include "core/reply.hpp"

namespace corvantis::core::adapters::ostrivel::response {

// Finds entries of a list by their distinct names; slots hold an entry's index plus one, zero
// when free. `name_at(i)` gives the name of entry i.
class NameIndex {
 public:
  template <class NameAt>
  std::optional<std::size_t> find(std::string_view name, const NameAt& name_at) const {
    if (slots_.empty()) return std::nullopt;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash(name) & mask;; i = (i + 1) & mask) {
      const std::size_t slot = slots_[i];
      if (slot == 0) return std::nullopt;
      if (name_at(slot - 1) == name) return slot - 1;
    }
  }

  // Adds entry `index`, whose name is not in yet.
  template <class NameAt>
  void add(std::size_t index, const NameAt& name_at) {
    if ((count_ + 1) * 2 > slots_.size()) {
      std::vector<std::size_t> old = std::move(slots_);
      slots_.assign(std::max<std::size_t>(16, old.size() * 2), 0);
      for (std::size_t slot : old) {
        if (slot != 0) place(slot - 1, name_at(slot - 1));
      }
    }
    place(index, name_at(index));
    ++count_;
  }

  void clear() {
    slots_.clear();
    count_ = 0;
  }

 private:
  static std::size_t hash(std::string_view name) { return std::hash<std::string_view>{}(name); }
  void place(std::size_t index, std::string_view name) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = hash(name) & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = index + 1;
  }

  std::vector<std::size_t> slots_;  // a power of two long, at most half full
  std::size_t count_ = 0;
};

// Name to probability; a member given as null is left out.
class Probabilities {
 public:
  struct Entry {
    std::string name;
    double value = 0.0;
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  Probabilities() = default;
  // Entries with distinct names, in any order.
  explicit Probabilities(std::vector<Entry> entries);
  Probabilities(std::initializer_list<Entry> entries) : Probabilities(std::vector<Entry>(entries)) {}

  // The entry of a name; none when it was not given.
  const Entry* find(std::string_view name) const;
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  // The same names with the same values.
  friend bool operator==(const Probabilities& a, const Probabilities& b);

 private:
  // A few entries stay as given and are compared one by one; more are kept in name order.
  static constexpr std::size_t kScanned = 8;
  std::vector<Entry> entries_;
};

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

// Answers by wire name, in the order they were added; every name once.
class Answers {
 public:
  using Entry = std::pair<std::string, ResponseAnswer>;

  // The answer given under a name; none when there is none.
  const ResponseAnswer* find(std::string_view name) const;
  // The answer under the wire name of a position.
  const ResponseAnswer* at_place(std::uint64_t position) const;
  // Adds an answer under a new name; false, and nothing added, when the name has one already.
  bool emplace(std::string name, ResponseAnswer answer);
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

  // The same names with equal answers, in any order.
  friend bool operator==(const Answers& a, const Answers& b);

 private:
  // Wire names of the first positions are found by position, others through their name.
  static constexpr std::uint64_t kPlaced = std::uint64_t{1} << 16;
  // The entry of a name not given yet goes to its slot: `by_place_[position]` or the index.
  std::optional<std::uint64_t> dense_place(std::string_view name) const;

  std::vector<Entry> entries_;
  std::vector<std::uint32_t> by_place_;  // entry index plus one, zero when absent
  NameIndex others_;
};

struct Response {
  std::string model;
  Answers answers;                    // by wire name
  std::optional<reply::Usage> usage;  // null and absent alike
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
  std::string model;                                                // as the reply gave it
  std::vector<std::expected<answer::Answer, DecodeError>> results;  // one per question
};

// Decodes a read reply against the questions. Fails as a whole for a blank model, for an
// answer name that no question owns, and when no question has an answer (then with the first
// question's error, or an unexpected answer name when there are no questions).
std::expected<Decoded, DecodeError> decode_each(Questions questions, const Response& response);
std::expected<Decoded, DecodeError> decode_each(std::span<const question::Question> questions,
                                                const Response& response);

// Decodes one question against its answers by wire position (a null where a position has none)
// from `model`, as `decode_each` decodes a reply of that model holding those answers under their
// wire names and that question alone: a blank model and an answer past the question's positions
// fail as a whole, and so does the question's own refusal (the one question has no answer).
std::expected<answer::Answer, DecodeError> decode_alone(const question::Question& question,
                                                        std::span<const ResponseAnswer* const> answers,
                                                        std::string_view model);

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
