// The threshold that turns a probability into a verdict: one cut, or a band LOW:HIGH.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "core/json.hpp"

namespace corvantis::core::threshold {

enum class ThresholdError : std::uint8_t {
  Unreadable,  // not a decimal fraction, nor two of them as LOW:HIGH
  NotFinite,
  CutOutOfRange,
  BandOutOfRange,
  BandInverted,
};

std::string_view message(ThresholdError error);

struct Threshold {
  // A single cut c, 0 < c <= 1.
  struct Cut {
    double c;
    friend bool operator==(const Cut&, const Cut&) = default;
  };
  // A band, 0 <= low < high <= 1.
  struct Band {
    double low;
    double high;
    friend bool operator==(const Band&, const Band&) = default;
  };

  std::variant<Cut, Band> v;

  Threshold(Cut cut) : v(cut) {}
  Threshold(Band band) : v(band) {}

  // "0.5" is a cut; "0.3:0.7" is a band, split at the first colon. No white space anywhere.
  static std::expected<Threshold, ThresholdError> from_str(std::string_view text);

  // A cut as its number, a band as LOW:HIGH; each the shortest plain decimal that reads back
  // to the same double, never in exponent form ("0.5", "1", "0:1", "0.25:0.75").
  std::string display() const;

  // The cut, or the band's high side: the least probability that passes.
  double high() const;

  friend bool operator==(const Threshold&, const Threshold&) = default;
};

// A cut as a JSON number by the float rule ("0.5", "1.0"); a band as a JSON string of its
// display text ("\"0.25:0.75\"").
void write_json(json::Writer& out, const Threshold& threshold);

}  // namespace corvantis::core::threshold
