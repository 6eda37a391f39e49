// Feeds arbitrary bytes to the recognize question file reader: each input gives a spec or one
// of the reader's errors, and an accepted spec holds together: both cuts single and in (0, 1],
// at most 20 kinds, distinct rule names, no single-answer rule, and a copy equal to it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>
#include <variant>

#include "core/recognize_file.hpp"

namespace core = corvantis::core;
using core::recognize_file::RecognizeSpec;

namespace {

void check_cut(const core::threshold::Threshold& threshold) {
  const auto* cut = std::get_if<core::threshold::Threshold::Cut>(&threshold.v);
  if (cut == nullptr || !(cut->c > 0.0) || cut->c > 1.0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto spec = RecognizeSpec::parse(text);
  if (!spec) {
    if (core::recognize_file::message(spec.error()).empty()) std::abort();
    return 0;
  }
  check_cut(spec->threshold);
  check_cut(spec->relation_threshold);
  if (spec->kinds.size() > 20) std::abort();
  std::set<std::string_view> names;
  for (const auto& rule : spec->relations) {
    if (rule.single || !names.insert(rule.name).second || rule.reads.empty()) std::abort();
  }
  RecognizeSpec copy = *spec;
  if (!(copy == *spec)) std::abort();
  return 0;
}
