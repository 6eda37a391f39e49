// The request packer: groups the asks of successive records into ostrivel request bodies under
// the backend profile's limits, the call's own question cap, a hard byte cap and a most-records
// count. It counts the exact length of the body it builds from the lengths of its texts and
// writes the body once, when the request closes; the count and the written body agree to the
// byte, so a closed request passes a byte cap only when a single ask alone passes it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/adapters/ostrivel/request.hpp"
#include "core/backend_profile.hpp"
#include "core/failure.hpp"
#include "core/pack/state.hpp"

namespace corvantis::core::pack::packer {

// The units of a refusal.
using Unit = backend_profile::ProfileUnit;

namespace messages {
// The defect of a size that does not fit in 64 bits; real texts never get there.
inline constexpr std::string_view kSizeOverflow = "a request size overflowed";
}  // namespace messages

// A request size past 64 bits: a defect, reported with `messages::kSizeOverflow`.
struct SizeOverflow {
  friend bool operator==(const SizeOverflow&, const SizeOverflow&) = default;
};

// Why a record was refused: a limit of the backend profile, or one of the call's own caps.
struct PackRefusal {
  struct Profile {
    std::string profile;  // the profile's name
    std::uint64_t limit = 0;
    std::uint64_t has = 0;  // the size the request would have
    Unit unit = Unit::RequestBytes;
    friend bool operator==(const Profile&, const Profile&) = default;
  };
  struct Limit {
    std::uint64_t limit = 0;
    std::uint64_t has = 0;
    Unit unit = Unit::RequestBytes;
    friend bool operator==(const Limit&, const Limit&) = default;
  };

  std::variant<Profile, Limit> v;

  PackRefusal(Profile p) : v(std::move(p)) {}  // NOLINT: a refusal of either form
  PackRefusal(Limit l) : v(l) {}               // NOLINT

  const Profile* if_profile() const { return std::get_if<Profile>(&v); }
  const Limit* if_limit() const { return std::get_if<Limit>(&v); }
  std::uint64_t limit() const;
  std::uint64_t has() const;
  Unit unit() const;
  std::string_view unit_word() const { return backend_profile::unit_word(unit()); }

  friend bool operator==(const PackRefusal&, const PackRefusal&) = default;
};

// What `add` and `check_state` fail with: the record's refusal, which changes nothing, or the
// defect of a size past 64 bits.
using Failure = std::variant<PackRefusal, SizeOverflow>;

// The packing limits of one call.
struct Limits {
  // The call's own most questions per request; none when it sets none.
  std::optional<std::uint64_t> question_cap;
  // The backend profile, whose name and four optional limits apply; none without a profile.
  std::optional<backend_profile::BackendProfile> profile;
  // The engine's request-byte cap when the call applies it; the largest value means none.
  std::uint64_t hard_cap = std::numeric_limits<std::uint64_t>::max();
  // The most records one request absorbs (at least 1).
  std::uint64_t records_per_request = 4096;
  // An ask that passes the call's own caps alone is refused instead of being sent alone.
  bool strict = false;

  // The profile's `max_request_bytes` when it is smaller, else the hard cap.
  std::uint64_t byte_cap() const;
  // The smaller of the question cap and the profile's `max_questions`, or whichever is set.
  std::optional<std::uint64_t> questions() const;

  friend bool operator==(const Limits&, const Limits&) = default;
};

// The body's length after question n+1 is appended to a body of `size` bytes holding n
// questions: the digits of n+1, the four bytes of the quoted name and colon, the question's
// length, and a comma before every question but the first.
std::expected<std::uint64_t, SizeOverflow> grown(std::uint64_t size, std::uint64_t n, std::uint64_t item);

// The length of a body holding a state and no question: 34 envelope bytes, the state text and
// the model JSON.
std::expected<std::uint64_t, SizeOverflow> empty_size(const State& state, std::uint64_t model_json);

// One ask offered to `add`.
template <class T>
struct Entry {
  T item;  // the caller's, handed back with the closed request
  SharedState state;
  SharedText question;        // the wire question text
  std::uint64_t options = 0;  // the option count of a choose question, 0 for any other kind
};

// The request being filled.
template <class T>
struct Open {
  std::vector<SharedText> questions;  // in wire order
  std::vector<T> entries;             // one per question
  SharedState state;
  std::uint64_t size = 0;     // the exact length of the body so far
  std::uint64_t records = 0;  // the records it has absorbed
};

// One closed request.
template <class T>
struct Packed {
  std::vector<T> entries;  // one per wire question, in order
  std::string body;        // exactly as sent
  SharedState state;
};

namespace detail {

// The refusal of one ask on its own, in the fixed order of the checks; none when it may be packed.
std::optional<PackRefusal> refused_alone(const Limits& limits, std::uint64_t byte_cap,
                                         const std::optional<std::uint64_t>& question_cap, const State& state,
                                         std::uint64_t alone, std::uint64_t options);

// The size after the question, or none when it would not fit in 64 bits (so past any cap).
std::optional<std::uint64_t> grown_or_none(std::uint64_t size, std::uint64_t n, std::uint64_t item);

// The bound of a record's asks packed from no open request: the largest empty size of their
// states plus every ask's share, numbered from 1. It fails only past 64 bits.
class Bound {
 public:
  void add(std::uint64_t empty, std::uint64_t n, std::uint64_t item);
  std::expected<void, SizeOverflow> check() const;

 private:
  std::uint64_t largest_empty_ = 0;
  unsigned __int128 questions_ = 0;
};

}  // namespace detail

// Packs the asks of one call. T is the caller's item that travels with each ask.
template <class T>
class Packer {
 public:
  Packer(Limits limits, std::string model_json)
      : limits_(std::move(limits)),
        byte_cap_(limits_.byte_cap()),
        question_cap_(limits_.questions()),
        model_json_(std::move(model_json)) {}

