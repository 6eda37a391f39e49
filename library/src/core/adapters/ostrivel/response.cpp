/*
 * Reads an ostrivel reply body into typed answers with a strict pull reader, then decodes those
 * answers against the request's questions by wire position. BodyReader walks the body once,
 * covering the top-level members, the answers object, each answer (whose type-dependent members
 * wait in Deferred until "type" is known), probabilities objects and usage. Probabilities and
 * Answers hold what was read; Answers finds low wire positions through a dense table and other
 * names through a NameIndex. decode_each and decode_alone share decode_one, which takes either a
 * Response or a span of answers through the overloaded answer_at, so both apply the same checks;
 * decode_questions turns each question's refusal into a failure cause.
 */
#include "core/adapters/ostrivel/response.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "core/failure.hpp"
#include "core/unicode.hpp"

namespace corvantis::core::adapters::ostrivel::response {

namespace {

using answer::Answer;
using answer::Distribution;
using answer::Entry;
using json::Event;
using json::Position;
using question::Question;

using Fault = std::unexpected<Position>;
// A reading step's result: the value, or the position where reading stopped.
template <class T>
using Read = std::expected<T, Position>;

// A member of an answer read before the answer's "type" is known. Its faults (a wrong form, a
// second occurrence, a repeated name inside it) refuse the body only when the type reads it.
template <class T>
struct Deferred {
  // Set on the first occurrence; a second occurrence records a fault instead of failing at once.
  bool seen = false;
  // The earliest fault met for this member; it is returned only if the answer's type uses the
  // member.
  std::optional<Position> fault;
  T value{};

  // Only the first fault is kept, so the position reported is where the member first went wrong.
  void refuse(Position at) {
    if (!fault) fault = at;
  }
};

// Typed reading of a reply body over the strict pull reader.
class BodyReader {
 public:
  explicit BodyReader(std::string_view body) : r_(body) {}
  // A reader of a text that stands `enclosing` levels deep in a body.
  BodyReader(std::string_view text, std::size_t enclosing) : r_(text, enclosing) {}

  // Each known member may appear once (std::exchange returns the old flag, so true means a
  // repeat); "model" and "answers" are required, "usage" is optional and null counts as absent,
  // and any other member is skipped whatever its form.
  Read<Response> response() {
    Response out;
    bool model = false;
    bool answers = false;
    bool usage = false;
    if (!r_.enter_object()) return fault();
    while (true) {
      auto name = r_.next_member();
      if (!name) return fault();
      if (!*name) break;
      if (**name == "model") {
        if (std::exchange(model, true)) return fault();
        auto text = r_.read_string();
        if (!text) return fault();
        out.model = std::string(*text);
      } else if (**name == "answers") {
        if (std::exchange(answers, true)) return fault();
        // A nested read reports its own stop position, which is passed on unchanged rather than
        // replaced by the current position.
        if (auto ok = read_answers(out.answers); !ok) return Fault(ok.error());
      } else if (**name == "usage") {
        if (std::exchange(usage, true)) return fault();
        // take_null consumes a null and tells whether it did; only a non-null usage is read as an
        // object.
        auto null = r_.take_null();
        if (!null) return fault();
        if (!*null) {
          auto read = read_usage();
          if (!read) return Fault(read.error());
          out.usage = *read;
        }
      } else if (!r_.skip_value()) {
        return fault();
      }
    }
    if (!model || !answers) return fault();
    // The body is accepted only when the reader also finishes cleanly after the closing brace.
    if (!r_.finish()) return fault();
    return out;
  }

  // One answer that is the whole text.
  std::optional<ResponseAnswer> lone_answer() {
    // Any fault collapses to none here; the stop position is dropped.
    auto answer = read_answer();
    if (!answer || !r_.finish()) return std::nullopt;
    return std::move(*answer);
  }

 private:
  Fault fault() const { return Fault(r_.position()); }

