// Reads arbitrary bytes as JSON. A value that reads must write, read back equal and write the
// same text again; a text that does not read must be refused by the event reader with the same
// error (a repeated name by the pull reader's whole-value reading). Nothing may crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json.hpp"

using corvantis::core::json::Event;
using corvantis::core::json::Json;
using corvantis::core::json::JsonError;
using corvantis::core::json::Reader;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Walks every event of the text. The events leave repeated names to their callers.
std::expected<Event, JsonError> walk(std::string_view text) {
  Reader reader(text);
  while (true) {
    auto event = reader.next();
    if (!event || *event == Event::End) return event;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = Json::parse(text);
  auto walked = walk(text);
  if (!parsed) {
    if (parsed.error().kind() == JsonError::Kind::Duplicate) {
      // The events pass a repeated name; a value read whole refuses it with the same path.
      Reader whole(text);
      auto read = whole.read_value();
      check(!read.has_value() && read.error() == parsed.error());
      return 0;
    }
    check(!walked.has_value());
    check(walked.error() == parsed.error());
    return 0;
  }
  check(walked.has_value());
  const std::string written = parsed->to_text();
  auto again = Json::parse(written);
  check(again.has_value());
  check(*again == *parsed);
  check(again->to_text() == written);
  Reader skipper(text);
  auto skipped = skipper.skip_value();
  check(skipped.has_value() && skipper.finish().has_value());
  return 0;
}