  // Adds the entries of one record, closing onto `closed` (in closing order) every request that
  // fills up. All or nothing: after a failure the packer and `closed` are as before.
  std::expected<void, Failure> add(std::vector<Entry<T>> entries, std::vector<Packed<T>>& closed) {
    return add_from(entries, closed);
  }
  // The same over entries the caller keeps: they are moved from when the record is added, and
  // left as they were after a failure.
  std::expected<void, Failure> add_from(std::span<Entry<T>> entries, std::vector<Packed<T>>& closed);

  // The open request written out; none when none is open.
  std::optional<Packed<T>> close();

  // Whether a request of this state alone fits the evidence and byte caps; a misfit is refused
  // only under `strict`.
  std::expected<void, Failure> check_state(const State& state) const;

  const Limits& limits() const { return limits_; }
  const std::string& model_json() const { return model_json_; }
  const std::optional<Open<T>>& open() const { return open_; }

 private:
  // Whether the whole record joins the open request.
  bool record_fits(std::span<const Entry<T>> entries) const;
  void close_onto(std::vector<Packed<T>>& closed) {
    if (auto packed = close()) closed.push_back(std::move(*packed));
  }

  Limits limits_;
  std::uint64_t byte_cap_;
  std::optional<std::uint64_t> question_cap_;
  std::string model_json_;
  std::optional<Open<T>> open_;
};

template <class T>
std::expected<void, Failure> Packer<T>::add_from(std::span<Entry<T>> entries, std::vector<Packed<T>>& closed) {
  if (entries.empty()) return {};

  // Each ask alone, before anything changes.
  detail::Bound bound;
  for (std::uint64_t i = 0; i < entries.size(); ++i) {
    const Entry<T>& entry = entries[i];
    auto empty = empty_size(*entry.state, model_json_.size());
    if (!empty) return core::failure(std::move(empty));
    auto alone = grown(*empty, 0, entry.question->size());
    if (!alone) return core::failure(std::move(alone));
    if (auto refusal = detail::refused_alone(limits_, byte_cap_, question_cap_, *entry.state, *alone, entry.options)) {
      return std::unexpected(std::move(*refusal));
    }
    bound.add(*empty, i, entry.question->size());
  }
  // A record that does not join the open request is packed from nothing; no size it reaches
  // there may pass 64 bits.
  if (auto ok = bound.check(); !ok) return core::failure(std::move(ok));

  // The record as a whole: one that fits in a fresh request is never split across two.
  if (open_ && !record_fits(entries)) close_onto(closed);

  for (Entry<T>& entry : entries) {
    const std::uint64_t item = entry.question->size();
    std::uint64_t size = 0;
    bool fits = false;
    if (open_) {
      const Open<T>& o = *open_;
      if (o.state->same_request(*entry.state) && (!question_cap_ || o.questions.size() < *question_cap_)) {
        auto next = detail::grown_or_none(o.size, o.questions.size(), item);
        fits = next && *next <= byte_cap_;
        if (fits) size = *next;
      }
      if (!fits) close_onto(closed);
    }
    if (!open_) {
      // Cannot fail: checked with the record's asks above.
      auto empty = empty_size(*entry.state, model_json_.size());
      auto first = empty ? grown(*empty, 0, item) : empty;
      if (!first) return core::failure(std::move(first));
      open_.emplace(Open<T>{{}, {}, entry.state, *empty, 0});
      size = *first;
    }
    open_->size = size;
    open_->questions.push_back(std::move(entry.question));
    open_->entries.push_back(std::move(entry.item));
  }

  if (open_ && ++open_->records >= limits_.records_per_request) close_onto(closed);
  return {};
}

template <class T>
bool Packer<T>::record_fits(std::span<const Entry<T>> entries) const {
  const Open<T>& o = *open_;
  if (o.records >= limits_.records_per_request) return false;
  if (question_cap_ && (entries.size() > *question_cap_ || o.questions.size() > *question_cap_ - entries.size())) {
    return false;
  }
  std::uint64_t size = o.size;
  std::uint64_t n = o.questions.size();
  for (const Entry<T>& entry : entries) {
    if (!o.state->same_request(*entry.state)) return false;
    auto next = detail::grown_or_none(size, n++, entry.question->size());
    if (!next || *next > byte_cap_) return false;
    size = *next;
  }
  return true;
}

template <class T>
std::optional<Packed<T>> Packer<T>::close() {
  if (!open_) return std::nullopt;
  Open<T> o = std::move(*open_);
  open_.reset();
  std::string body = adapters::ostrivel::request::join(
      o.state->text(), model_json_, o.questions, [](const SharedText& text) -> const std::string& { return *text; });
  o.questions.clear();  // the shares of the question texts go now, not with the body
  return Packed<T>{std::move(o.entries), std::move(body), std::move(o.state)};
}

template <class T>
std::expected<void, Failure> Packer<T>::check_state(const State& state) const {
  if (!limits_.strict) return {};
  if (limits_.profile && limits_.profile->max_evidence_bytes &&
      *limits_.profile->max_evidence_bytes < state.evidence_bytes()) {
    return std::unexpected(PackRefusal(
        PackRefusal::Limit{*limits_.profile->max_evidence_bytes, state.evidence_bytes(), Unit::EvidenceBytes}));
  }
  auto empty = empty_size(state, model_json_.size());
  if (!empty) return core::failure(std::move(empty));
  if (*empty > byte_cap_)
    return std::unexpected(PackRefusal(PackRefusal::Limit{byte_cap_, *empty, Unit::RequestBytes}));
  return {};
}

}  // namespace corvantis::core::pack::packer