  Read<void> read_answers(Answers& answers) {
    if (!r_.enter_object()) return fault();
    while (true) {
      auto name = r_.next_member();
      if (!name) return fault();
      if (!*name) return {};
      // Repeats are refused here before the answer is read; emplace's own refusal is not
      // consulted, so this check is what refuses the body.
      if (answers.find(**name) != nullptr) return fault();  // a repeated answer name
      std::string key(**name);
      auto answer = read_answer();
      if (!answer) return Fault(answer.error());
      answers.emplace(std::move(key), std::move(*answer));
    }
  }

  // Other covers every type text not listed; such an answer is kept, but none of its members are
  // checked.
  enum class Type : std::uint8_t { Noul, Choice, Score, Other };

  static Type type_of(std::string_view text) {
    if (text == "noul") return Type::Noul;
    if (text == "choice") return Type::Choice;
    if (text == "score") return Type::Score;
    return Type::Other;
  }

  // Members may come in any order, so "type" can follow the members it governs; their faults are
  // deferred and only the ones the type uses refuse. For example
  // {"noul":"x","type":"choice","probabilities":{...}} reads as a Choice, because noul's fault is
  // never consulted.
  Read<ResponseAnswer> read_answer() {
    std::optional<Type> type;
    Deferred<std::optional<double>> noul;
    Deferred<std::optional<double>> confidence;
    Deferred<std::optional<Probabilities>> probabilities;
    if (!r_.enter_object()) return fault();
    while (true) {
      auto name = r_.next_member();
      if (!name) return fault();
      if (!*name) break;
      if (**name == "type") {
        // A second "type" refuses at once, unlike the deferred members.
        if (type) return fault();
        auto text = r_.read_string();
        if (!text) return fault();
        type = type_of(*text);
      } else if (**name == "noul") {
        if (auto ok = read_probability(noul); !ok) return Fault(ok.error());
      } else if (**name == "confidence") {
        if (auto ok = read_probability(confidence); !ok) return Fault(ok.error());
      } else if (**name == "probabilities") {
        if (auto ok = read_probabilities(probabilities); !ok) return Fault(ok.error());
      } else if (!r_.skip_value()) {
        return fault();
      }
    }
    // An answer without "type" refuses the body.
    if (!type) return fault();
    if (*type == Type::Noul) {
      if (noul.fault) return Fault(*noul.fault);
      // An empty value (null or absent) is kept here; decoding reports it as a missing
      // probability.
      return ResponseAnswer::Noul{noul.value};
    }
    if (*type == Type::Choice || *type == Type::Score) {
      if (probabilities.fault) return Fault(*probabilities.fault);
      if (confidence.fault) return Fault(*confidence.fault);
      if (*type == Type::Choice) return ResponseAnswer::Choice{std::move(probabilities.value), confidence.value};
      return ResponseAnswer::Score{std::move(probabilities.value), confidence.value};
    }
    // Other discards all deferred faults, so an unknown type never refuses the body.
    return ResponseAnswer::Other{};
  }

  // A number or null at a value position. Gives false, with the value skipped, when it is
  // of another form; a syntax fault is a fault of the whole body.
  Read<bool> read_number_or_null(std::optional<double>& value) {
    // Only null and numbers fit; the value is left untouched when another form is skipped.
    auto next = r_.peek();
    if (!next) return fault();
    if (*next == Event::Null) {
      if (!r_.take_null()) return fault();
      value.reset();
      return true;
    }
    if (*next == Event::Number) {
      auto number = r_.read_number();
      if (!number) return fault();
      value = number->as_f64();
      return true;
    }
    // Another form is skipped so the reader stays in step; the caller decides whether this is a
    // fault.
    if (!r_.skip_value()) return fault();
    return false;
  }

  // The member's name has been read; its value follows.
  Read<void> read_probability(Deferred<std::optional<double>>& member) {
    // A repeat is a deferred fault; its value is still read so that reading continues past it.
    if (std::exchange(member.seen, true)) member.refuse(r_.position());
    auto fits = read_number_or_null(member.value);
    if (!fits) return Fault(fits.error());
    // A fault is recorded when the value is of another form, for example a string; it is placed at
    // the position after the skipped value.
    if (!*fits) member.refuse(r_.position());
    return {};
  }

