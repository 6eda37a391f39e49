/*
 * Writes one recognized name as a JSON object through the writer's chained calls, with the keys in
 * a fixed order: text, start, end, length, kind, strength.
 */
#include "core/recognize.hpp"

namespace corvantis::core::recognize {

void write_json(json::Writer& out, const RecognizedName& name) {
  out.begin_object()
      .key("text")
      .string(name.text)
      .key("start")
      .unsigned_integer(name.start)
      .key("end")
      .unsigned_integer(name.end)
      .key("length")
      .unsigned_integer(name.length)
      .key("kind")
      .string(name.kind)
      .key("strength")
      .floating(name.strength)
      .end_object();
}

}  // namespace corvantis::core::recognize
