// Feeds arbitrary text to the configuration-file checks: they must answer with a record or
// one of their sentences, and an accepted record must hold what the format promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config.hpp"
#include "core/backend.hpp"
#include "core/price.hpp"

namespace config = corvantis::config;
using corvantis::core::backend::Backend;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto trusted = config::Config::parse(text, true);
  auto shared = config::Config::parse(text, false);
  if (!trusted) {
    // A file nobody else may change fails no sooner than one others may change.
    if (shared || shared.error() != trusted.error() || trusted.error().unreadable) std::abort();
    return 0;
  }
  const config::Config& record = *trusted;
  if (record.schema != config::kSchemaName) std::abort();
  if (record.cache_bytes == 0u) std::abort();
  if (record.url && !Backend::resolve(*record.url, std::nullopt, config::kCheckModel)) std::abort();
  if (record.prices && (record.prices->first > corvantis::core::price::kMostMicro ||
                        record.prices->second > corvantis::core::price::kMostMicro)) {
    std::abort();
  }
  for (std::size_t i = 0; i < record.entries.size(); ++i) {
    const auto& entry = record.entries[i];
    if (i > 0 && !(record.entries[i - 1].name < entry.name)) std::abort();
    if (!Backend::resolve(entry.url, std::nullopt, entry.model)) std::abort();
    if (entry.key_env.empty() || entry.requests_per_minute > 60'000) std::abort();
  }
  // Entries are what a shared file may not carry.
  bool refused = !shared && shared.error().message == config::messages::kNotPrivate;
  if (refused != !record.entries.empty()) std::abort();
  return 0;
}