  // Null gives an empty value with no fault; any other non-object form is a deferred fault.
  Read<void> read_probabilities(Deferred<std::optional<Probabilities>>& member) {
    if (std::exchange(member.seen, true)) member.refuse(r_.position());
    auto next = r_.peek();
    if (!next) return fault();
    if (*next == Event::Null) {
      if (!r_.take_null()) return fault();
      member.value.reset();
      return {};
    }
    if (*next != Event::BeginObject) {
      if (!r_.skip_value()) return fault();
      member.refuse(r_.position());
      return {};
    }
    // Every name counts for repeats, a null one included; only numbers are kept, each name's
    // first. The names met so far are `seen_[0, count)`.
    std::size_t count = 0;
    // Counts the names with a number, so that `kept` is reserved exactly.
    std::size_t numbers = 0;
    // The index refers to names by their slot in seen_, so it reads them through this lambda.
    const auto name_at = [this](std::size_t i) -> std::string_view { return seen_[i].name; };
    // seen_ is reused across objects, so an index left from an earlier object would point at stale
    // names.
    index_.clear();
    if (!r_.enter_object()) return fault();
    while (true) {
      auto name = r_.next_member();
      if (!name) return fault();
      if (!*name) break;
      bool repeated = false;
      // Up to kScanned names are compared one by one; the index takes over once a ninth distinct
      // name is stored.
      if (count <= kScanned) {
        for (std::size_t i = 0; i < count && !repeated; ++i) repeated = seen_[i].name == **name;
      } else {
        repeated = index_.find(**name, name_at).has_value();
      }
      // A repeated name refuses the member; its value is read but not kept, so the first
      // occurrence's entry stands.
      if (repeated) member.refuse(r_.position());
      // The name stays valid while the member's value is read.
      if (!repeated) {
        // Reserved on first use so the first few names need no regrowth.
        if (seen_.capacity() == 0) seen_.reserve(kScanned);
        // seen_ only grows; slots left past `count` by an earlier object are reused, strings and
        // all.
        if (count == seen_.size()) seen_.emplace_back();
        seen_[count].name.assign(**name);
      }
      std::optional<double> value;
      auto fits = read_number_or_null(value);
      if (!fits) return Fault(fits.error());
      // A value such as true is a deferred fault, and the name is still stored with no value so
      // that later repeats of it are caught.
      if (!*fits) member.refuse(r_.position());
      if (repeated) continue;
      // A null is stored as no value: the name counts for repeats but is not kept.
      seen_[count].value = value;
      numbers += value.has_value();
      ++count;
      // Past a few names, repeats are found through an index of all of them.
      if (count == kScanned + 1) {
        // At the ninth distinct name, all nine names are indexed at once; after that, each new
        // name is added as it comes.
        for (std::size_t i = 0; i < count; ++i) index_.add(i, name_at);
      } else if (count > kScanned + 1) {
        index_.add(count - 1, name_at);
      }
    }
    // Only names with a number are kept, in the order they were met; the Probabilities constructor
    // sorts them when there are more than eight.
    std::vector<Probabilities::Entry> kept;
    kept.reserve(numbers);
    for (std::size_t i = 0; i < count; ++i) {
      if (seen_[i].value) kept.push_back(Probabilities::Entry{seen_[i].name, *seen_[i].value});
    }
    member.value = Probabilities(std::move(kept));
    return {};
  }

  // Both counts are required, each at most once, and must be unsigned integers; other members are
  // skipped.
  Read<reply::Usage> read_usage() {
    reply::Usage usage;
    bool input = false;
    bool output = false;
    if (!r_.enter_object()) return fault();
    while (true) {
      auto name = r_.next_member();
      if (!name) return fault();
      if (!*name) break;
      // Points at the field being filled, so one read serves both names.
      std::uint64_t* target = nullptr;
      if (**name == "input_tokens") {
        if (std::exchange(input, true)) return fault();
        target = &usage.input_tokens;
      } else if (**name == "output_tokens") {
        if (std::exchange(output, true)) return fault();
        target = &usage.output_tokens;
      } else {
        if (!r_.skip_value()) return fault();
        continue;
      }
      auto number = r_.read_number();
      if (!number || !number->is_unsigned()) return fault();
      *target = number->unsigned_value();
    }
    if (!input || !output) return fault();
    return usage;
  }

