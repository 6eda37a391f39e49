// Feeds arbitrary bytes to the relate question file reader: each input gives a spec or one of
// the reader's errors. An accepted spec has a single cut in (0, 1] and at least one rule with
// distinct names, and is then asked to admit a few fixed entity sets, each of which gives the
// entities unchanged and in order, or one of the entity-set errors.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/relate_file.hpp"

namespace core = corvantis::core;
using core::relate_file::RelateSpec;
using Entities = std::vector<std::pair<std::string, std::string>>;

namespace {

const std::vector<Entities>& entity_sets() {
  static const std::vector<Entities> sets = [] {
    std::vector<Entities> all = {
        {},
        {{"Ada", "person"}, {"Acme", "org"}, {"Ada", "org"}},
        {{"Ada", "person"}, {"Ada", "person"}},
        {{"Ada", " "}},
        {{"x", "team"}, {"y", "*"}, {"z", "any"}},
    };
    Entities many;
    for (int i = 0; i < 256; ++i) many.emplace_back(std::to_string(i), "person");
    all.push_back(many);
    many.pop_back();
    all.push_back(std::move(many));
    return all;
  }();
  return sets;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto spec = RelateSpec::parse(text);
  if (!spec) {
    if (core::relate_file::message(spec.error()).empty()) std::abort();
    return 0;
  }
  const auto* cut = std::get_if<core::threshold::Threshold::Cut>(&spec->threshold.v);
  if (cut == nullptr || !(cut->c > 0.0) || cut->c > 1.0) std::abort();
  if (spec->relations.empty()) std::abort();
  std::set<std::string_view> names;
  for (const auto& rule : spec->relations) {
    if (!names.insert(rule.name).second || (rule.single && rule.either)) std::abort();
  }
  for (const Entities& entities : entity_sets()) {
    auto admitted = spec->admit(entities);
    if (!admitted) {
      if (core::relate_file::message(admitted.error()).empty()) std::abort();
      continue;
    }
    if (admitted->size() != entities.size()) std::abort();
    for (std::size_t i = 0; i < entities.size(); ++i) {
      if ((*admitted)[i].name != entities[i].first || (*admitted)[i].kind != entities[i].second) std::abort();
    }
  }
  return 0;
}
