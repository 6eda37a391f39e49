/*
 * Parses and prints the threshold that turns a probability into a verdict. from_str splits at the
 * first colon and reads each side with a hand-written scanner that checks the decimal grammar
 * before from_chars converts it. It then applies readability, finiteness, range and order checks
 * in that order, so each failure gets its own ThresholdError. display and write_json render the
 * value back, and a band is always written as LOW:HIGH text.
 */
#include "core/threshold.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "core/decimal.hpp"
#include "core/json.hpp"
#include "core/panic.hpp"

namespace corvantis::core::threshold {
namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

// The word must already be lowercase; only ASCII A-Z in text are lowered.
bool equals_ignoring_case(std::string_view text, std::string_view word) {
  if (text.size() != word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

// Reads one side: optional sign, digits with an optional point (not both sides of the point
// empty), optional exponent with optional sign and digits; or the words inf, infinity, nan in
// any case. None when the text is not of that form.
std::optional<double> read_number(std::string_view text) {
  bool negative = false;
  std::string_view body = text;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  // The words are matched after the sign, so "-inf" reads as negative infinity; a sign before nan
  // is dropped, and from_str later refuses all of these as not finite.
  if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (equals_ignoring_case(body, "nan")) return std::numeric_limits<double>::quiet_NaN();

  // whole and fraction count the digits on each side of the point, and lead locates the first
  // significant digit, which the out-of-range case below needs.
  std::size_t i = 0;
  std::size_t whole = 0;
  std::size_t fraction = 0;
  bool nonzero = false;
  std::int64_t lead = 0;  // decimal position of the first nonzero digit, relative to the point
  bool lead_found = false;
  while (i < body.size() && digit(body[i])) {
    if (body[i] != '0' && !lead_found) {
      lead_found = true;
      nonzero = true;
    }
    ++i;
    ++whole;
  }
  if (lead_found) {
    // The number of whole digits from the first nonzero one onwards.
    std::size_t j = 0;
    while (body[j] == '0') ++j;
    // A nonzero whole digit exists, so the zero-skipping loop stays inside body; for "0012.5",
    // whole is 4, j is 2 and lead is 2.
    lead = static_cast<std::int64_t>(whole - j);
  }
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && digit(body[i])) {
      if (body[i] != '0' && !lead_found) {
        lead_found = true;
        nonzero = true;
        // The first nonzero digit lies after the point: for "0.00123" it is found when fraction is
        // 2, so lead is -2.
        lead = -static_cast<std::int64_t>(fraction);
      }
      ++i;
      ++fraction;
    }
  }
  // An empty body such as "+", or a lone point, is refused; "5." and ".5" pass.
  if (whole == 0 && fraction == 0) return std::nullopt;
  std::int64_t exponent = 0;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    bool exponent_negative = false;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) {
      exponent_negative = body[i] == '-';
      ++i;
    }
    std::size_t digits = 0;
    while (i < body.size() && digit(body[i])) {
      // The exponent stops growing past a billion, so a long run of digits cannot overflow int64;
      // the digits are still consumed, and the capped value feeds only the overflow-direction
      // test.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (body[i] - '0');
      ++i;
      ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (exponent_negative) exponent = -exponent;
  }
  // Anything left over, such as white space, letters or a second point, makes this side
  // unreadable.
  if (i != body.size()) return std::nullopt;

  double value = 0.0;
  // The unsigned body is parsed because from_chars refuses a leading plus; the sign is applied
  // afterwards.
  auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), value);
  // On this error from_chars leaves value untouched, so the direction is rebuilt from the digit
  // position: "1e400" gives lead 1 plus 400, which is positive, so infinity; "0.001e-400" gives -2
  // minus 400, so zero.
  if (error == std::errc::result_out_of_range) {
    // Beyond the double range: a magnitude above one overflows to infinity, one below it
    // underflows to zero.
    value = (nonzero && lead + exponent > 0) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (error != std::errc() || end != body.data() + body.size()) {
    // A body the scanner accepted but from_chars did not read to its end is still refused.
    return std::nullopt;
  }
  // "-0" reads as negative zero, which compares equal to zero, so a band "-0:1" passes the range
  // checks.
  return negative ? -value : value;
}

}  // namespace

std::string_view message(ThresholdError error) {
  switch (error) {
    case ThresholdError::Unreadable:
      return "a threshold is a decimal fraction, or two of them as LOW:HIGH";
    case ThresholdError::NotFinite:
      return "a threshold is a finite number";
    case ThresholdError::CutOutOfRange:
      return "a single cut is above zero and at most one";
    case ThresholdError::BandOutOfRange:
      return "a band runs from zero to one";
    case ThresholdError::BandInverted:
      return "a band's low side is below its high side";
  }
  core::panic("defect: a threshold error out of range");
}

// A second colon lands in the high side and makes it unreadable; either side left empty, as in
// ":0.5", is unreadable too.
std::expected<Threshold, ThresholdError> Threshold::from_str(std::string_view text) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    std::optional<double> c = read_number(text);
    if (!c) return std::unexpected(ThresholdError::Unreadable);
    if (!std::isfinite(*c)) return std::unexpected(ThresholdError::NotFinite);
    // Zero is refused and one accepted: "0" gives CutOutOfRange while "1" becomes a cut.
    if (!(*c > 0.0 && *c <= 1.0)) return std::unexpected(ThresholdError::CutOutOfRange);
    return Threshold(Cut{*c});
  }
  std::optional<double> low = read_number(text.substr(0, colon));
  std::optional<double> high = read_number(text.substr(colon + 1));
  if (!low || !high) return std::unexpected(ThresholdError::Unreadable);
  if (!std::isfinite(*low) || !std::isfinite(*high)) {
    return std::unexpected(ThresholdError::NotFinite);
  }
  // Range is checked before order, so "0.5:2" reports BandOutOfRange, not an inverted band.
  if (*low < 0.0 || *low > 1.0 || *high < 0.0 || *high > 1.0) {
    return std::unexpected(ThresholdError::BandOutOfRange);
  }
  // Equal sides are refused as well: "0.5:0.5" gives BandInverted.
  if (!(*low < *high)) return std::unexpected(ThresholdError::BandInverted);
  return Threshold(Band{*low, *high});
}

std::string Threshold::display() const {
  std::string out;
  if (const Cut* cut = std::get_if<Cut>(&v)) {
    decimal::append_plain(out, cut->c);
  } else {
    const Band& band = std::get<Band>(v);
    decimal::append_plain(out, band.low);
    // The sides are joined by the same colon that from_str splits at.
    out += ':';
    decimal::append_plain(out, band.high);
  }
  return out;
}

double Threshold::high() const {
  if (const Cut* cut = std::get_if<Cut>(&v)) return cut->c;
  return std::get<Band>(v).high;
}

void write_json(json::Writer& out, const Threshold& threshold) {
  if (const Threshold::Cut* cut = std::get_if<Threshold::Cut>(&threshold.v)) {
    // A cut is written as a JSON number; a band has no number form, so it is written as its
    // display string.
    out.floating(cut->c);
  } else {
    out.string(threshold.display());
  }
}

}  // namespace corvantis::core::threshold