  // A member name of a probabilities object and its value, when it is a number.
  struct Seen {
    std::string name;
    std::optional<double> value;
  };
  // The names of a probabilities object that are compared one by one for repeats.
  static constexpr std::size_t kScanned = 8;

  json::Reader r_;
  std::vector<Seen> seen_;  // kept from object to object, so that names reuse their storage
  // Indexes seen_'s names for an object with more than kScanned of them; cleared for each object.
  NameIndex index_;
};

// Within zero to one, both included (never NaN).
bool probability(double x) { return std::isfinite(x) && x >= 0.0 && x <= 1.0; }

// The number of wire positions a question takes.
std::uint64_t positions(const Question& question) {
  // One position per label, so a tag with no labels takes none and the next question starts at the
  // same position.
  if (const auto* tag = std::get_if<Question::Tag>(&question.v)) return tag->labels.size();
  return 1;
}

// The reply's answer under the wire name of the position, if it has one.
const ResponseAnswer* answer_at(const Response& response, std::uint64_t position) {
  return response.answers.at_place(position);
}

// The answers of a lone question by wire position, none past the end.
const ResponseAnswer* answer_at(std::span<const ResponseAnswer* const> answers, std::uint64_t position) {
  // A position past the span is treated as having no answer, the same as a null slot.
  return position < answers.size() ? answers[position] : nullptr;
}

// The probability of yes of the answer at a position.
template <class Given>
std::expected<double, DecodeError> yes(const Given& given, std::uint64_t position) {
  // Checks in order: no answer, wrong type, no number, out of range. For example, noul 1.2 gives
  // OutOfRange, and a null noul gives MissingProbability.
  const ResponseAnswer* answer = answer_at(given, position);
  if (answer == nullptr) return std::unexpected(DecodeError::NoAnswer{position});
  const auto* noul = std::get_if<ResponseAnswer::Noul>(&answer->v);
  if (noul == nullptr) return std::unexpected(DecodeError::WrongShape{position});
  if (!noul->noul) return std::unexpected(DecodeError::MissingProbability{position});
  if (!probability(*noul->noul)) return std::unexpected(DecodeError::OutOfRange{position});
  return *noul->noul;
}

// The checks shared by choices and scores: `name(i)` is the i-th of the `count` members the
// question sent, in order; `labels` name the distribution's entries.
template <class Labelled, class Name>
std::expected<Answer, DecodeError> distribution(std::uint64_t position, const Labelled& answer, std::size_t count,
                                                const Name& name, const question::Labels& labels, bool choice) {
  // Null or absent probabilities count as missing.
  if (!answer.probabilities) return std::unexpected(DecodeError::MissingProbability{position});
  const Probabilities& given = *answer.probabilities;
  std::vector<Entry> entries;
  entries.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Names are looked up in the question's order, and each entry takes the label's name, so one
    // missing name fails before any range check.
    const Probabilities::Entry* entry = given.find(name(i));
    if (entry == nullptr) return std::unexpected(DecodeError::MissingProbability{position});
    entries.push_back(Entry{labels[i].name, entry->value});
  }
  // Range is checked only after all names are found, so a missing name wins over an out-of-range
  // value.
  for (const Entry& entry : entries) {
    if (!probability(entry.probability)) return std::unexpected(DecodeError::OutOfRange{position});
  }
  // Every sent name is present and the names are distinct, so any further member is one the
  // question did not send.
  if (given.size() != count) return std::unexpected(DecodeError::UnexpectedProbability{position});
  const double n = static_cast<double>(count);
  // The allowed deviation is 0.01, widened by one epsilon per entry; three options give 0.01 + 3ε.
  auto accepted = Distribution::with_tolerance(std::move(entries), 0.01 + n * std::numeric_limits<double>::epsilon());
  if (!accepted) return std::unexpected(DecodeError::Total{position, accepted.error().sum, count});
  // Confidence may be absent; a present one must be a probability, checked only once the
  // distribution is accepted.
  if (answer.confidence && !probability(*answer.confidence)) {
    return std::unexpected(DecodeError::OutOfRange{position});
  }
  auto made = choice ? Answer::new_choice(std::move(*accepted), answer.confidence)
                     : Answer::new_score(std::move(*accepted), answer.confidence);
  if (!made) return std::unexpected(DecodeError::MissingProbability{position});  // no entries at all
  return std::move(*made);
}

// The answer of a question from the answers `given` (a reply, or a lone question's answers by
// position), its wire positions starting at `position`.
template <class Given>
std::expected<Answer, DecodeError> decode_one(const Question& question, std::uint64_t position, const Given& given) {
  // A decide question reads the yes probability at its one position.
  if (std::holds_alternative<Question::Decide>(question.v)) {
    auto x = yes(given, position);
    if (!x) return core::failure(std::move(x));
    return Answer{answer::Shape::YesNo{*x}};
  }
  // Each label reads its own position, position + i; the first failing label fails the whole tag.
  if (const auto* tag = std::get_if<Question::Tag>(&question.v)) {
    std::vector<Entry> entries;
    entries.reserve(tag->labels.size());
    for (std::size_t i = 0; i < tag->labels.size(); ++i) {
      auto x = yes(given, position + i);
      if (!x) return core::failure(std::move(x));
      entries.push_back(Entry{tag->labels[i].name, *x});
    }
    // Tags are independent: any total is accepted.
    auto tags = Distribution::with_tolerance(std::move(entries), std::numeric_limits<double>::infinity());
    return Answer{answer::Shape::Tag{std::move(*tags)}};
  }
  // Choose and score questions need one answer at their position.
  const ResponseAnswer* answer = answer_at(given, position);
  if (answer == nullptr) return std::unexpected(DecodeError::NoAnswer{position});
  if (const auto* choose = std::get_if<Question::Choose>(&question.v)) {
    const auto* choice = std::get_if<ResponseAnswer::Choice>(&answer->v);
    if (choice == nullptr) return std::unexpected(DecodeError::WrongShape{position});
    const question::Labels& options = choose->options;
    // Option names serve both as the member names looked up and as the entry labels.
    return distribution(
        position, *choice, options.size(), [&](std::size_t i) -> std::string_view { return options[i].name; }, options,
        true);
  }
  // By elimination, what remains is a score question.
  const auto& score = std::get<Question::Score>(question.v);
  const auto* scored = std::get_if<ResponseAnswer::Score>(&answer->v);
  if (scored == nullptr) return std::unexpected(DecodeError::WrongShape{position});
  // A level's member is named by its position.
  std::string level;
  return distribution(
      position, *scored, score.levels.size(),
      [&](std::size_t i) -> std::string_view {
        // The string is overwritten on each call; each view is used by find before the next call,
        // for example i = 2 gives "2".
        level = std::to_string(i);
        return level;
      },
      score.levels, false);
}

// Lets the span overloads reuse the pointer-based path; the pointers live only as long as the
// span's storage.
std::vector<const Question*> pointers(std::span<const Question> questions) {
  std::vector<const Question*> out;
  out.reserve(questions.size());
  for (const Question& q : questions) out.push_back(&q);
  return out;
}

}  // namespace

