// Recognized names: one name found in a text, with its place, its kind and its strength.
#pragma once

#include <cstdint>
#include <string>

#include "core/json.hpp"

namespace corvantis::core::recognize {

struct RecognizedName {
  std::string text;     // the name exactly as written in the input
  std::uint64_t start;  // char positions (Unicode scalar values, as Python indexes a string)
  std::uint64_t end;
  std::uint64_t length;
  std::string kind;
  double strength;

  friend bool operator==(const RecognizedName&, const RecognizedName&) = default;
};

// {"text":T,"start":N,"end":N,"length":N,"kind":K,"strength":S}; S is null when not finite.
void write_json(json::Writer& out, const RecognizedName& name);

}  // namespace corvantis::core::recognize
