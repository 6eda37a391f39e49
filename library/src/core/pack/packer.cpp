/*
 * Body-length arithmetic and limit checks for the packer, which calls them per ask in this order:
 * empty_size, grown, refused_alone and Bound::add, then Bound::check once per record. Sums are
 * taken in 128 bits, and any result above the 64-bit maximum becomes SizeOverflow (or none, in
 * grown_or_none) instead of wrapping. Limits folds the profile's caps into the call's own, and
 * PackRefusal reads its fields from whichever variant it holds.
 */
#include "core/pack/packer.hpp"

namespace corvantis::core::pack::packer {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// {"state":  ,"model":  ,"questions":{  }}
constexpr std::uint64_t kEnvelope = 9 + 9 + 14 + 2;
// The quotes around a question's name, the letter q and the colon.
constexpr std::uint64_t kMember = 4;

// The decimal digits of n + 1, for any 64-bit n.
std::uint64_t digits_after(std::uint64_t n) {
  // Here n + 1 would wrap to 0, and 2^64 has 20 digits; otherwise n = 9 gives v = 10 and d = 2.
  if (n == kMax) return 20;  // 2^64
  std::uint64_t v = n + 1;
  std::uint64_t d = 1;
  while (v >= 10) {
    v /= 10;
    ++d;
  }
  return d;
}

unsigned __int128 wide_grown(std::uint64_t size, std::uint64_t n, std::uint64_t item) {
  // Each term is below 2^64, so the 128-bit sum cannot wrap; size 100, n 9 and item 5 give 100 + 2
  // + 4 + 5 + 1 = 112, the comma counted because n > 0.
  return static_cast<unsigned __int128>(size) + digits_after(n) + kMember + item + (n > 0 ? 1 : 0);
}

SizeOverflow overflow() { return SizeOverflow{}; }

}  // namespace

std::uint64_t PackRefusal::limit() const {
  return std::visit([](const auto& r) { return r.limit; }, v);
}

std::uint64_t PackRefusal::has() const {
  return std::visit([](const auto& r) { return r.has; }, v);
}

Unit PackRefusal::unit() const {
  return std::visit([](const auto& r) { return r.unit; }, v);
}

std::uint64_t Limits::byte_cap() const {
  // A profile cap of 500 under a hard cap of 1000 gives 500; without a profile cap the hard cap
  // stands.
  if (profile && profile->max_request_bytes) return std::min(*profile->max_request_bytes, hard_cap);
  return hard_cap;
}

std::optional<std::uint64_t> Limits::questions() const {
  std::optional<std::uint64_t> profile_cap = profile ? profile->max_questions : std::nullopt;
  if (question_cap && profile_cap) return std::min(*question_cap, *profile_cap);
  return question_cap ? question_cap : profile_cap;
}

std::expected<std::uint64_t, SizeOverflow> grown(std::uint64_t size, std::uint64_t n, std::uint64_t item) {
  const unsigned __int128 next = wide_grown(size, n, item);
  if (next > kMax) return std::unexpected(overflow());
  return static_cast<std::uint64_t>(next);
}

std::expected<std::uint64_t, SizeOverflow> empty_size(const State& state, std::uint64_t model_json) {
  // The state text, the model JSON and the 34 envelope bytes, summed in 128 bits so the sum cannot
  // wrap.
  const unsigned __int128 size = static_cast<unsigned __int128>(state.text().size()) + model_json + kEnvelope;
  if (size > kMax) return std::unexpected(overflow());
  return static_cast<std::uint64_t>(size);
}

namespace detail {

std::optional<std::uint64_t> grown_or_none(std::uint64_t size, std::uint64_t n, std::uint64_t item) {
  const unsigned __int128 next = wide_grown(size, n, item);
  if (next > kMax) return std::nullopt;
  return static_cast<std::uint64_t>(next);
}

void Bound::add(std::uint64_t empty, std::uint64_t n, std::uint64_t item) {
  // The fresh request may open with any of the record's states, so the bound takes the largest
  // empty size.
  largest_empty_ = std::max(largest_empty_, empty);
  // The record's asks in one request numbered from 1: a run of them in any fresh request takes
  // no more, its numbers and commas being no larger.
  questions_ += wide_grown(0, n, item);
}

std::expected<void, SizeOverflow> Bound::check() const {
  // Comparing against kMax minus the empty size avoids an addition that could itself pass 64 bits.
  if (questions_ > kMax - largest_empty_) return std::unexpected(overflow());
  return {};
}

std::optional<PackRefusal> refused_alone(const Limits& limits, std::uint64_t byte_cap,
                                         const std::optional<std::uint64_t>& question_cap, const State& state,
                                         std::uint64_t alone, std::uint64_t options) {
  const std::uint64_t evidence = state.evidence_bytes();
  const backend_profile::BackendProfile* profile = limits.profile ? &*limits.profile : nullptr;
  // Under strict the call's own caps refuse first, reported as Limit; the profile's evidence limit
  // is checked here too, so strict reports it as Limit rather than Profile.
  if (limits.strict) {
    if (profile != nullptr && profile->max_evidence_bytes && evidence > *profile->max_evidence_bytes) {
      return PackRefusal::Limit{*profile->max_evidence_bytes, evidence, Unit::EvidenceBytes};
    }
    if (alone > byte_cap) return PackRefusal::Limit{byte_cap, alone, Unit::RequestBytes};
    // A cap of 0 refuses any ask; has is 1 for its single question.
    if (question_cap && *question_cap == 0) return PackRefusal::Limit{0, 1, Unit::Questions};
  }
  // Profile limits follow in fixed order (evidence, options, request bytes, questions), and the
  // first one exceeded is reported with the profile's name.
  if (profile != nullptr) {
    const std::string& name = profile->name.text();
    if (profile->max_evidence_bytes && *profile->max_evidence_bytes < evidence) {
      return PackRefusal::Profile{name, *profile->max_evidence_bytes, evidence, Unit::EvidenceBytes};
    }
    if (profile->max_options && *profile->max_options < options) {
      return PackRefusal::Profile{name, *profile->max_options, options, Unit::Options};
    }
    if (profile->max_request_bytes && *profile->max_request_bytes < alone) {
      return PackRefusal::Profile{name, *profile->max_request_bytes, alone, Unit::RequestBytes};
    }
    if (profile->max_questions && *profile->max_questions == 0) {
      return PackRefusal::Profile{name, 0, 1, Unit::Questions};
    }
  }
  return std::nullopt;
}

}  // namespace detail

}  // namespace corvantis::core::pack::packer