Probabilities::Probabilities(std::vector<Entry> entries) : entries_(std::move(entries)) {
  // Beyond kScanned entries, name order lets find use binary search; fewer entries stay as given.
  if (entries_.size() > kScanned) {
    std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  }
}

const Probabilities::Entry* Probabilities::find(std::string_view name) const {
  if (entries_.size() <= kScanned) {
    for (const Entry& entry : entries_) {
      if (entry.name == name) return &entry;
    }
    return nullptr;
  }
  const auto at = std::lower_bound(entries_.begin(), entries_.end(), name,
                                   [](const Entry& e, std::string_view n) { return e.name < n; });
  return at != entries_.end() && at->name == name ? &*at : nullptr;
}

// Compares by name, so the order of entries does not matter.
bool operator==(const Probabilities& a, const Probabilities& b) {
  if (a.size() != b.size()) return false;
  for (const Probabilities::Entry& entry : a.entries_) {
    const Probabilities::Entry* other = b.find(entry.name);
    if (other == nullptr || !(other->value == entry.value)) return false;
  }
  return true;
}

// A name with a wire position below kPlaced belongs in by_place_; every other name belongs in
// others_.
std::optional<std::uint64_t> Answers::dense_place(std::string_view name) const {
  const auto place = wire_place(name);
  if (place && *place < kPlaced) return place;
  return std::nullopt;
}

