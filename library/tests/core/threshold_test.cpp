/*
 * Checks Threshold::from_str, which reads either one cut or a LOW:HIGH band. It also checks the
 * display text, the JSON form and the error kind for each refusal. A cut must lie above zero and
 * at most one. A band may run from zero to one, with its low end below its high end. The display
 * must read back to an equal threshold. A cut is written in JSON as a number and a band as its
 * quoted display.
 */
#include "core/threshold.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace corvantis::core::threshold {
namespace {

// Writes the threshold through a json::Writer into a fresh string, so the exact bytes can be
// compared.
std::string json_of(const Threshold& t) {
  std::string out;
  json::Writer w(out);
  write_json(w, t);
  return out;
}

TEST(Threshold, FromStrDisplayAndJson) {
  struct Case {
    std::string text;
    std::optional<ThresholdError> error;
    std::string display;
    std::string json;
  };
  // The display drops redundant digits and never uses an exponent, so 1e-310 shows 309 zeros after
  // the point. The JSON number always has a fraction or an exponent ("1.0", "1e-7"). Forms like
  // ".5", "5e-1" and "+0.25" are accepted, but leading or trailing spaces, hex, a third part and
  // "nan(1)" are not. 1e-400 underflows to zero and is out of range, while 1e400 is not finite.
  const Case cases[] = {
      {"1", std::nullopt, "1", "1.0"},
      {"0.5", std::nullopt, "0.5", "0.5"},
      {".5", std::nullopt, "0.5", "0.5"},
      {"5e-1", std::nullopt, "0.5", "0.5"},
      {"+0.25", std::nullopt, "0.25", "0.25"},
      {"1.", std::nullopt, "1", "1.0"},
      {"0.0000001", std::nullopt, "0.0000001", "1e-7"},
      {"1e-310", std::nullopt, "0." + std::string(309, '0') + "1", "1e-310"},  // subnormal
      {"0:1", std::nullopt, "0:1", "\"0:1\""},
      {"0.30:0.70", std::nullopt, "0.3:0.7", "\"0.3:0.7\""},
      {"0.25:0.75", std::nullopt, "0.25:0.75", "\"0.25:0.75\""},
      {"0", ThresholdError::CutOutOfRange, "", ""},
      {"-0.5", ThresholdError::CutOutOfRange, "", ""},
      {"1.5", ThresholdError::CutOutOfRange, "", ""},
      {"1e-400", ThresholdError::CutOutOfRange, "", ""},  // underflows to zero
      {"nan", ThresholdError::NotFinite, "", ""},
      {"NaN", ThresholdError::NotFinite, "", ""},
      {"inf", ThresholdError::NotFinite, "", ""},
      {"-Infinity", ThresholdError::NotFinite, "", ""},
      {"1e400", ThresholdError::NotFinite, "", ""},
      {"0:nan", ThresholdError::NotFinite, "", ""},
      {"0.5:0.5", ThresholdError::BandInverted, "", ""},
      {"0.7:0.3", ThresholdError::BandInverted, "", ""},
      {"-0.1:0.5", ThresholdError::BandOutOfRange, "", ""},
      {"0.5:1.1", ThresholdError::BandOutOfRange, "", ""},
      {"0.2:0.8:0.9", ThresholdError::Unreadable, "", ""},
      {" 0.5", ThresholdError::Unreadable, "", ""},
      {"0.5 ", ThresholdError::Unreadable, "", ""},
      {"", ThresholdError::Unreadable, "", ""},
      {".", ThresholdError::Unreadable, "", ""},
      {"1e", ThresholdError::Unreadable, "", ""},
      {"0x1", ThresholdError::Unreadable, "", ""},
      {"half", ThresholdError::Unreadable, "", ""},
      {":0.5", ThresholdError::Unreadable, "", ""},
      {"2:x", ThresholdError::Unreadable, "", ""},  // unreadable beats out of range
      {"nan(1)", ThresholdError::Unreadable, "", ""},
  };
  // Each valid case must match its display and JSON. Each invalid case must fail with its listed
  // error.
  for (const Case& c : cases) {
    auto t = Threshold::from_str(c.text);
    if (c.error) {
      ASSERT_FALSE(t) << c.text;
      EXPECT_EQ(t.error(), *c.error) << c.text;
      continue;
    }
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(t->display(), c.display) << c.text;
    EXPECT_EQ(json_of(*t), c.json) << c.text;
    // The display reads back to the same threshold.
    EXPECT_EQ(Threshold::from_str(t->display()), *t) << c.text;
  }
}

TEST(Threshold, KindsAndMessages) {
  // v holds either a Cut or a Band, with a band's ends stored as read. high() gives the band's
  // upper end.
  EXPECT_EQ(Threshold::from_str("1")->v, (std::variant<Threshold::Cut, Threshold::Band>(Threshold::Cut{1.0})));
  EXPECT_EQ(Threshold::from_str("0:1")->v, (std::variant<Threshold::Cut, Threshold::Band>(Threshold::Band{0.0, 1.0})));
  EXPECT_EQ(Threshold::from_str("0.2:0.6")->high(), 0.6);
  EXPECT_EQ(message(ThresholdError::Unreadable), "a threshold is a decimal fraction, or two of them as LOW:HIGH");
  EXPECT_EQ(message(ThresholdError::NotFinite), "a threshold is a finite number");
  EXPECT_EQ(message(ThresholdError::CutOutOfRange), "a single cut is above zero and at most one");
  EXPECT_EQ(message(ThresholdError::BandOutOfRange), "a band runs from zero to one");
  EXPECT_EQ(message(ThresholdError::BandInverted), "a band's low side is below its high side");
}

}  // namespace
}  // namespace corvantis::core::threshold
