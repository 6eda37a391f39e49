// Replay files are read from folders a user points the engine at: any bytes must give entries
// that keep the reader's promises, or a refusal, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/digest.hpp"
#include "core/pack.hpp"
#include "engine/store/fixture.hpp"

using namespace corvantis;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = engine::store::fixture::parse_line(text.substr(0, text.find('\n')));
  (void)first;

  auto entries = engine::store::fixture::parse(text);
  if (!entries) {
    if (!entries.error().is<engine::error::StoreMalformed>()) std::abort();
    return 0;
  }
  for (const auto& [digest, state] : entries->states) {
    if (core::digest::bytes_sha256(state) != digest) std::abort();
  }
  for (const auto& [key, answer] : entries->answers) {
    const auto state = entries->states.find(answer.state);
    if (key != answer.key || state == entries->states.end() || !core::pack::QuestionKey::parse(key)) std::abort();
    const auto model = core::pack::model_json(answer.model);
    if (!model || core::pack::QuestionKey::of(answer.url, *model, state->second, answer.question).hex() != key) {
      std::abort();
    }
  }
  return 0;
}