const ResponseAnswer* Answers::find(std::string_view name) const {
  if (const auto place = dense_place(name)) {
    // A place past the table's length has no entry yet.
    const std::uint32_t slot = *place < by_place_.size() ? by_place_[*place] : 0;
    return slot == 0 ? nullptr : &entries_[slot - 1].second;
  }
  const auto at = others_.find(name, [this](std::size_t i) -> std::string_view { return entries_[i].first; });
  return at ? &entries_[*at].second : nullptr;
}

const ResponseAnswer* Answers::at_place(std::uint64_t position) const {
  if (position < kPlaced) {
    const std::uint32_t slot = position < by_place_.size() ? by_place_[position] : 0;
    return slot == 0 ? nullptr : &entries_[slot - 1].second;
  }
  // Positions at or above kPlaced are looked up through their wire name in the index.
  return find(wire_name(position));
}

bool Answers::emplace(std::string name, ResponseAnswer answer) {
  const auto place = dense_place(name);
  const auto name_at = [this](std::size_t i) -> std::string_view { return entries_[i].first; };
  // Duplicates are checked in whichever store the name belongs to.
  if (place ? *place < by_place_.size() && by_place_[*place] != 0 : others_.find(name, name_at).has_value()) {
    return false;
  }
  entries_.emplace_back(std::move(name), std::move(answer));
  const std::size_t index = entries_.size() - 1;
  if (place) {
    // Grows to at least place + 1 and at least double: size 8 with place 9 gives 16, and size 4
    // with place 10 gives 11.
    if (*place >= by_place_.size()) by_place_.resize(std::max<std::size_t>(*place + 1, by_place_.size() * 2), 0);
    // The slot holds the entry index plus one, so zero stays free for absent.
    by_place_[*place] = static_cast<std::uint32_t>(index + 1);
  } else {
    others_.add(index, name_at);
  }
  return true;
}

bool operator==(const Answers& a, const Answers& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [name, answer] : a) {
    const ResponseAnswer* other = b.find(name);
    if (other == nullptr || !(*other == answer)) return false;
  }
  return true;
}

// Read failures carry the reader's stop position.
std::expected<Response, Position> read(std::string_view body) { return BodyReader(body).response(); }

std::optional<ResponseAnswer> read_answer(std::string_view text) {
  // In a body an answer is a member of "answers", itself a member of the body's object.
  constexpr std::size_t kAnswerLevels = 2;
  // Tells the reader how deep the text sits, so that it reads as it would inside a body.
  return BodyReader(text, kAnswerLevels).lone_answer();
}

