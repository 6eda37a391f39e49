// Feeds arbitrary record bytes to the annotation asker of two fixed question sets, one whose
// members all read the whole record and one mixing whole-record and part-reading members (a
// tag question among them): each record must give every member's asks or a usage error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/annotation.hpp"
#include "api/engine.hpp"
#include "api/set.hpp"
#include "api/settings.hpp"

namespace api = corvantis::api;
using api::bulk::annotation::Annotating;

namespace {

api::engine::Engine engine() {
  api::settings::EngineBuilder builder;
  builder.fields.base_url = "http://127.0.0.1:9/v1";
  builder.fields.captured.key_map.emplace("CORVANTIS_API_KEY", std::make_shared<const std::string>("fuzz-key"));
  builder.fields.cache = api::settings::CacheChoice::off();
  auto built = std::move(builder).build();
  if (!built) std::abort();
  return std::move(*built);
}

Annotating asker(const api::engine::Engine& engine, std::string_view members) {
  auto set =
      api::set::QuestionSet::from_json(std::string(R"({"version":1,"questions":{)") + std::string(members) + "}}");
  if (!set) std::abort();
  return Annotating(*engine.facade(), set->core());
}

// Three labels of the tag question, one ask each, and one ask per other member.
constexpr std::size_t kWholeAsks = 2;
constexpr std::size_t kMixedAsks = 6;

void check(const Annotating& annotating, std::string_view record, std::size_t asks) {
  auto got = annotating.asks(api::bulk::annotation::Text{std::string(record), 0});
  if (!got) {
    if (got.error().kind() != api::error::Kind::Usage) std::abort();
    return;
  }
  if (got->size() != asks) std::abort();
  for (const auto& ask : *got) {
    if (ask.json == nullptr || ask.json->empty()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const api::engine::Engine built = engine();
  static const Annotating whole =
      asker(built, R"("urgent":{"decide":"Is it urgent?"},"tone":{"choose":"Which tone?","options":["calm","angry"]})");
  static const Annotating mixed = asker(
      built, R"("urgent":{"decide":"Is it urgent?"},)"
             R"("topics":{"tag":"Which topics?","labels":["billing","shipping","refund"],"on":["/title","/body"]},)"
             R"("polite":{"decide":"Is it polite?","on":"/body"},)"
             R"("anger":{"score":"How angry?","levels":["calm","cross","furious"],"on":"/title"})");
  const std::string_view record(reinterpret_cast<const char*>(data), size);
  check(whole, record, kWholeAsks);
  check(mixed, record, kMixedAsks);
  return 0;
}
