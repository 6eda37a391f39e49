/*
 * Turns the builder's record, replay and cache fields into the facade engine's Storage, or refuses
 * a combination it cannot keep. same_folder compares paths by their significant components only,
 * so record and replay may be spelled differently yet name one folder. Record or replay rules out
 * an explicit cache folder; otherwise the cache choice decides, and for the default choice the
 * seeded configuration does.
 */
#include "api/engine/folders.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "api/engine.hpp"

namespace corvantis::api::engine::folders {

namespace {

using corvantis::engine::facade::Storage;

std::unexpected<error::Error> refuse(std::string_view message) {
  return std::unexpected(error::Error::usage(std::string(message)));
}

// The components that tell folders apart.
std::vector<std::filesystem::path> components(const std::filesystem::path& path) {
  // Example: "./a//b/./" keeps ".", "a" and "b"; the inner dot and the empty trailing part are
  // dropped, so "./a" and "a" still differ.
  std::vector<std::filesystem::path> kept;
  // True only for the first component, so only a leading "." survives.
  bool leading = true;
  for (const auto& component : path) {
    const bool dot = component == ".";
    if (!component.empty() && (!dot || leading)) kept.push_back(component);
    leading = false;
  }
  return kept;
}

}  // namespace

bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components(a) == components(b);
}

std::expected<Storage, error::Error> storage(const settings::Fields& fields) {
  using Kind = settings::CacheChoice::Kind;
  // Two different folders for record and replay are refused before the cache is looked at.
  if (fields.record && fields.replay && !same_folder(*fields.record, *fields.replay)) {
    return refuse(messages::kTwoFolders);
  }
  if (fields.record || fields.replay) {
    // An explicit cache folder clashes with record or replay; the Off and Default choices are
    // simply ignored beside them.
    if (fields.cache.kind() == Kind::At) return refuse(messages::kCacheBeside);
    return Storage{.write = fields.record, .replay = fields.replay};
  }
  switch (fields.cache.kind()) {
    case Kind::At:
      // An explicit folder both writes and replays and counts cached answers.
      return Storage{.write = *fields.cache.folder(), .replay = *fields.cache.folder(), .count_cached = true};
    case Kind::Off:
      return Storage{};
    case Kind::Default:
      break;
  }
  const settings::Seeded& seeded = fields.seeded;
  // CORVANTIS_CACHE holds whatever the configuration file says.
  if (seeded.cache_from_default && !seeded.config_allows_cache) return Storage{};
  // The default choice with no seeded folder is a usage error, not a silent absence of cache.
  if (!seeded.cache_folder) return refuse(messages::kNoDefaultCache);
  // private_folder is set only when the folder came from the default.
  return Storage{.write = seeded.cache_folder,
                 .replay = seeded.cache_folder,
                 .private_folder = seeded.cache_from_default,
                 .count_cached = true};
}

}  // namespace corvantis::api::engine::folders