std::expected<Decoded, DecodeError> decode_each(Questions questions, const Response& response) {
  if (unicode::is_blank(response.model)) return std::unexpected(DecodeError::NoModel{});
  std::uint64_t owned = 0;
  // `owned` is the total number of wire positions the questions take.
  for (const Question* question : questions) owned += positions(*question);
  for (const auto& [name, answer] : response.answers) {
    auto place = wire_place(name);
    // Any name that is not a wire name, or whose position is past the owned ones, refuses the
    // whole reply before decoding. For example, two decide questions and a three-label tag own
    // five positions, so a name at position 5 is refused.
    if (!place || *place >= owned) return std::unexpected(DecodeError::UnexpectedAnswerName{});
  }
  Decoded decoded;
  decoded.results.reserve(questions.size());
  bool any = false;
  std::uint64_t position = 0;
  for (const Question* question : questions) {
    decoded.results.push_back(decode_one(*question, position, response));
    // Records whether at least one question decoded.
    any = any || decoded.results.back().has_value();
    position += positions(*question);
  }
  // No questions at all gives no results, and this is refused as an unexpected answer name.
  if (decoded.results.empty()) return std::unexpected(DecodeError::UnexpectedAnswerName{});
  // When every question failed, the first question's error stands for the whole reply.
  if (!any) return std::unexpected(std::move(decoded.results.front().error()));
  decoded.model = response.model;
  return decoded;
}

std::expected<Decoded, DecodeError> decode_each(std::span<const Question> questions, const Response& response) {
  const auto list = pointers(questions);
  return decode_each(Questions(list), response);
}

std::expected<answer::Answer, DecodeError> decode_alone(const question::Question& question,
                                                        std::span<const ResponseAnswer* const> answers,
                                                        std::string_view model) {
  if (unicode::is_blank(model)) return std::unexpected(DecodeError::NoModel{});
  // Answers past the question's positions must be null; this mirrors decode_each's owned-position
  // check.
  for (std::size_t k = positions(question); k < answers.size(); ++k) {
    if (answers[k] != nullptr) return std::unexpected(DecodeError::UnexpectedAnswerName{});
  }
  return decode_one(question, 0, answers);
}

std::expected<reply::Reply, Refused> decode_questions(Questions questions, std::string_view body) {
  auto response = read(body);
  // An unreadable body has no usage to report and is refused with its line and column.
  if (!response) {
    return std::unexpected(
        Refused{std::nullopt, DecodeError::NotResponse{response.error().line, response.error().column}});
  }
  auto decoded = decode_each(questions, *response);
  // A decoding refusal still carries the usage the body reported.
  if (!decoded) return std::unexpected(Refused{response->usage, std::move(decoded.error())});
  reply::Reply out{response->usage, std::move(decoded->model), {}};
  out.outcomes.reserve(decoded->results.size());
  for (auto& result : decoded->results) {
    if (result) {
      out.outcomes.emplace_back(std::move(*result));
    } else {
      // A failed question becomes a failed outcome in its place, so outcomes stay one per
      // question.
      out.outcomes.emplace_back(reply::FailedValue{cause(result.error())});
    }
  }
  return out;
}

std::expected<reply::Reply, Refused> decode_questions(std::span<const Question> questions, std::string_view body) {
  const auto list = pointers(questions);
  return decode_questions(Questions(list), body);
}

reply::BackendFailureCause cause(const DecodeError& error) {
  using reply::BackendFailureCause;
  // Errors about the reply's form, model or answer names all map to WrongKind.
  switch (error.kind()) {
    case DecodeError::Kind::NoAnswer:
      return BackendFailureCause::MissingAnswer;
    case DecodeError::Kind::MissingProbability:
      return BackendFailureCause::MissingProbability;
    case DecodeError::Kind::OutOfRange:
      return BackendFailureCause::InvalidProbability;
    case DecodeError::Kind::Total:
      return BackendFailureCause::InvalidDistribution;
    case DecodeError::Kind::UnexpectedProbability:
      return BackendFailureCause::UnexpectedProbability;
    case DecodeError::Kind::NotResponse:
    case DecodeError::Kind::NoModel:
    case DecodeError::Kind::WrongShape:
    case DecodeError::Kind::UnexpectedAnswerName:
      return BackendFailureCause::WrongKind;
  }
  // Reached only for a kind outside the listed enumerators.
  return BackendFailureCause::WrongKind;
}

}  // namespace corvantis::core::adapters::ostrivel::response
